// Pipes to and from started programs: modes, the child's streams, the open-stream list, pclose.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <vexa/error.h>
#include <vexa/proc.h>

#include "alloc_failure.h"
#include "child_run.h"
#include "error_sentinel.h"

namespace fs = std::filesystem;
using proc_test::InChild;

namespace {

// Shell used by PopenSh and several tests. Scripts are passed to it after "-c".
constexpr const char *kSh = "/bin/sh";

// Reads until fread returns 0. On a read-mode pipe, that happens only once every holder of the
// write end has closed it, normally when the child exits.
std::string ReadAll(FILE *fp) {
    std::string text;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;) text.append(buf, n);
    return text;
}

// Runs a script through "/bin/sh -c". The variadic list ends with a null pointer cast to const
// char *, so the terminator is read as a pointer and not as an int.
FILE *PopenSh(const char *szMode, const char *szScript) {
    return NLIBCProcPopen(kSh, szMode, "-c", szScript, static_cast<const char *>(nullptr));
}

}  // namespace

// Each malformed call must return null with NLIBC_ERR_BAD_PARAM recorded against proc_popen.cpp.
// The open descriptor count must not change, so no pipe end survives a refusal. The refused modes
// cover: both directions, neither direction, an unknown letter, a blank, an upper-case R and a
// null mode. A null path and a null argv are refused too.
TEST(ProcPopen, RefusesBadArgumentsAndLeavesNothingBehind) {
    char *const argv[] = {const_cast<char *>("true"), nullptr};
    const struct {
        const char *szPath;
        const char *szMode;
        bool bArgv;
    } cases[] = {
        {"/bin/true", "rw", true}, {"/bin/true", "wr", true}, {"/bin/true", "", true},
        {"/bin/true", "B", true},  {"/bin/true", "eEp", true}, {"/bin/true", "rx", true},
        {"/bin/true", "r ", true}, {"/bin/true", "R", true},   {"/bin/true", nullptr, true},
        {nullptr, "r", true},      {"/bin/true", "r", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("mode ") + (c.szMode ? "\"" + std::string(c.szMode) + "\"" : "NULL") +
                     (c.szPath ? "" : ", no path") + (c.bArgv ? "" : ", no argv"));
        // Counted before the call so that a half-made pipe left open would change the count.
        int before = proc_test::CountOpenFds();
        // Cleared so the code read afterwards can only come from this call.
        NLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(nullptr, NLIBCProcPopenArgv(c.szPath, c.szMode, c.bArgv ? argv : nullptr));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        EXPECT_STREQ("proc_popen.cpp", NLIBCErrorFileGet());
        // The variadic form always builds its own argument list, so the no-argv case applies only
        // to the vector form.
        if (c.bArgv) {
            NLIBCErrorSet(0, nullptr, 0);
            EXPECT_EQ(nullptr, NLIBCProcPopen(c.szPath, c.szMode, static_cast<const char *>(nullptr)));
            EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        }
        EXPECT_EQ(before, proc_test::CountOpenFds());
    }
}

