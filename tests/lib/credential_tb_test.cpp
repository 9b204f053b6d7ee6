// The credential routines' failures in the unit's system log: the authorisation facility at the
// error priority.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <vexa/credential.h>

#include "child_run.h"
#include "unit_syslog.h"

TEST(CredentialsLog, FailuresReachTheSystemLogAsAuthErrors) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    const struct {
        const char *name;
        std::function<int()> call;
        std::string text;
    } cases[] = {
        {"missing user", [] { return CredentialsByNameApply("vexa-no-such-user", true); },
         "ERROR: getpwnam(vexa-no-such-user) [Name not found]"},
        {"missing executable", [] { return CredentialsByExecutableApply("/nonexistent/program", true); },
         "ERROR: stat(/nonexistent/program) [No such file or directory]"},
        {"root not regained after a full switch",
         [] { return CredentialsByNameApply("nobody", false) == 1 ? ResetCredentialsByName("root", true) : -1; },
         "ERROR: You shall not pass by ResetCredentialsByName!"},
    };
    // Each call fails inside a forked child, so the third case's switch to nobody never reaches
    // the test process; the child must see 0 from the call, and the line must then be in the
    // unit's message file as auth.err.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", proc_test::InChild([&]() -> std::string {
                      CHILD_CHECK(c.call() == 0);
                      return "";
                  }));
        // On failure the whole message file is printed, to show what was logged instead.
        EXPECT_TRUE(unit_syslog::HasLine("auth.err", c.text))
            << c.text << "\n" << vexa_test::ReadAll(unit_syslog::kMessages);
    }
}
