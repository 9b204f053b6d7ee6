// Child processes against the unit's own processes and system log.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include <vexa/proc.h>

#include "child_run.h"
#include "unit_syslog.h"

TEST(ProcAliveInUnit, ProcessOfAnotherUserIsAlive) {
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

TEST(ProcForkInUnit, RefusedForksAreLogged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to lift the process limit";
    const struct {
        const char *name;
        int allowed;  // processes the test user may start beyond the one it has
        std::function<bool()> fails;
        const char *szFile;
        const char *szText;
    } cases[] = {
        {"plain fork", 0, [] { return NLIBCProcFork() == -1; },
         "proc_fork_close_io.cpp", "fork error, errno=Resource temporarily unavailable"},
        {"second fork of a detaching fork, from the middle process", 1,
         [] {
             pid_t pid = NLIBCProcForkEx(NLIBC_FORK_DETACH);
             if (pid == 0) _exit(0);
             return pid == -1;
         },
         "proc_fork.cpp", "Failed to fork(). errno=[11/Resource temporarily unavailable]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = proc_test::InChild([&]() -> std::string {
            std::string limited = proc_test::LimitProcessesAsOwnUser(c.allowed);
            if (!limited.empty()) return limited;
            CHILD_CHECK(c.fails());
            return "";
        });
        if (text == "skip") GTEST_SKIP() << "this unit does not enforce the process limit";
        EXPECT_EQ("", text);
        EXPECT_TRUE(unit_syslog::HasLine(
            "user.err", [&](const std::string &logged) { return proc_test::IsSourceLine(logged, c.szFile, c.szText); }))
            << vexa_test::ReadAll(unit_syslog::kMessages);
    }
}
