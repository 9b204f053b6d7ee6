// The hook walk over tables of the test's own: which entries run, what a failure does to the walk,
// how an action's child ends and what is logged.
#include <gtest/gtest.h>

#include "../lib/child_run.h"
#include "../lib/syslog_capture.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "updater.h"

namespace {

using proc_test::InChild;
using proc_test::LimitProcessesAsOwnUser;
using Lines = std::vector<std::string>;

int Succeeds() { return 0; }
int Returns3() { return 3; }
int Returns256() { return 256; }  // the parent sees the low 8 bits of an exit status
// The action's process dies by SIGKILL before returning. The table expects the walk to report 128
// + SIGKILL, which is 137.
int KilledBySignal() { return kill(getpid(), SIGKILL); }

// The tests treat type 1 as the soft type: a failure of such an entry is logged and the walk goes
// on.
constexpr int32_t kSoft = 1;
// Each table ends with an entry whose action is null, and the walk stops there. The cases append
// this entry to their own tables.
constexpr UpdtHookEntry kEnd = {0, nullptr, 0};

// The texts of the walk's own lines, "updater_hook.cpp:LINE " taken off, all at the error priority;
// the capture is emptied.
Lines TakeHookLines() {
    const std::string head = "updater_hook.cpp:";
    Lines texts;
    for (const auto &line : vexa_test::gLogLines) {
        // rfind with position 0 acts as a starts-with test. Lines from other sources are ignored,
        // and the whole capture is still cleared afterwards.
        if (0 != line.text.rfind(head, 0)) continue;
        EXPECT_EQ(LOG_ERR, line.priority) << line.text;
        // Dropping everything up to the first space removes "updater_hook.cpp:LINE", so expected
        // texts do not depend on line numbers.
        texts.push_back(line.text.substr(line.text.find(' ') + 1));
    }
    vexa_test::gLogLines.clear();
    return texts;
}

// Joining the lines into one string means a mismatch shows as a single readable difference.
std::string Join(const Lines &lines) {
    std::string text;
    for (const auto &line : lines) text += line + "\n";
    return text;
}

// From these cases: an entry runs when its version is 0 or, compared unsigned, not below the
// build. For example, 7000 runs on builds 6000 and 7000 but not on 7001. Version 0 runs without
// the "execute" line. In the post table (pre = 0) a hard failure is logged and the walk still
// returns 0.
TEST(HookWalk, EntriesRunSkipAndStopAsTheirVersionAndTypeSay) {
    const struct {
        const char *name;
        std::vector<UpdtHookEntry> table;  // the end entry is added
        int pre;
        int build;
        int result;
        Lines lines;
    } cases[] = {
        {"an entry for 7000 is skipped on build 7001", {{7000, Returns3, UPDT_HOOK_TYPE_HARD}}, 1, 7001, 0, {}},
        {"an entry for 7000 runs on build 7000", {{7000, Succeeds, UPDT_HOOK_TYPE_HARD}}, 1, 7000, 0,
         {"execute hook action for version: 7000"}},
        {"an entry for every build runs without a line", {{0, Succeeds, kSoft}}, 1, 9000, 0, {}},
        {"a failing hard entry stops the pre table with its status",
         {{7000, Returns3, UPDT_HOOK_TYPE_HARD}, {7000, Succeeds, UPDT_HOOK_TYPE_HARD}}, 1, 6000, 3,
         {"execute hook action for version: 7000", "failed to execute action: 7000",
          "upgrade flow is interruptted by hard type pre-hook, err=3"}},
        {"a failing soft entry is logged and the walk goes on",
         {{0, Returns3, kSoft}, {7002, Succeeds, UPDT_HOOK_TYPE_HARD}}, 1, 7000, 0,
         {"failed to execute action: 0", "execute hook action for version: 7002"}},
        {"the post table logs every failure and goes on",
         {{7000, Returns3, UPDT_HOOK_TYPE_HARD}, {0, Returns3, kSoft}, {7001, Succeeds, UPDT_HOOK_TYPE_HARD}}, 0,
         7000, 0,
         {"execute hook action for version: 7000", "failed to execute action: 7000",
          "post-hook of version 7000 failed, err=3", "failed to execute action: 0",
          "post-hook of version 0 failed, err=3", "execute hook action for version: 7001"}},
        {"an action returning 256 succeeds", {{0, Returns256, UPDT_HOOK_TYPE_HARD}}, 1, 7000, 0, {}},
        {"an action whose child a signal ends fails", {{0, KilledBySignal, UPDT_HOOK_TYPE_HARD}}, 1, 7000,
         128 + SIGKILL, {"failed to execute action: 0", "upgrade flow is interruptted by hard type pre-hook, err=137"}},
        {"versions compare unsigned: -1 is above every build", {{-1, Returns3, UPDT_HOOK_TYPE_HARD}}, 1, 8000, 3,
         {"execute hook action for version: -1", "failed to execute action: -1",
          "upgrade flow is interruptted by hard type pre-hook, err=3"}},
        {"builds compare unsigned: build -1 is above every version", {{7000, Returns3, UPDT_HOOK_TYPE_HARD}}, 1, -1,
         0, {}},
        {"an empty table", {}, 1, 7000, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The case's table is copied so the end entry can be appended without touching the case
        // itself.
        std::vector<UpdtHookEntry> table = c.table;
        table.push_back(kEnd);
        // The capture is cleared before each walk, so only this walk's lines are compared.
        vexa_test::gLogLines.clear();
        EXPECT_EQ(c.result, UPDTWalkHookTable(table.data(), c.pre, c.build));
        EXPECT_EQ(Join(c.lines), Join(TakeHookLines()));
    }
}

// The program's pre table holds a single hard no-op entry for every build. The post table holds
// only the end entry.
TEST(HookWalk, TheProgramsTables) {
    EXPECT_EQ(0, gPreHookTable[0].version);
    EXPECT_EQ(&UPDTNoopHookAction, gPreHookTable[0].action);
    EXPECT_EQ(UPDT_HOOK_TYPE_HARD, gPreHookTable[0].type);
    EXPECT_EQ(nullptr, gPreHookTable[1].action);
    EXPECT_EQ(nullptr, gPostHookTable[0].action);
}

TEST(HookWalk, NoEntryIsABadParameter) {
    vexa_test::gLogLines.clear();
    EXPECT_EQ(-1, UPDTRunHook(nullptr, 7000));
    EXPECT_EQ("bad parameter\n", Join(TakeHookLines()));
}

TEST(HookAction, TheChildIsReapedAndLeavesTheParentsStreamsAlone) {
    // Runs in a child process: the action forks, and its effects on process state must not reach
    // the test process.
    std::string text = InChild([]() -> std::string {
        // Unwritten output of the parent, which a child that ran the exit handlers would write too.
        char path[] = "/tmp/vexa_hook.XXXXXX";
        int fd = mkstemp(path);
        CHILD_CHECK(fd >= 0);
        FILE *fp = fdopen(fd, "w");
        CHILD_CHECK(fp != nullptr);
        // "once" stays in the FILE buffer, unflushed. If the action's child flushed the inherited
        // buffer on exit, the file would read "onceonce".
        CHILD_CHECK(std::fputs("once", fp) >= 0);

        const UpdtHookEntry entry = {0, Returns3, UPDT_HOOK_TYPE_HARD};
        int status = UPDTRunHookAction(&entry);
        // With the action's child already reaped, there is none left to wait for, so waitpid fails
        // with ECHILD.
        int waited = waitpid(-1, nullptr, WNOHANG);
        // errno is saved at once, because fclose and ReadAll may change it.
        int err = errno;
        // fclose flushes "once" now, so the file should hold it exactly once.
        std::fclose(fp);
        std::string content = vexa_test::ReadAll(path);
        unlink(path);
        CHILD_CHECK(status == 3);
        CHILD_CHECK(waited == -1 && err == ECHILD);
        CHILD_CHECK(content == "once");
        return "";
    });
    EXPECT_EQ("", text);
}

TEST(HookAction, AWaitThatFailsIsAFailure) {
    std::string text = InChild([]() -> std::string {
        // With SIGCHLD ignored the kernel reaps the child itself, and the wait finds none.
        std::signal(SIGCHLD, SIG_IGN);
        vexa_test::gLogLines.clear();
        const UpdtHookEntry table[] = {{0, Succeeds, UPDT_HOOK_TYPE_HARD}, kEnd};
        // The action itself succeeds. The walk still returns -1 because the wait for its child
        // fails, and the hard pre entry then stops the walk.
        CHILD_CHECK(UPDTWalkHookTable(table, 1, 7000) == -1);
        CHILD_CHECK(Join(TakeHookLines()) ==
                    "failed to execute action: 0\nupgrade flow is interruptted by hard type pre-hook, err=-1\n");
        return "";
    });
    EXPECT_EQ("", text);
}

TEST(HookAction, AFailedForkIsAFailure) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users and lift limits";
    std::string text = InChild([]() -> std::string {
        // Sets a process limit of 0 for the test's own user so that fork fails. A non-empty return
        // reports trouble, and "skip" means the limit is not enforced.
        std::string limited = LimitProcessesAsOwnUser(0);
        if (!limited.empty()) return limited;
        vexa_test::gLogLines.clear();
        const UpdtHookEntry table[] = {{0, Succeeds, UPDT_HOOK_TYPE_HARD}, kEnd};
        CHILD_CHECK(UPDTWalkHookTable(table, 1, 7000) == -1);
        // The fork failure is logged first, then the action's failure, then the stop of the pre
        // table with err=-1.
        CHILD_CHECK(Join(TakeHookLines()) == "fork failed\nfailed to execute action: 0\n"
                                             "upgrade flow is interruptted by hard type pre-hook, err=-1\n");
        return "";
    });
    if (text == "skip") GTEST_SKIP() << "this machine does not enforce the process limit";
    EXPECT_EQ("", text);
}

}  // namespace
