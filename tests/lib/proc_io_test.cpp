// The retried read, write and line read, the pid-file reader and the liveness check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <thread>

#include <vexa/error.h>
#include <vexa/proc.h>

#include "child_run.h"
#include "error_sentinel.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCallerErrno = EDOM;  // a value none of the calls could leave by chance

// Both ends are close-on-exec. Reader wraps readFd in a stream on first use. From then on the
// stream owns the descriptor, so the destructor closes it through fclose and not with close.
struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        readFd = fds[0];
        writeFd = fds[1];
    }
    ~Pipe() {
        if (reader) std::fclose(reader);
        else close(readFd);
        close(writeFd);
    }
    FILE *Reader() { return reader ? reader : (reader = fdopen(readFd, "r")); }
    int readFd = -1, writeFd = -1;
    FILE *reader = nullptr;
};

}  // namespace

// Each refused call must return its failure value, record NLIBC_ERR_BAD_PARAM with its own source
// file, and leave errno as the caller set it. A zero count is refused by read and write, and fgets
// refuses sizes 0 and -1.
TEST(ProcIo, RefusesBadArgumentsAndKeepsErrno) {
    Pipe pipe;
    char buf[8];
    const struct {
        const char *name;
        std::function<bool()> refused;
        const char *szFile;
    } cases[] = {
        {"read, no descriptor", [&] { return NLIBCProcRead(-1, buf, sizeof buf) == -1; }, "proc_read.cpp"},
        {"read, no buffer", [&] { return NLIBCProcRead(pipe.readFd, nullptr, sizeof buf) == -1; }, "proc_read.cpp"},
        {"read, no count", [&] { return NLIBCProcRead(pipe.readFd, buf, 0) == -1; }, "proc_read.cpp"},
        {"write, no descriptor", [&] { return NLIBCProcWrite(-1, "x", 1) == -1; }, "proc_write.cpp"},
        {"write, no buffer", [&] { return NLIBCProcWrite(pipe.writeFd, nullptr, 1) == -1; }, "proc_write.cpp"},
        {"write, no count", [&] { return NLIBCProcWrite(pipe.writeFd, "x", 0) == -1; }, "proc_write.cpp"},
        {"fgets, no buffer", [&] { return NLIBCProcFgets(nullptr, 8, pipe.Reader()) == nullptr; }, "proc_fgets.cpp"},
        {"fgets, size 0", [&] { return NLIBCProcFgets(buf, 0, pipe.Reader()) == nullptr; }, "proc_fgets.cpp"},
        {"fgets, negative size", [&] { return NLIBCProcFgets(buf, -1, pipe.Reader()) == nullptr; }, "proc_fgets.cpp"},
        {"fgets, no stream", [&] { return NLIBCProcFgets(buf, 8, nullptr) == nullptr; }, "proc_fgets.cpp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The record is cleared before each case, so the code and file checked below come from
        // this call.
        NLIBCErrorSet(0, nullptr, 0);
        errno = kCallerErrno;
        EXPECT_TRUE(c.refused());
        EXPECT_EQ(kCallerErrno, errno);
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        EXPECT_STREQ(c.szFile, NLIBCErrorFileGet());
    }
}

// The cases run in order and share one pipe and one buffer. "ab\ncd" is written, and fgets returns
// "ab\n" while its stream buffers "cd". Wrong-direction calls then fail. Once the write end is
// gone, a raw read sees end of file, fgets returns "cd", and then null. errno must stay as the
// caller set it through all of them.
TEST(ProcIo, CallsGiveTheirOwnResultsAndKeepErrno) {
    Pipe pipe;
    char buf[16] = {};
    FILE *writeOnly = std::fopen("/dev/null", "w");
    ASSERT_NE(nullptr, writeOnly);
    const struct {
        const char *name;
        std::function<bool()> asExpected;
    } cases[] = {
        {"write", [&] { return NLIBCProcWrite(pipe.writeFd, "ab\ncd", 5) == 5; }},
        {"fgets, one line", [&] { return NLIBCProcFgets(buf, sizeof buf, pipe.Reader()) == buf && std::string(buf) == "ab\n"; }},
        {"read, failing (write end)", [&] { return NLIBCProcRead(pipe.writeFd, buf, sizeof buf) == -1; }},
        {"write, failing (read end)", [&] { return NLIBCProcWrite(pipe.readFd, "x", 1) == -1; }},
        {"fgets, failing (write-only stream)", [&] { return NLIBCProcFgets(buf, sizeof buf, writeOnly) == nullptr; }},
        {"read, end of file", [&] {
             close(pipe.writeFd);
             // The pipe's only write end is closed so that reads reach end of file. writeFd now
             // points to /dev/null, so the destructor still closes a valid descriptor.
             pipe.writeFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
             return NLIBCProcRead(pipe.readFd, buf, sizeof buf) == 0;  // the stream's buffer took the rest
         }},
        {"fgets, the rest without a newline",
         [&] { return NLIBCProcFgets(buf, sizeof buf, pipe.Reader()) == buf && std::string(buf) == "cd"; }},
        {"fgets, end of input", [&] { return NLIBCProcFgets(buf, sizeof buf, pipe.Reader()) == nullptr; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = kCallerErrno;
        EXPECT_TRUE(c.asExpected());
        EXPECT_EQ(kCallerErrno, errno);
    }
    std::fclose(writeOnly);
}

namespace {

// This counter is atomic because the signal handler increments it while the interrupter thread
// polls it.
std::atomic<int> gInterrupts{0};
void CountInterrupt(int) { ++gInterrupts; }

// A handler without SA_RESTART: a blocked call fails with EINTR instead of going on.
class InterruptingSignal : public ::testing::Test {
protected:
    // sa_flags stays zero, with no SA_RESTART, so an interrupted blocking call fails with EINTR.
    // The previous action is kept for TearDown. The test thread's kernel id selects its stat file,
    // and its pthread id is the target of pthread_kill.
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = CountInterrupt;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(0, sigaction(SIGUSR1, &action, &saved_));
        gInterrupts = 0;
        tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        self_ = pthread_self();
    }
    void TearDown() override { sigaction(SIGUSR1, &saved_, nullptr); }

    // Waits until the test's thread sleeps in a call; false when it has not after some five seconds.
    bool WaitForBlocked() {
        const std::string stat = "/proc/self/task/" + std::to_string(tid_) + "/stat";
        for (int i = 0; i < 1000; ++i) {
            const std::string text = vexa_test::ReadAll(stat);
            // The state letter follows ") " after the command name. The last ')' is searched for
            // because a command name may itself contain parentheses. 'S' is an interruptible
            // sleep; 1000 tries of 5 ms give about five seconds.
            size_t paren = text.rfind(')');
            if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Interrupts the blocked call `interrupts` times, then runs unblock once it blocks again.
    std::thread Interrupter(int interrupts, std::function<void()> unblock) {
        return std::thread([this, interrupts, unblock] {
            for (int i = 0; i < interrupts; ++i) {
                if (!WaitForBlocked()) return;
                // The thread waits for the handler to run before it looks for the next block, so
                // each signal counts as exactly one interrupt of one attempt.
                int before = gInterrupts;
                pthread_kill(self_, SIGUSR1);
                while (gInterrupts == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Without an unblock step, as in the three-interrupt case, the thread ends after the
            // last signal and the call is expected to give up on its own.
            if (unblock && WaitForBlocked()) unblock();
        });
    }

    struct sigaction saved_ {};
    pid_t tid_ = 0;
    pthread_t self_{};
};

}  // namespace

// After one or two interrupts the call tries again and succeeds with its normal result. After a
// third interrupt it returns -1. In every case errno is restored to the caller's value.
TEST_F(InterruptingSignal, InterruptedCallIsTriedAgainUpToThreeTimes) {
    const struct {
        const char *name;
        int interrupts;
        bool succeeds;
    } cases[] = {{"once", 1, true}, {"twice", 2, true}, {"three times", 3, false}};
    const struct {
        const char *name;
        std::function<void(Pipe &)> block;    // makes the call wait; nullptr: an empty pipe does
        std::function<void(Pipe &)> unblock;  // lets the waiting call go on
        std::function<ssize_t(Pipe &)> call;
        ssize_t done;  // the call's result when it went on
    } calls[] = {
        {"read", nullptr, [](Pipe &pipe) { (void)!write(pipe.writeFd, "x", 1); },
         [](Pipe &pipe) -> ssize_t {
             char buf[4];
             return NLIBCProcRead(pipe.readFd, buf, sizeof buf);
         },
         1},
        {"fgets", nullptr, [](Pipe &pipe) { (void)!write(pipe.writeFd, "ln\n", 3); },
         // The line's length when the caller's buffer comes back, -1 for none, -2 for any other.
         [](Pipe &pipe) -> ssize_t {
             char line[8];
             char *got = NLIBCProcFgets(line, sizeof line, pipe.Reader());
             if (got == nullptr) return -1;
             return got == line ? static_cast<ssize_t>(std::strlen(line)) : -2;
         },
         3},
        // A full pipe blocks the writer until the reader drains it.
        {"write",
         [](Pipe &pipe) {
             // The descriptor is made non-blocking while the pipe is filled, so the loop stops at
             // the pipe's capacity instead of hanging. Blocking mode is then restored, so the
             // one-byte write under test waits.
             fcntl(pipe.writeFd, F_SETFL, O_NONBLOCK);
             char block[4096] = {};
             while (write(pipe.writeFd, block, sizeof block) > 0) {
             }
             fcntl(pipe.writeFd, F_SETFL, 0);
         },
         [](Pipe &pipe) {
             // Draining one 4096-byte block leaves room for the one-byte write that is waiting.
             char block[4096];
             (void)!read(pipe.readFd, block, sizeof block);
         },
         [](Pipe &pipe) { return NLIBCProcWrite(pipe.writeFd, "y", 1); }, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &call : calls) {
            SCOPED_TRACE(call.name);
            Pipe pipe;
            if (call.block) call.block(pipe);
            std::thread interrupter = Interrupter(
                c.interrupts, c.succeeds ? std::function<void()>([&] { call.unblock(pipe); }) : nullptr);
            errno = kCallerErrno;
            ssize_t n = call.call(pipe);
            // errno is read straight after the call, before the join, so nothing else can change
            // it first.
            int after = errno;
            interrupter.join();
            EXPECT_EQ(c.succeeds ? call.done : -1, n);
            EXPECT_EQ(kCallerErrno, after);
            // exchange(0) reads the count and resets it for the next pair. The count must equal
            // the number of signals sent.
            EXPECT_EQ(c.interrupts, gInterrupts.exchange(0));
        }
    }
}

using ProcPidFileRead = vexa_test::ScratchDirTest;

// Leading blanks are skipped and digits are read up to the first non-digit. No digits at all gives
// 0. A missing file or a null path gives -1. The error record is never written.
TEST_F(ProcPidFileRead, ReadsTheNumberOrTellsWhyNot) {
    const struct {
        const char *name;
        const char *content;  // nullptr: no file
        int result;
    } cases[] = {
        {"digits and a newline", "1234\n", 1234},
        {"digits alone", "1234", 1234},
        {"leading blanks", "  77\n", 77},
        {"digits then text", "12ab", 12},
        {"empty", "", 0},
        {"a letter first", "x1234\n", 0},
        {"missing", nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "daemon.pid";
        // The file is removed before each case, so "missing" has no file and every other case
        // starts from its own content.
        fs::remove(file);
        if (c.content) vexa_test::WriteAll(file, c.content);
        vexa_test::MarkErrorRecord();
        EXPECT_EQ(c.result, NLIBCProcPidFileRead(file.c_str()));
        EXPECT_TRUE(vexa_test::ErrorRecordUntouched()) << "nothing recorded";
    }
    EXPECT_EQ(-1, NLIBCProcPidFileRead(nullptr));
    EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
}

TEST(ProcAlive, TellsWhetherTheProcessExists) {
    // The caller's own pid must count as alive, and a child that has been waited for must count as
    // gone.
    EXPECT_EQ(1, NLIBCProcAlive(getpid()));
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    proc_test::WaitStatus(child);
    EXPECT_EQ(0, NLIBCProcAlive(child)) << "a reaped child is gone";
}

// As nobody, kill(pid, 0) on a root-owned process fails with EPERM. NLIBCProcAlive must still
// report 1 for that process, just as it does for the caller's own pid.
TEST(ProcAlive, ProcessOfAnotherUserIsAlive) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const pid_t rootsOwn = getpid();
    EXPECT_EQ("", proc_test::InChild([rootsOwn]() -> std::string {
                  const passwd *nobody = proc_test::Nobody();
                  CHILD_CHECK(nobody != nullptr);
                  const uid_t uid = nobody->pw_uid;
                  CHILD_CHECK(setresuid(uid, uid, uid) == 0);
                  errno = 0;
                  CHILD_CHECK(kill(rootsOwn, 0) == -1 && errno == EPERM);
                  CHILD_CHECK(NLIBCProcAlive(rootsOwn) == 1);
                  CHILD_CHECK(NLIBCProcAlive(getpid()) == 1);
                  return "";
              }));
}
