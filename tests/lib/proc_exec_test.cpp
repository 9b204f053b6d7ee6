// Exec-and-wait and the forks: results, the option bits in the child, detaching, SIGCHLD.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <vexa/error.h>
#include <vexa/lock_table.h>
#include <vexa/proc.h>

#include "alloc_failure.h"
#include "child_run.h"
#include "emulator.h"
#include "error_sentinel.h"
#include "open_fd.h"
#include "syslog_capture.h"

namespace fs = std::filesystem;
using proc_test::InChild;
using proc_test::LimitProcessesAsOwnUser;
using vexa_test::ErrorRecordUntouched;
using vexa_test::IsOpen;
using vexa_test::MarkErrorRecord;

// Declared so the fork-option cases can read the child's environment array directly, checking the
// order of its entries and its closing null, and not only what getenv returns.
extern char **environ;

namespace {

// This test program doubles as the program that the children run: "--probe FILE" writes what
// the started program found (environment, working directory, descriptors) to FILE, "--exit N"
// ends with code N. The check runs before any test set-up.
void WriteProbe(const char *szOut) {
    // The report is built in memory and written with one call at the end, one fact per line with
    // the prefix "env ", "cwd " or "fd ", so the parent can split it again with LinesWithPrefix.
    std::string report;
    // This file holds the environment the program was started with as NUL-separated entries, so
    // reading up to each '\0' gives one entry per pass; an empty environment gives no "env" lines.
    std::ifstream envFile("/proc/self/environ", std::ios::binary);
    for (std::string entry; std::getline(envFile, entry, '\0');) report += "env " + entry + "\n";
    report += "cwd " + fs::current_path().string() + "\n";
    // Only descriptors 0 to 63 are probed. An empty target is taken as a closed descriptor and
    // gets no line, so a descriptor open above 63 would not be reported.
    for (int fd = 0; fd < 64; ++fd) {
        std::string target = proc_test::FdTarget(fd);
        if (!target.empty()) report += "fd " + std::to_string(fd) + " " + target + "\n";
    }
    vexa_test::WriteAll(szOut, report);
}

// The constructor runs before main, and so before gtest reads the command line. Exactly three
// arguments (program, flag, value) select a probe role; any other count falls through to the
// normal test run. _exit ends the process without running gtest or exit handlers.
__attribute__((constructor)) void RunAsChildProgram(int argc, char **argv, char **) {
    if (argc != 3) return;
    if (std::strcmp(argv[1], "--probe") == 0) {
        WriteProbe(argv[2]);
        _exit(0);
    }
    // The exit code comes from atoi, so "--exit 7" ends with 7. The relative-path test uses 7 as
    // proof that this binary really ran.
    if (std::strcmp(argv[1], "--exit") == 0) _exit(std::atoi(argv[2]));
}

// The absolute path of the running test binary. The probe tests start it as the child program, and
// the relative-path cases are built from it.
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> ReadLines(const fs::path &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// rfind(prefix, 0) only looks for a match at position 0, so it acts as a starts-with test. The
// text after the prefix is kept: "fd 3 /tmp/k" with prefix "fd " gives "3 /tmp/k".
std::vector<std::string> LinesWithPrefix(const std::vector<std::string> &lines, const std::string &prefix) {
    std::vector<std::string> found;
    for (const auto &line : lines) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
}

using ProcExecFiles = proc_test::OpenScratchDirTest;

// GTEST_SKIP returns from the enclosing function, so the macro has to stand as its own statement
// in the test body before any work it should guard.
#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users and lift limits"

}  // namespace

// A normal exit gives its exit code. A death by signal gives -1 and records NLIBC_ERR_FAILED from
// proc_execl.cpp. A program that cannot be started shows only as exit code 255 and leaves the
// error record untouched.
TEST(ProcExec, ResultsAndTheErrorRecord) {
    const struct {
        const char *name;
        const char *szPath;
        const char *szArg1;
        const char *szArg2;
        int result;
        int errorCode;  // 0: the record stays as it was
    } cases[] = {
        {"exit code", "/bin/sh", "-c", "exit 3", 3, 0},
        {"success", "/bin/true", nullptr, nullptr, 0, 0},
        {"killed by a signal", "/bin/sh", "-c", "kill -KILL $$", -1, NLIBC_ERR_FAILED},
        {"missing program", "/nonexistent/program", nullptr, nullptr, 255, 0},
        {"not executable", "/etc/passwd", nullptr, nullptr, 255, 0},
        {"a directory", "/", nullptr, nullptr, 255, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The record is marked before each case so that ErrorRecordUntouched speaks for this one
        // call and not for an earlier case.
        MarkErrorRecord();
        EXPECT_EQ(c.result, NLIBCProcExec(c.szPath, c.szArg1, c.szArg2, nullptr, nullptr));
        if (c.errorCode == 0) {
            EXPECT_TRUE(ErrorRecordUntouched());
        } else {
            EXPECT_EQ(c.errorCode, NLIBCErrorCodeGet());
            EXPECT_STREQ("proc_execl.cpp", NLIBCErrorFileGet());
        }
    }
}

TEST(ProcExec, VectorThatCannotBeMadeStartsNoChild) {
    {
        // Allocation fails only inside these braces. The error code and waitpid checks below
        // therefore run with malloc working again.
        vexa_test::FailAlloc fail(vexa_test::gMallocFault);
        EXPECT_EQ(-1, NLIBCProcExec("/bin/true", nullptr, nullptr, nullptr, nullptr));
    }
    EXPECT_EQ(NLIBC_ERR_FAILED, NLIBCErrorCodeGet());
    // errno is cleared so that ECHILD can only have come from this waitpid.
    errno = 0;
    // With WNOHANG, -1 and ECHILD mean this process has no unreaped child at all, so no child is
    // left over from the failed call.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST(ProcExec, ArgumentsReachTheProgramAfterItsOwnPath) {
    // With sh -c, the first word after the script becomes $0 and the next becomes $1. The script
    // checks that "a" and "b" arrive in order and nothing follows them.
    EXPECT_EQ(0, NLIBCProcExecl("/bin/sh", 0, "-c", "[ \"$0\" = a ] && [ \"$1\" = b ] && [ $# = 1 ]", "a", "b",
                                static_cast<const char *>(nullptr)));
    // "y z" must reach $1 as a single argument with its space: the arguments are passed as they
    // are, not split by a shell.
    EXPECT_EQ(0, NLIBCProcExec("/bin/sh", "-c", "[ \"$0\" = x ] && [ \"$1\" = 'y z' ]", "x", "y z"))
        << "the fourth argument must be passed too";
    // A null fourth argument ends the list, so the script sees no positional parameters.
    EXPECT_EQ(0, NLIBCProcExec("/bin/sh", "-c", "[ \"$0\" = x ] && [ $# = 0 ]", "x", nullptr));
}

// The child program is this binary with "--exit 7": result 7 means the relative name was found,
// and 255 means it could not be started. In no case does a PATH that names the program's directory
// make the name resolve.
TEST(ProcExec, RelativeProgramIsResolvedFromItsDirectoryNeverFromPath) {
    VEXA_SKIP_UNDER_EMULATOR(VEXA_REEXEC_REASON);
    const fs::path self = SelfPath();
    const std::string dir = self.parent_path().string();
    const std::string name = self.filename().string();
    // The absolute path without its leading '/', relative to the root. For example "/opt/t/bin"
    // gives "opt/t/bin".
    const std::string fromRoot = self.string().substr(1);
    constexpr unsigned kCopyFlags = 0xAB;  // the updater's file copies: no change of directory
    const struct {
        const char *name;
        unsigned flags;
        std::string cwd;
        std::string pathVar;
        std::string program;
        int result;
    } cases[] = {
        {"0xBB from /", 0xBB, dir, "/usr/bin:/bin", fromRoot, 7},
        {"0xBB not from the caller's directory", 0xBB, dir, "/usr/bin:/bin", name, 255},
        {"0xAB from the caller's directory", kCopyFlags, dir, "/usr/bin:/bin", name, 7},
        {"0xAB not from PATH", kCopyFlags, "/", dir, name, 255},
        {"0xBB not from PATH", 0xBB, "/", dir, name, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes directory and PATH inside the lambda, so these changes stay out of the
        // test process and out of later cases.
        EXPECT_EQ("", InChild([&]() -> std::string {
                      CHILD_CHECK(chdir(c.cwd.c_str()) == 0);
                      setenv("PATH", c.pathVar.c_str(), 1);
                      int result = NLIBCProcExecl(c.program.c_str(), c.flags, "--exit", "7",
                                                  static_cast<const char *>(nullptr));
                      CHILD_CHECK(result == c.result);
                      return "";
                  }));
    }
}

// The child sets an extra variable, a working directory, an inherited descriptor and a lock-table
// stream. The probe report must then show only PATH, the root directory and /dev/null on 0 to 2,
// plus the inherited descriptor but not the lock stream's.
TEST_F(ProcExecFiles, ExecChildHasOnlyPathNullStreamsAndNoLockFiles) {
    VEXA_SKIP_UNDER_EMULATOR(VEXA_REEXEC_REASON);
    const fs::path report = dir_ / "report";
    const fs::path kept = dir_ / "kept";
    const fs::path lock = dir_ / "lock";
    vexa_test::WriteAll(kept, "k");
    vexa_test::WriteAll(lock, "l");
    EXPECT_EQ("", InChild([&]() -> std::string {
                  setenv("PATH", "/usr/bin:/bin", 1);
                  setenv("VEXA_TEST_EXTRA", "1", 1);
                  CHILD_CHECK(chdir(dir_.c_str()) == 0);
                  int keptFd = open(kept.c_str(), O_RDONLY);  // inherited: no close-on-exec
                  CHILD_CHECK(keptFd > 2);
                  LOCK_TABLE_ROW *table = NLIBCFileLockTableGet();
                  CHILD_CHECK(table != nullptr);
                  // The stream is stored in a row of the lock table. The check below looks for its
                  // descriptor number, whatever file it names, so the test shows the number is
                  // closed in the program.
                  table[3].fp = std::fopen(lock.c_str(), "r");
                  CHILD_CHECK(table[3].fp != nullptr);
                  int lockFd = fileno(table[3].fp);

                  // The constructor writes the report and exits with 0 before any test set-up
                  // runs, so result 0 also shows that the probe finished.
                  CHILD_CHECK(0 == NLIBCProcExec(SelfPath().c_str(), "--probe", report.c_str(), nullptr, nullptr));

                  auto lines = ReadLines(report);
                  // VEXA_TEST_EXTRA was set just before the call, yet exactly one entry may
                  // arrive: PATH with its value unchanged.
                  CHILD_CHECK(LinesWithPrefix(lines, "env ") == std::vector<std::string>{"PATH=/usr/bin:/bin"});
                  CHILD_CHECK(LinesWithPrefix(lines, "cwd ") == std::vector<std::string>{"/"});
                  auto fds = LinesWithPrefix(lines, "fd ");
                  for (const char *std : {"0 /dev/null", "1 /dev/null", "2 /dev/null"}) {
                      CHILD_CHECK(std::find(fds.begin(), fds.end(), std) != fds.end());
                  }
                  // keptFd was opened without close-on-exec. It must reach the program under the
                  // same number and still name the same file.
                  CHILD_CHECK(std::find(fds.begin(), fds.end(), std::to_string(keptFd) + " " + kept.string()) != fds.end());
                  // No descriptor line may start with lockFd's number, whichever file it points
                  // to.
                  for (const auto &fd : fds) CHILD_CHECK(fd.rfind(std::to_string(lockFd) + " ", 0) != 0);
                  return "";
              }));
}

// With SA_NOCLDWAIT the exit code 3 is expected, so the status could still be collected.
// Afterwards the flag and the handler must be back as they were. With SIGCHLD ignored, the result
// is 0 and the error record stays untouched.
TEST(ProcExec, SigchldNoWaitFlagIsLiftedForTheWaitAndSetAgain) {
    const struct {
        const char *name;
        void (*handler)(int);
        int flags;
        int result;
    } cases[] = {
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT, 3},
        {"SIGCHLD ignored: reaped by the kernel", SIG_IGN, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", InChild([&]() -> std::string {
                      struct sigaction action {};
                      action.sa_handler = c.handler;
                      action.sa_flags = c.flags;
                      CHILD_CHECK(sigaction(SIGCHLD, &action, nullptr) == 0);
                      MarkErrorRecord();
                      CHILD_CHECK(c.result == NLIBCProcExec("/bin/sh", "-c", "exit 3", nullptr, nullptr));
                      CHILD_CHECK(ErrorRecordUntouched());
                      struct sigaction after {};
                      CHILD_CHECK(sigaction(SIGCHLD, nullptr, &after) == 0);
                      // Only the SA_NOCLDWAIT bit is compared here; the handler is compared on the
                      // next line.
                      CHILD_CHECK((after.sa_flags & SA_NOCLDWAIT) == (c.flags & SA_NOCLDWAIT));
                      CHILD_CHECK(after.sa_handler == c.handler);
                      return "";
                  }));
    }
}