// Of the letters B and E, the one written last decides the streams: "rBE" yields only stderr,
// while "rEB" yields both. Repeated letters and an "r" placed after another letter are accepted,
// and "e" changes no stream.
TEST(ProcPopen, ReadModesChooseTheStreamsInThePipe) {
    // The child's standard input must be /dev/null in every read mode.
    constexpr const char *kScript =
        "echo out; echo err >&2; [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || echo stdin-not-null";
    const struct {
        const char *szMode;
        const char *output;
    } cases[] = {
        {"r", "out\n"},          {"rB", "out\nerr\n"}, {"rE", "err\n"},  {"rBE", "err\n"},
        {"rEB", "out\nerr\n"},   {"Er", "err\n"},      {"rrBB", "out\nerr\n"}, {"re", "out\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szMode);
        // Runs in a forked child so that replacing descriptor 2 does not reach the test runner's
        // own stderr.
        EXPECT_EQ("", InChild([&]() -> std::string {
                      dup2(open("/dev/null", O_WRONLY), 2);  // what "r" leaves on the caller's stderr
                      FILE *fp = PopenSh(c.szMode, kScript);
                      CHILD_CHECK(fp != nullptr);
                      std::string output = ReadAll(fp);
                      // Zero is the wait status of a child that ran "exit 0"; the script echoes
                      // nothing extra only when its stdin really was /dev/null.
                      CHILD_CHECK(NLIBCProcPclose(fp) == 0);
                      CHILD_CHECK(output == c.output);
                      return "";
                  }));
    }
}

// In every write mode the child's stdin is the pipe, and its stdout and stderr are /dev/null
// whatever B or E say. The script exits 0 only when all three tests hold, so a zero from Pclose
// proves them together.
TEST(ProcPopen, WriteModesFeedStandardInputAndDiscardTheOutput) {
    constexpr const char *kScript =
        "read line; [ \"$line\" = hello ] && [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
        "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]";
    for (const char *szMode : {"w", "wB", "wE", "we"}) {
        SCOPED_TRACE(szMode);
        FILE *fp = PopenSh(szMode, kScript);
        ASSERT_NE(nullptr, fp);
        // The line sits in the stdio buffer here. The child's read returns only after Pclose
        // flushes and closes the stream, so Pclose must do that before it waits, or it would never
        // return.
        std::fputs("hello\n", fp);
        EXPECT_EQ(0, NLIBCProcPclose(fp));
    }
}

// FD_CLOEXEC is set on the caller's end exactly when the mode holds "e", and "e" may come before
// the direction letter.
TEST(ProcPopen, CallersEndKeepsCloseOnExecOnlyWithE) {
    const struct {
        const char *szMode;
        bool cloexec;
    } cases[] = {{"r", false}, {"re", true}, {"w", false}, {"ew", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szMode);
        FILE *fp = PopenSh(c.szMode, "exit 0");
        ASSERT_NE(nullptr, fp);
        int flags = fcntl(fileno(fp), F_GETFD);
        EXPECT_EQ(c.cloexec, (flags & FD_CLOEXEC) != 0);
        EXPECT_EQ(0, NLIBCProcPclose(fp));
    }
}

// For sh -c, the first argument after the script becomes $0. "b c" arrives as one argument, with
// no word splitting, so the output is "a|b c".
TEST(ProcPopen, ArgumentsFollowTheProgramPath) {
    FILE *fp = NLIBCProcPopen(kSh, "r", "-c", "echo \"$0|$1\"", "a", "b c", static_cast<const char *>(nullptr));
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ("a|b c\n", ReadAll(fp));
    EXPECT_EQ(0, NLIBCProcPclose(fp));
}

// Both children are cat reading standard input. If the second held a copy of the first pipe's
// write end, the first cat would never see end of file, and Pclose(first) would block while it
// waits for that child.
TEST(ProcPopen, LaterPipeChildDoesNotHoldAnEarlierPipe) {
    // Without "e" the first pipe's end is inherited across exec; only the list keeps it out of
    // the second child, so that the first child sees end of file when its caller closes.
    char *const cat[] = {const_cast<char *>("cat"), nullptr};
    FILE *first = NLIBCProcPopenArgv("/bin/cat", "w", cat);
    ASSERT_NE(nullptr, first);
    FILE *second = NLIBCProcPopenArgv("/bin/cat", "w", cat);
    ASSERT_NE(nullptr, second);

    // Run on another thread so that a hang turns into a timed-out wait instead of a blocked test.
    auto closing = std::async(std::launch::async, [first] { return NLIBCProcPclose(first); });
    bool ended = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the first child never saw end of file";
    EXPECT_EQ(0, NLIBCProcPclose(second));  // lets a first child that waited on it go
    EXPECT_EQ(0, closing.get());
}

// Each of the four threads opens, reads and closes 25 pipes. Each round's code is (t + round) % 3,
// so t=1 in round 1 echoes and exits with 2, and Pclose must then give 2 << 8 = 512.
TEST(ProcPopen, ThreadsShareTheListSafely) {
    // Opening and closing at once in several threads: the list's lock keeps every node whole.
    constexpr int kThreads = 4, kRounds = 25;
    std::vector<std::future<int>> failures;
    for (int t = 0; t < kThreads; ++t) {
        failures.push_back(std::async(std::launch::async, [t] {
            int failed = 0;
            for (int round = 0; round < kRounds; ++round) {
                const std::string code = std::to_string((t + round) % 3);
                FILE *fp = NLIBCProcPopen(kSh, "re", "-c", ("echo " + code + "; exit " + code).c_str(),
                                          static_cast<const char *>(nullptr));
                if (fp == nullptr) {
                    ++failed;
                    continue;
                }
                if (ReadAll(fp) != code + "\n") ++failed;
                if (NLIBCProcPclose(fp) != std::stoi(code) << 8) ++failed;
            }
            return failed;
        }));
    }
    for (auto &failed : failures) EXPECT_EQ(0, failed.get());
}

// Pclose returns the status as waitpid gives it: "exit 1" becomes 256, and a killed child gives
// the signal number in the low bits. A program that cannot start still yields a stream, and its
// failure shows only at close, as exit code 127, giving 127 << 8 = 32512.
TEST(ProcPclose, GivesTheRawWaitStatus) {
    const struct {
        const char *name;
        const char *szPath;
        const char *szScript;
        int status;
    } cases[] = {
        {"exit 0", kSh, "exit 0", 0},
        {"exit 1", kSh, "exit 1", 256},
        {"killed", kSh, "kill -KILL $$", SIGKILL},
        {"program does not start", "/nonexistent/program", "", 127 << 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Marks the error record so the check below can tell whether any call in this case wrote
        // to it.
        vexa_test::MarkErrorRecord();
        FILE *fp = NLIBCProcPopen(c.szPath, "r", "-c", c.szScript, static_cast<const char *>(nullptr));
        ASSERT_NE(nullptr, fp);
        EXPECT_EQ(c.status, NLIBCProcPclose(fp));
        EXPECT_TRUE(vexa_test::ErrorRecordUntouched()) << "a successful pipe leaves the record alone";
    }
}

// A null stream is a bad parameter. A stream not on the open-stream list, whether foreign or
// already closed once, fails with NLIBC_ERR_WAIT, and a foreign stream is neither closed nor
// waited for.
TEST(ProcPclose, RefusesStreamsItDidNotOpen) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(-1, NLIBCProcPclose(nullptr));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());

    FILE *foreign = std::fopen("/dev/null", "r");
    ASSERT_NE(nullptr, foreign);
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(-1, NLIBCProcPclose(foreign));
    EXPECT_EQ(NLIBC_ERR_WAIT, NLIBCErrorCodeGet());
    EXPECT_STREQ("proc_popen.cpp", NLIBCErrorFileGet());
    EXPECT_EQ(0, std::fclose(foreign)) << "the foreign stream is left open";

    FILE *fp = PopenSh("r", "exit 0");
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(0, NLIBCProcPclose(fp));
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(-1, NLIBCProcPclose(fp)) << "a second close";
    EXPECT_EQ(NLIBC_ERR_WAIT, NLIBCErrorCodeGet());
}

