// Test helpers for the child-process, lock-table and credential families: checks that run in a
// forked child (so that ids, limits, directories and signal actions of the test stay as they
// are), and a look at the descriptors a process holds.
#pragma once

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "test_files.h"

namespace proc_test {

namespace fs = std::filesystem;

// A failed check inside a child: the text says what failed where.
#define CHILD_CHECK(cond)                                                                            \
    do {                                                                                             \
        if (!(cond)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond;       \
    } while (0)

// Whether a log text is "FILE:LINE TEXT" with some line number, the library's own prefix.
inline bool IsSourceLine(const std::string &logged, const std::string &file, const std::string &text) {
    const std::string head = file + ":";
    if (logged.rfind(head, 0) != 0) return false;
    const size_t digits = logged.find_first_not_of("0123456789", head.size());
    return digits != head.size() && digits != std::string::npos && logged.compare(digits, std::string::npos, " " + text) == 0;
}

using vexa_test::WaitStatus;

// Text that describes a wait status, for messages.
inline std::string DescribeStatus(int status) {
    if (status == -1) return "no wait status";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Runs check in a forked child and returns its text: "" when every check held. A child that did
// not end well adds how it ended, so a crash is never taken for a pass. A check may take its time:
// no limit but the test's own, or `limitMs` when a hang is what the check looks for. The limit
// holds even when a grandchild stuck before its exec keeps the channel open after the child ended.
inline std::string InChild(const std::function<std::string()> &check, int limitMs = -1) {
    vexa_test::Child child([&](const vexa_test::Child::Link &link) {
        const std::string text = check();
        if (!text.empty()) link.Say(text);
        return 0;
    });
    std::string text = child.All(limitMs);
    if (!text.empty()) text.pop_back();  // the line end Say added
    // Ended or not, the child is ours until it is waited for: the kill cannot reach another process.
    if (limitMs >= 0) child.Kill();
    const int status = child.EndStatus();
    if (limitMs >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        text += " (the checking child did not end within " + std::to_string(limitMs / 1000) + " s)";
    } else if (status != 0) {
        text += " (the checking child ended with " + DescribeStatus(status) + ")";
    }
    return text;
}

// Where a descriptor of this process leads ("" when it is not open).
inline std::string FdTarget(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// The descriptors this process holds, the listing's own not counted.
inline int CountOpenFds() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(dir)) ++count;
    }
    closedir(dir);
    return count;
}

// The unprivileged user the switching tests become.
inline const passwd *Nobody() { return getpwnam("nobody"); }

// Drops for good to a user id of its own and allows it `extra` more processes than it has: root
// is exempt from the process limit, and a user's count spans the whole machine, so a shared user
// such as nobody would count other tests' processes, which other namespaces hide from /proc.
// "skip" when this machine lets a process past its limit anyway.
inline std::string LimitProcessesAsOwnUser(int extra) {
    uint32_t pick = 0;
    CHILD_CHECK(getrandom(&pick, sizeof pick, 0) == static_cast<ssize_t>(sizeof pick));
    // Far above any id a system hands out; the draw keeps parallel runs apart.
    const uid_t uid = 0x70000000u + (pick & 0x0fffffffu);
    CHILD_CHECK(getpwuid(uid) == nullptr);
    CHILD_CHECK(setgroups(0, nullptr) == 0);
    CHILD_CHECK(setresgid(uid, uid, uid) == 0);
    CHILD_CHECK(setresuid(uid, uid, uid) == 0);
    // This process is the id's only one.
    rlimit limit{1, static_cast<rlim_t>(1 + extra)};
    CHILD_CHECK(setrlimit(RLIMIT_NPROC, &limit) == 0);
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) {
        WaitStatus(pid);
        return "skip";
    }
    limit.rlim_cur = limit.rlim_max;
    CHILD_CHECK(setrlimit(RLIMIT_NPROC, &limit) == 0);
    return "";
}

// A user id that the password database does not know.
constexpr uid_t kUnknownUid = 54321;

// A scratch directory that children running as another user can enter and read.
class OpenScratchDirTest : public vexa_test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    }
};

// Scripts that a test hands to nobody or to an unknown owner; the switch needs root.
class OwnedScriptTest : public OpenScratchDirTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
        OpenScratchDirTest::SetUp();
        const passwd *nobody = Nobody();
        ASSERT_NE(nullptr, nobody);
        nobodyUid_ = nobody->pw_uid;
        nobodyGid_ = nobody->pw_gid;
        ASSERT_EQ(nullptr, getpwuid(kUnknownUid));
    }
    fs::path Script(const char *szName, const std::string &text) {
        const fs::path script = dir_ / szName;
        vexa_test::WriteAll(script, text);
        EXPECT_EQ(0, chmod(script.c_str(), 0755));
        return script;
    }
    uid_t nobodyUid_ = 0;
    gid_t nobodyGid_ = 0;
};

}  // namespace proc_test