// Each case's set-up runs in the process that calls NLIBCProcForkEx. The forked child then judges
// the result and reports it through exit code 0 or 1. The "no option" and "other descriptors kept"
// cases show that each effect comes from its bit and not from the fork itself.
TEST(ProcForkEx, EachOptionTakesEffectInTheChild) {
    SKIP_UNLESS_ROOT();  // a raised nice value comes back to 0 only with privilege
    const struct {
        const char *name;
        unsigned flags;
        std::function<void()> setUp;
        std::function<bool()> inChild;
    } cases[] = {
        {"priority zero", NLIBC_FORK_PRIORITY_ZERO, [] { setpriority(PRIO_PROCESS, 0, 5); },
         [] { return getpriority(PRIO_PROCESS, 0) == 0; }},
        {"no option keeps the priority", 0, [] { setpriority(PRIO_PROCESS, 0, 5); },
         [] { return getpriority(PRIO_PROCESS, 0) == 5; }},
        {"environment cut down to PATH", NLIBC_FORK_ENV_PATH_ONLY,
         [] {
             // PATH gets an unusual value, so the child must have kept exactly this one and not
             // built its own.
             setenv("PATH", "/opt/x:/bin", 1);
             setenv("VEXA_TEST_EXTRA", "1", 1);
         },
         [] {
             // environ must hold exactly one entry, this PATH, followed by the closing null.
             // getenv must agree, so the library's view of the environment matches the array.
             return environ[0] != nullptr && std::string(environ[0]) == "PATH=/opt/x:/bin" && environ[1] == nullptr &&
                    std::string(getenv("PATH")) == "/opt/x:/bin";
         }},
        {"environment emptied without PATH", NLIBC_FORK_ENV_PATH_ONLY, [] { unsetenv("PATH"); },
         [] { return environ[0] == nullptr && getenv("HOME") == nullptr; }},
        {"environment still usable", NLIBC_FORK_ENV_PATH_ONLY, [] {},
         [] { return setenv("LATER", "1", 1) == 0 && std::string(getenv("LATER")) == "1" && getenv("PATH"); }},
        {"standard streams on /dev/null", NLIBC_FORK_NULL_STDIO, [] {},
         [] {
             // FdTarget gives the file each descriptor points to; each of the three standard
             // descriptors must name /dev/null.
             return proc_test::FdTarget(0) == "/dev/null" && proc_test::FdTarget(1) == "/dev/null" &&
                    proc_test::FdTarget(2) == "/dev/null";
         }},
        {"descriptors from 3 closed", NLIBC_FORK_CLOSE_FDS, [] { dup2(open("/dev/null", O_RDONLY), 20); },
         [] { return !IsOpen(20) && IsOpen(2); }},
        {"other descriptors kept", NLIBC_FORK_NULL_STDIO, [] { dup2(open("/dev/null", O_RDONLY), 20); },
         [] { return IsOpen(20); }},
        {"working directory /", NLIBC_FORK_CHDIR_ROOT, [] { (void)!chdir("/tmp"); },
         [] { return fs::current_path() == "/"; }},
        {"new session", NLIBC_FORK_SETSID, [] {}, [] { return getsid(0) == getpid(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", InChild([&]() -> std::string {
                      c.setUp();
                      // As with fork, 0 is returned in the child. The child leaves through _exit,
                      // so it never runs the rest of the lambda or the harness.
                      pid_t pid = NLIBCProcForkEx(c.flags);
                      if (pid == 0) _exit(c.inChild() ? 0 : 1);
                      CHILD_CHECK(pid > 0);
                      int status = proc_test::WaitStatus(pid);
                      // Both a normal exit and code 0 are required, so a crash in the child counts
                      // as a failure.
                      CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                      return "";
                  }));
    }
}

