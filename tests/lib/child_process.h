// A function run in a forked child of the test, with a line channel each way: for process-wide
// caches that only a fresh process shows, for locks that two processes contend for, and for checks
// that must leave the test process itself as it was (child_run.h).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa_test {

// The raw wait status of a child once it has ended; -1 when there is no such child to wait for.
inline int WaitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return status;
}

class Child {
public:
    // The child's side: lines to the parent, and waiting for the parent's word.
    class Link {
    public:
        void Say(const std::string &line) const {
            const std::string text = line + "\n";
            for (size_t done = 0; done < text.size();) {
                ssize_t n = write(up_, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) _exit(3);
                done += static_cast<size_t>(n);
            }
        }
        void Await() const {
            char c;
            if (read(down_, &c, 1) != 1) _exit(4);
        }

    private:
        friend class Child;
        int up_ = -1;
        int down_ = -1;
    };

    // Forks; the child runs fn(link) and exits with its result (0 to 255).
    template <typename F>
    explicit Child(F fn) {
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) std::abort();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            Link link;
            link.up_ = up[1];
            link.down_ = down[0];
            _exit(fn(link) & 0xFF);
        }
        close(up[1]);
        close(down[0]);
        up_ = up[0];
        down_ = down[1];
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        close(up_);
        close(down_);
    }

    // The child's next line; false when none came within timeoutMs (-1: no limit), or the child
    // ended. A signal to the test process does not cut the line short.
    bool Line(std::string &line, int timeoutMs) {
        line.clear();
        for (;;) {
            pollfd pfd = {up_, POLLIN, 0};
            const int ready = poll(&pfd, 1, timeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char c;
            const ssize_t n = read(up_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1) return false;
            if (c == '\n') return true;
            line += c;
        }
    }
    // Everything the child says until it ends, one line after another; each line has timeoutMs.
    std::string All(int timeoutMs = 60000) {
        std::string all, line;
        while (Line(line, timeoutMs)) all += line + "\n";
        return all;
    }
    void Tell() const {
        if (write(down_, "g", 1) != 1) ADD_FAILURE() << "the child is gone";
    }
    void Kill() const { kill(pid_, SIGKILL); }
    // The raw wait status once the child has ended (-1 when it cannot be had).
    int EndStatus() {
        const int status = WaitStatus(pid_);
        pid_ = -1;
        return status;
    }
    // The exit code, or 128 + the signal that ended the child.
    int Wait() {
        const int status = EndStatus();
        if (status == -1) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int up_ = -1;
    int down_ = -1;
};

// The text fn() gives in a fresh process: for the readers that remember their first answer.
template <typename F>
std::string InFreshProcess(F fn) {
    Child child([&](const Child::Link &link) {
        link.Say(fn());
        return 0;
    });
    std::string answer = child.All();
    EXPECT_EQ(0, child.Wait());
    if (answer.ends_with('\n')) answer.pop_back();
    return answer;
}

}  // namespace vexa_test
