// The retried read, write and line read, and the pid-file reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <thread>

#include <vexa/error.h>
#include <vexa/proc.h>

#include "child_run.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCallerErrno = EDOM;  // a value none of the calls could leave by chance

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
        NLIBCErrorSet(0, nullptr, 0);
        errno = kCallerErrno;
        EXPECT_TRUE(c.refused());
        EXPECT_EQ(kCallerErrno, errno);
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        EXPECT_STREQ(c.szFile, NLIBCErrorFileGet());
    }
}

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

std::atomic<int> gInterrupts{0};
void CountInterrupt(int) { ++gInterrupts; }

// A handler without SA_RESTART: a blocked call fails with EINTR instead of going on.
class InterruptingSignal : public ::testing::Test {
protected:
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
                int before = gInterrupts;
                pthread_kill(self_, SIGUSR1);
                while (gInterrupts == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (unblock && WaitForBlocked()) unblock();
        });
    }

    struct sigaction saved_ {};
    pid_t tid_ = 0;
    pthread_t self_{};
};

}  // namespace

TEST_F(InterruptingSignal, InterruptedCallIsTriedAgainUpToThreeTimes) {
    const struct {
        const char *name;
        int interrupts;
        bool succeeds;
    } cases[] = {{"once", 1, true}, {"twice", 2, true}, {"three times", 3, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Pipe pipe;
            char buf[4];
            std::thread interrupter =
                Interrupter(c.interrupts, c.succeeds ? std::function<void()>([&] { (void)!write(pipe.writeFd, "x", 1); })
                                                     : nullptr);
            errno = kCallerErrno;
            ssize_t n = NLIBCProcRead(pipe.readFd, buf, sizeof buf);
            int after = errno;
            interrupter.join();
            EXPECT_EQ(c.succeeds ? 1 : -1, n) << "read";
            EXPECT_EQ(kCallerErrno, after);
            EXPECT_EQ(c.interrupts, gInterrupts.exchange(0));
        }
        {
            Pipe pipe;
            char line[8];
            std::thread interrupter = Interrupter(
                c.interrupts, c.succeeds ? std::function<void()>([&] { (void)!write(pipe.writeFd, "ln\n", 3); }) : nullptr);
            errno = kCallerErrno;
            char *got = NLIBCProcFgets(line, sizeof line, pipe.Reader());
            int after = errno;
            interrupter.join();
            EXPECT_EQ(c.succeeds ? line : nullptr, got) << "fgets";
            EXPECT_EQ(kCallerErrno, after);
            EXPECT_EQ(c.interrupts, gInterrupts.exchange(0));
        }
        {
            // A full pipe blocks the writer until the reader drains it.
            Pipe pipe;
            fcntl(pipe.writeFd, F_SETFL, O_NONBLOCK);
            char block[4096] = {};
            while (write(pipe.writeFd, block, sizeof block) > 0) {
            }
            fcntl(pipe.writeFd, F_SETFL, 0);
            std::thread interrupter = Interrupter(
                c.interrupts, c.succeeds ? std::function<void()>([&] { (void)!read(pipe.readFd, block, sizeof block); })
                                         : nullptr);
            errno = kCallerErrno;
            ssize_t n = NLIBCProcWrite(pipe.writeFd, "y", 1);
            int after = errno;
            interrupter.join();
            EXPECT_EQ(c.succeeds ? 1 : -1, n) << "write";
            EXPECT_EQ(kCallerErrno, after);
            EXPECT_EQ(c.interrupts, gInterrupts.exchange(0));
        }
    }
}

using ProcPidFileRead = vexa_test::ScratchDirTest;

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
        fs::remove(file);
        if (c.content) vexa_test::WriteAll(file, c.content);
        NLIBCErrorSet(0x1111, "sentinel", 7);
        EXPECT_EQ(c.result, NLIBCProcPidFileRead(file.c_str()));
        EXPECT_EQ(0x1111, NLIBCErrorCodeGet()) << "nothing recorded";
    }
    EXPECT_EQ(-1, NLIBCProcPidFileRead(nullptr));
    EXPECT_EQ(0x1111, NLIBCErrorCodeGet());
}

TEST(ProcAlive, TellsWhetherTheProcessExists) {
    EXPECT_EQ(1, NLIBCProcAlive(getpid()));
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    proc_test::WaitStatus(child);
    EXPECT_EQ(0, NLIBCProcAlive(child)) << "a reaped child is gone";
}