TEST(ProcForkEx, DetachLeavesAGrandchildThatIsNotOurs) {
    // report carries the grandchild's facts back to the test. go holds the grandchild until the
    // caller has checked that it has no child left.
    int report[2], go[2];
    ASSERT_EQ(0, pipe(report));
    ASSERT_EQ(0, pipe(go));
    // With NLIBC_FORK_DETACH, 0 is returned in the grandchild, which runs the branch below. The
    // caller gets 1, and the middle process is already reaped.
    pid_t result = NLIBCProcForkEx(NLIBC_FORK_DETACH | NLIBC_FORK_SETSID | NLIBC_FORK_CHDIR_ROOT);
    if (result == 0) {
        // Waits for the caller's return, by when the middle process is gone.
        char c;
        (void)!read(go[0], &c, 1);
        // getppid is read only after the go byte, by when the caller has returned from the call
        // and the middle process is gone, so the parent cannot be the test process.
        std::string text = std::to_string(getpid()) + " " + std::to_string(getppid()) + " " +
                           std::to_string(getsid(0)) + " " + fs::current_path().string();
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    // 1 stands in place of a process id, so the caller has nothing to wait for.
    ASSERT_EQ(1, result);
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "the caller has no child left";
    EXPECT_EQ(ECHILD, errno);
    // Only after this byte does the grandchild gather and send its report.
    ASSERT_EQ(1, write(go[1], "g", 1));
    // The test closes its own write end of report first. The read then ends with 0 if the
    // grandchild exits without writing, instead of waiting for ever.
    close(report[1]);
    std::string text(256, '\0');
    // A single read is taken as the whole report, which fits easily in 256 bytes.
    ssize_t n = read(report[0], text.data(), text.size());
    ASSERT_GT(n, 0);
    text.resize(static_cast<size_t>(n));
    close(report[0]);
    close(go[0]);
    close(go[1]);

    std::istringstream fields(text);
    pid_t pid = 0, ppid = 0, sid = 0;
    std::string cwd;
    fields >> pid >> ppid >> sid >> cwd;
    // The grandchild is neither this process nor one of its children.
    EXPECT_NE(getpid(), ppid);
    EXPECT_NE(getpid(), pid);
    EXPECT_EQ(pid, sid) << "the session belongs to the process that goes on";
    EXPECT_EQ("/", cwd);
}

namespace {
// KillForkChild is registered as a pthread_atfork child handler. While this flag is true, each
// process forked from here kills itself with SIGKILL as soon as fork returns in it. Children
// inherit the flag's value at the fork.
bool gKillForkChild = false;
void KillForkChild() {
    if (gKillForkChild) raise(SIGKILL);
}
}  // namespace

TEST(ProcForkEx, DetachReportsAMiddleProcessThatDidNotEndWell) {
    // A static local registers the handler only once, even if the test is repeated. A
    // pthread_atfork handler cannot be removed, so the flag switches it off instead.
    static bool registered = pthread_atfork(nullptr, nullptr, KillForkChild) == 0;
    ASSERT_TRUE(registered);
    gKillForkChild = true;  // the middle process dies by a signal before it can fork
    pid_t result = NLIBCProcForkEx(NLIBC_FORK_DETACH);
    gKillForkChild = false;
    // Any process that still returns 0 from the call ends here instead of running the rest of the
    // test.
    if (result == 0) _exit(0);
    EXPECT_EQ(-1, result);

    // The first check needs no privilege. The second needs root and a process limit that the
    // machine enforces.
    VEXA_SKIP_UNDER_EMULATOR(VEXA_NPROC_REASON);
    SKIP_UNLESS_ROOT();
    std::string text = InChild([]() -> std::string {
        // The second fork fails: the middle process ends with 255.
        std::string limited = LimitProcessesAsOwnUser(1);
        if (!limited.empty()) return limited;
        // Log lines are kept in this process's memory, so they are cleared just before the call
        // that is expected to log exactly one.
        vexa_test::gLogLines.clear();
        pid_t result = NLIBCProcForkEx(NLIBC_FORK_DETACH);
        if (result == 0) _exit(0);
        CHILD_CHECK(result == -1);
        // The middle process tells why; its parent logs it, once.
        CHILD_CHECK(vexa_test::gLogLines.size() == 1);
        CHILD_CHECK(vexa_test::gLogLines[0].priority == LOG_ERR);
        CHILD_CHECK(proc_test::IsSourceLine(vexa_test::gLogLines[0].text, "proc_fork.cpp",
                                            "Failed to fork(). errno=[11/Resource temporarily unavailable]"));
        return "";
    });
    if (text == "skip") GTEST_SKIP() << "this machine does not enforce the process limit";
    EXPECT_EQ("", text);
}

// Under a process limit of zero, each form of fork fails. Exec-and-wait gives -1 with
// NLIBC_ERR_FAILED. The option fork and the plain fork give -1 with NLIBC_ERR_FORK from their own
// files. The plain fork also logs one line. The pipe form gives null and closes whatever
// descriptors it opened.
TEST(ProcFork, ForkFailureTakesEachFormToItsResult) {
    SKIP_UNLESS_ROOT();
    const struct {
        const char *name;
        std::function<bool()> failsToItsResult;
    } cases[] = {
        {"exec and wait", [] { return NLIBCProcExec("/bin/true", nullptr, nullptr, nullptr, nullptr) == -1 &&
                                      NLIBCErrorCodeGet() == NLIBC_ERR_FAILED; }},
        {"fork with options", [] { return NLIBCProcForkEx(0) == -1 && NLIBCErrorCodeGet() == NLIBC_ERR_FORK &&
                                          std::string("proc_fork.cpp") == NLIBCErrorFileGet(); }},
        {"plain fork, logged", [] {
             // The plain fork records proc_fork_close_io.cpp as the source and must log exactly
             // one LOG_ERR line.
             bool failed = NLIBCProcFork() == -1 && NLIBCErrorCodeGet() == NLIBC_ERR_FORK &&
                           std::string("proc_fork_close_io.cpp") == NLIBCErrorFileGet();
             return failed && vexa_test::gLogLines.size() == 1 && vexa_test::gLogLines[0].priority == LOG_ERR &&
                    proc_test::IsSourceLine(vexa_test::gLogLines[0].text, "proc_fork_close_io.cpp",
                                            "fork error, errno=Resource temporarily unavailable");
         }},
        {"pipe, leaving no descriptor", [] {
             // Counting descriptors before and after the call shows that a failed pipe start
             // leaves none open.
             int before = proc_test::CountOpenFds();
             return NLIBCProcPopen("/bin/true", "r", static_cast<const char *>(nullptr)) == nullptr &&
                    NLIBCErrorCodeGet() == NLIBC_ERR_FORK && proc_test::CountOpenFds() == before;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own child, so the limit set inside it never reaches the test process
        // or the next case.
        std::string text = InChild([&]() -> std::string {
            std::string limited = LimitProcessesAsOwnUser(0);
            if (!limited.empty()) return limited;
            CHILD_CHECK(c.failsToItsResult());
            return "";
        });
        if (text == "skip") GTEST_SKIP() << "this machine does not enforce the process limit";
        EXPECT_EQ("", text);
    }
}

// Unlike the option fork, the plain fork changes only the standard streams. The extra descriptor,
// the environment, the working directory and the session must all come through unchanged.
TEST(ProcFork, ChildHasNullStreamsAndKeepsTheRest) {
    EXPECT_EQ("", InChild([]() -> std::string {
                  setenv("VEXA_TEST_EXTRA", "kept", 1);
                  CHILD_CHECK(chdir("/tmp") == 0);
                  int extra = dup2(open("/dev/null", O_RDONLY), 20);
                  CHILD_CHECK(extra == 20);
                  // The session is recorded before the fork, so the child can show it did not
                  // start a new one.
                  pid_t sid = getsid(0);
                  pid_t pid = NLIBCProcFork();
                  if (pid == 0) {
                      bool ok = proc_test::FdTarget(0) == "/dev/null" && proc_test::FdTarget(1) == "/dev/null" &&
                                proc_test::FdTarget(2) == "/dev/null" && IsOpen(20) &&
                                std::string(getenv("VEXA_TEST_EXTRA")) == "kept" && fs::current_path() == "/tmp" &&
                                getsid(0) == sid;
                      _exit(ok ? 0 : 1);
                  }
                  CHILD_CHECK(pid > 0);
                  // A status of 0 means a normal exit with code 0, so the child found every fact
                  // as expected.
                  CHILD_CHECK(proc_test::WaitStatus(pid) == 0);
                  return "";
              }));
}

using ProcExecOwner = proc_test::OwnedScriptTest;

// The script exits with 42 only when its uid equals the argument. With the bit it runs as nobody;
// without the bit it runs as root. An owner with no passwd entry gives 255 and one LOG_AUTH line,
// and the test process stays root in all cases.
TEST_F(ProcExecOwner, ExecAsOwnerRunsWithTheOwnersIds) {
    const fs::path script = Script("whoami.sh", "#!/bin/sh\n[ \"$(id -u)\" = \"$1\" ] && exit 42\nexit 1\n");
    const struct {
        const char *name;
        uid_t owner;
        unsigned flags;
        std::string expectedUid;
        int result;
    } cases[] = {
        {"as owner", nobodyUid_, NLIBC_EXEC_AS_OWNER, std::to_string(nobodyUid_), 42},
        {"without the bit", nobodyUid_, 0, "0", 42},
        {"owner without an entry", proc_test::kUnknownUid, NLIBC_EXEC_AS_OWNER, "0", 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The owner is changed before each case, because the call takes the uid from the script
        // file at every run.
        ASSERT_EQ(0, chown(script.c_str(), c.owner, nobodyGid_));
        vexa_test::gLogLines.clear();
        EXPECT_EQ(c.result, NLIBCProcExecl(script.c_str(), c.flags, c.expectedUid.c_str(),
                                           static_cast<const char *>(nullptr)));
        EXPECT_EQ(0u, geteuid()) << "the switch belongs to the child";
        // The owner is looked up before the fork: a failed lookup is logged here, once.
        if (c.result == 255) {
            ASSERT_EQ(1u, vexa_test::gLogLines.size());
            EXPECT_EQ(LOG_AUTH | LOG_ERR, vexa_test::gLogLines[0].priority);
            EXPECT_EQ("ERROR: getpwuid(" + std::to_string(proc_test::kUnknownUid) + ") [UID not found]",
                      vexa_test::gLogLines[0].text);
        } else {
            // A successful lookup and switch leaves no log line at all.
            EXPECT_TRUE(vexa_test::gLogLines.empty());
        }
    }
}

// With 0xBB the child changes to "/" before execv, so a relative program path names the file below
// "/": the owner is that file's owner, wherever the caller stands.
TEST_F(ProcExecOwner, ARelativePathIsTheOwnersFileBelowTheRootWithChdirRoot) {
    const fs::path script = Script("whoami.sh", "#!/bin/sh\n[ \"$(id -u)\" = \"$1\" ] && exit 42\nexit 1\n");
    ASSERT_EQ(0, chown(script.c_str(), nobodyUid_, nobodyGid_));
    // relative_path drops the leading "/", so "/tmp/d/whoami.sh" would become "tmp/d/whoami.sh".
    const std::string relative = script.relative_path().string();
    const std::string uid = std::to_string(nobodyUid_);
    EXPECT_EQ("", InChild([&]() -> std::string {
                  // Here the relative path names nothing.
                  CHILD_CHECK(chdir(dir_.c_str()) == 0);
                  CHILD_CHECK(!fs::exists(relative));
                  vexa_test::gLogLines.clear();
                  // Result 42 means the script ran and id -u matched nobody, so the owner came
                  // from the file found below "/" and not from the caller's directory.
                  CHILD_CHECK(NLIBCProcExecl(relative.c_str(), NLIBC_EXEC_AS_OWNER | 0xBB, uid.c_str(),
                                             static_cast<const char *>(nullptr)) == 42);
                  CHILD_CHECK(vexa_test::gLogLines.empty());
                  return "";
              }));
}

// A child that cannot take on the owner's groups (its parent is no longer root) does not run the
// program; the line that initgroups' failure has is logged once, by the parent: the log lines
// are kept in the memory of the process that logs them, so a line logged by the child would not
// be seen here. Exec-and-wait and the pipe both.
TEST_F(ProcExecOwner, AFailedSwitchInTheChildIsLoggedOnceByTheParent) {
    // A run of the script would leave "$0.ran" beside it. The check after InChild shows that
    // neither call ran the script.
    const fs::path script = Script("ran.sh", "#!/bin/sh\ntouch \"$0.ran\"\n");
    ASSERT_EQ(0, chown(script.c_str(), nobodyUid_, nobodyGid_));
    const passwd *daemon = getpwnam("daemon");
    ASSERT_NE(nullptr, daemon);
    const uid_t daemonUid = daemon->pw_uid;
    const std::string line = "ERROR: initgroups(nobody, " + std::to_string(nobodyGid_) + ") [Operation not permitted]";
    EXPECT_EQ("", InChild([&]() -> std::string {
                  // All three ids become daemon, so neither this process nor its children can
                  // regain root.
                  CHILD_CHECK(setresuid(daemonUid, daemonUid, daemonUid) == 0);
                  vexa_test::gLogLines.clear();
                  MarkErrorRecord();
                  CHILD_CHECK(NLIBCProcExecl(script.c_str(), NLIBC_EXEC_AS_OWNER, static_cast<const char *>(nullptr)) ==
                              255);
                  // The failed switch shows only as 255 and one log line; the error record stays
                  // as it was.
                  CHILD_CHECK(ErrorRecordUntouched());
                  CHILD_CHECK(vexa_test::gLogLines.size() == 1);
                  CHILD_CHECK(vexa_test::gLogLines[0].priority == (LOG_AUTH | LOG_ERR));
                  CHILD_CHECK(vexa_test::gLogLines[0].text == line);

                  vexa_test::gLogLines.clear();
                  // The pipe call still returns a stream although the program will not run, and
                  // the log line is already there when it returns.
                  FILE *fp = NLIBCProcPopen(script.c_str(), "rp", static_cast<const char *>(nullptr));
                  CHILD_CHECK(fp != nullptr);
                  CHILD_CHECK(vexa_test::gLogLines.size() == 1);
                  CHILD_CHECK(vexa_test::gLogLines[0].text == line);
                  // 127 << 8 is the wait status of a normal exit with code 127.
                  CHILD_CHECK(NLIBCProcPclose(fp) == 127 << 8);
                  // Closing the pipe logs nothing more, so the failure is reported only once.
                  CHILD_CHECK(vexa_test::gLogLines.size() == 1);
                  return "";
              }));
    EXPECT_FALSE(fs::exists(script.string() + ".ran"));
}

// Threads that start programs as their owners while another thread looks users up and allocates:
// a child that needed a lock some other thread held at the fork would wait for ever, and so would
// the parent reading its report. The check has a limit should that ever happen; under the
// sanitizers on a loaded machine the thousand forks take tens of seconds.
TEST_F(ProcExecOwner, ThreadsStartingProgramsAsTheirOwnersAllFinish) {
    const fs::path program = dir_ / "true";
    // A private copy of /bin/true can be given nobody as its owner without touching the system
    // file.
    fs::copy_file("/bin/true", program);
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    ASSERT_EQ(0, chown(program.c_str(), nobodyUid_, nobodyGid_));
    // 240000 ms, four minutes, is passed to InChild as the limit for the whole child.
    constexpr int kLimitMs = 240000;
    EXPECT_EQ("", InChild([&]() -> std::string {
                  constexpr int kThreads = 4;
                  // Each fork of the emulator copies its whole translated program: a quarter of
                  // the programs keeps the test within its limit there.
                  constexpr int kRounds = (kUnderEmulator ? 250 : 1000) / kThreads;
                  std::atomic<bool> done{false};
                  std::atomic<int> failures{0};
                  // This thread keeps taking the user-database and allocator locks, so many forks
                  // happen while another thread may hold one of them.
                  std::thread noise([&] {
                      std::vector<char> buffer(16384);
                      while (!done) {
                          passwd entry;
                          passwd *found = nullptr;
                          getpwuid_r(nobodyUid_, &entry, buffer.data(), buffer.size(), &found);
                          gid_t groups[64];
                          int count = 64;
                          getgrouplist("nobody", nobodyGid_, groups, &count);
                          std::free(std::malloc(4096));
                      }
                  });
                  std::vector<std::thread> threads;
                  for (int t = 0; t < kThreads; ++t) {
                      threads.emplace_back([&, t] {
                          for (int round = 0; round < kRounds; ++round) {
                              // (round + t) % 2 alternates each thread between exec-and-wait and
                              // the pipe, offset by thread. In round 0, threads 0 and 2 use
                              // exec-and-wait while threads 1 and 3 use the pipe.
                              if ((round + t) % 2 == 0) {
                                  if (NLIBCProcExecl(program.c_str(), NLIBC_EXEC_AS_OWNER | 0xBB,
                                                     static_cast<const char *>(nullptr)) != 0) {
                                      ++failures;
                                  }
                              } else {
                                  FILE *fp = NLIBCProcPopen(program.c_str(), "rp", static_cast<const char *>(nullptr));
                                  if (fp == nullptr || NLIBCProcPclose(fp) != 0) ++failures;
                              }
                          }
                      });
                  }
                  for (auto &thread : threads) thread.join();
                  // done is set only after all starter threads have joined, so the noise runs
                  // during every fork.
                  done = true;
                  noise.join();
                  CHILD_CHECK(failures == 0);
                  return "";
              },
              kLimitMs));
}