// With SIGCHLD ignored, the kernel reaps the child itself, so no status is left to collect; Pclose
// still returns 0 here. Runs in a child so the changed signal disposition does not reach later
// tests.
TEST(ProcPclose, ChildReapedElsewhereGivesZero) {
    EXPECT_EQ("", InChild([]() -> std::string {
                  signal(SIGCHLD, SIG_IGN);
                  FILE *fp = PopenSh("r", "exit 1");
                  CHILD_CHECK(fp != nullptr);
                  CHILD_CHECK(NLIBCProcPclose(fp) == 0);
                  return "";
              }));
}

// Caps the table at 64 descriptors, opens /dev/null until the table is full, then frees one, so
// the two descriptors a pipe needs cannot both be had. The call must fail with NLIBC_ERR_SYSCALL
// without keeping the one descriptor it might have got.
TEST(ProcPopen, FailedPipeLeavesNoDescriptor) {
    EXPECT_EQ("", InChild([]() -> std::string {
                  // Exactly one descriptor free: the pipe cannot be made.
                  rlimit limit{64, 64};
                  CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
                  int last = -1;
                  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) last = fd;
                  CHILD_CHECK(last >= 0 && close(last) == 0);
                  int before = proc_test::CountOpenFds();
                  NLIBCErrorSet(0, nullptr, 0);
                  CHILD_CHECK(PopenSh("r", "exit 0") == nullptr);
                  CHILD_CHECK(NLIBCErrorCodeGet() == NLIBC_ERR_SYSCALL);
                  CHILD_CHECK(proc_test::CountOpenFds() == before);
                  return "";
              }));
}

