// Child processes against the unit's system log.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <vexa/proc.h>

#include "child_run.h"
#include "emulator.h"
#include "unit_syslog.h"

// Each case caps processes for the test's own user inside a child, so the next fork fails with
// errno EAGAIN. It then looks for the library's error line, under user.err, naming the source file
// that logged it.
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
             // Returns 0 in the detached process, which leaves at once. With one extra process
             // allowed, the middle process cannot fork again, and the caller must then see -1.
             pid_t pid = NLIBCProcForkEx(NLIBC_FORK_DETACH);
             if (pid == 0) _exit(0);
             return pid == -1;
         },
         "proc_fork.cpp", "Failed to fork(). errno=[11/Resource temporarily unavailable]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The detaching fork's case comes last, so that the skip leaves no other case out.
        if (c.allowed > 0) VEXA_SKIP_UNDER_EMULATOR(VEXA_NPROC_REASON);
        std::string text = proc_test::InChild([&]() -> std::string {
            std::string limited = proc_test::LimitProcessesAsOwnUser(c.allowed);
            if (!limited.empty()) return limited;
            CHILD_CHECK(c.fails());
            return "";
        });
        // LimitProcessesAsOwnUser answers "skip" when the unit does not enforce the cap; any other
        // non-empty text is a failure message.
        if (text == "skip") GTEST_SKIP() << "this unit does not enforce the process limit";
        EXPECT_EQ("", text);
        EXPECT_TRUE(unit_syslog::HasLine(
            "user.err", [&](const std::string &logged) { return proc_test::IsSourceLine(logged, c.szFile, c.szText); }))
            << vexa_test::ReadAll(unit_syslog::kMessages);
    }
}