// FailAlloc lets `pass` allocations succeed and fails the next. The third case fails the stream
// after the fork, so a sleep 30 child already exists: it must be gone, with no unreaped child
// found by waitpid, and in under 10 seconds, so it was not simply waited out.
TEST(ProcPopen, FailedAllocationLeavesNoDescriptorAndNoChild) {
    char *const argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
    const struct {
        const char *name;
        bool bVariadic;
        int pass;  // allocations that succeed before the failing one
        int code;
    } cases[] = {
        {"argument vector", true, 0, NLIBC_ERR_NO_MEMORY},
        {"list node", false, 0, NLIBC_ERR_NO_MEMORY},
        {"stream over the pipe, after the fork", false, 1, NLIBC_ERR_OPEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", InChild([&]() -> std::string {
                      const int before = proc_test::CountOpenFds();
                      const auto start = std::chrono::steady_clock::now();
                      FILE *fp;
                      {
                          // Scoped to the single call, so the checks after it allocate normally.
                          vexa_test::FailAlloc fail(vexa_test::gMallocFault, c.pass);
                          fp = c.bVariadic ? NLIBCProcPopen("/bin/sleep", "r", "30", static_cast<const char *>(nullptr))
                                           : NLIBCProcPopenArgv("/bin/sleep", "r", argv);
                      }
                      CHILD_CHECK(fp == nullptr);
                      CHILD_CHECK(NLIBCErrorCodeGet() == c.code);
                      CHILD_CHECK(proc_test::CountOpenFds() == before);
                      // A child that nobody could ever close is not left running or unreaped.
                      CHILD_CHECK(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
                      CHILD_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(10));
                      return "";
                  }));
    }
}

using ProcPopenOwner = proc_test::OwnedScriptTest;

// The script prints the uid it runs as. With "p" it runs as the file's owner. Without "p" it runs
// as the caller, which is uid 0 here. An owner uid with no user entry gives no output and exit
// status 127 << 8.
TEST_F(ProcPopenOwner, OwnerModeRunsTheProgramAsItsOwner) {
    const fs::path script = Script("id.sh", "#!/bin/sh\nid -u\n");
    const struct {
        const char *name;
        uid_t owner;
        const char *szMode;
        std::string output;
        int status;
    } cases[] = {
        {"as owner", nobodyUid_, "rp", std::to_string(nobodyUid_) + "\n", 0},
        {"without p", nobodyUid_, "r", "0\n", 0},
        {"owner without an entry", proc_test::kUnknownUid, "pr", "", 127 << 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Changing the owner needs root, and the group stays nobodyGid_ in every case.
        ASSERT_EQ(0, chown(script.c_str(), c.owner, nobodyGid_));
        FILE *fp = NLIBCProcPopen(script.c_str(), c.szMode, static_cast<const char *>(nullptr));
        ASSERT_NE(nullptr, fp);
        EXPECT_EQ(c.output, ReadAll(fp));
        EXPECT_EQ(c.status, NLIBCProcPclose(fp));
    }
}
