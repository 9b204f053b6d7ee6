// The schema of a service's default file: what passes, the line of the first failing row, and the
// files that cannot be read or are no JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <vexa/error.h>
#include <vexa/servicecfg.h>

#include "error_sentinel.h"
#include "logged_texts.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using vexa_test::TakeLoggedTexts;
using vexa_test::WriteAll;

// What a file needs at the least.
const std::string kMinimal = R"("auto_start":"yes","init_job_map":{"upstart":["job"]})";

// Builds one expected logged line: priority 3 (LOG_ERR), the source file with N where a line
// number would stand, the text, then a newline. Every failing case is checked against an exact
// concatenation of these, so any extra, missing or reordered line fails the test.
std::string Row(const std::string &line) { return "3 servicecfg_validate.cpp:N " + line + "\n"; }

class ValidateTest : public vexa_test::ScratchDirTest {
protected:
    void SetUp() override {
        // If the base setup fails, ASSERT_NO_FATAL_FAILURE returns from SetUp at once, so no case
        // runs without its scratch directory.
        ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
        // Discards whatever was logged before the test, so each comparison sees only the lines the
        // call under test produced.
        TakeLoggedTexts();
    }
};

}  // namespace

TEST_F(ValidateTest, FirstFailingRowIsReportedThenTheFile) {
    const struct {
        const char *name;
        std::string content;
        // For a failing case this is the text of the first row that fails, and "%s" in it stands
        // for the file's own path.
        std::string rowLine;  // empty: the file passes
    } cases[] = {
        {"minimal", "{" + kMinimal + "}", ""},
        {"every optional member present",
         R"({"service_name":"s","ip_sensitive":"yes","auto_start":"no","required_resource":{"volume":["v"],)"
         R"("share":["s"],"custom":["c"]},"init_job_map":{"upstart":["u"],"sysv":["s"]},)"
         R"("required_vexaservice":["a"],"conflict_vexaservice":["b"],"firewall_section_map":["f"],)"
         R"("request_service":["r"],"set_stop_on_bootup":"x","is_package":"yes","custom":["oxm-upgrade"]})",
         ""},
        {"array elements are not examined", R"({"auto_start":"yes","init_job_map":{"upstart":[1,null,{}]}})", ""},
        {"no auto_start", R"({"init_job_map":{"upstart":["job"]}})", "required key [auto_start] not exist"},
        {"no init_job_map (row 12 before row 13)", R"({"auto_start":"yes"})", "required key [init_job_map] not exist"},
        {"init_job_map without upstart", R"({"auto_start":"yes","init_job_map":{}})",
         "required key [upstart] not exist"},
        {"empty upstart", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", "[upstart] json array is empty"},
        {"empty optional array", "{" + kMinimal + R"(,"required_resource":{"volume":[]}})",
         "[volume] json array is empty"},
        {"required_resource a string", "{" + kMinimal + R"(,"required_resource":"none"})",
         "[required_resource] is not a json type object"},
        {"init_job_map an array", R"({"auto_start":"yes","init_job_map":[]})", "[init_job_map] json type is not correct"},
        {"auto_start a boolean", R"({"auto_start":true,"init_job_map":{"upstart":["job"]}})",
         "[auto_start] json type is not correct"},
        {"a flag as a number", "{" + kMinimal + R"(,"ip_sensitive":1})", "[ip_sensitive] json type is not correct"},
        {"a member holding null", "{" + kMinimal + R"(,"display_name":null})", "[display_name] json type is not correct"},
        {"a parent holding null", "{" + kMinimal + R"(,"required_resource":null})",
         "[required_resource] is not a json type object"},
        {"two faults: only the earlier row", R"({"service_name":1,"auto_start":true,"init_job_map":{"upstart":[]}})",
         "[service_name] json type is not correct"},
        {"top level an array: the file stands for the parent", "[1]", "[%s] is not a json type object"},
        {"top level a string", R"("text")", "[%s] is not a json type object"},
    };
    // Every case rewrites the same service.cfg, so one case's content never leaks into the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "service.cfg";
        WriteAll(file, c.content);
        // Sets a mark that ErrorRecordUntouched checks later, so a passing call is proven to leave
        // the error record alone rather than merely to return 0.
        vexa_test::MarkErrorRecord();
        // A passing file must give 0, leave the error record unchanged and log nothing at all.
        if (c.rowLine.empty()) {
            EXPECT_EQ(0, VEXAServiceCfgValidate(file.c_str()));
            EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
            EXPECT_EQ("", TakeLoggedTexts());
            continue;
        }
        std::string rowLine = c.rowLine;
        // When the top level is not an object, no key is the parent, so the validator names the
        // file instead: "[%s] is not a json type object" becomes "[<dir>/service.cfg] is not a
        // json type object". Only the first "%s" is replaced, which is enough because no expected
        // row holds two.
        if (const size_t at = rowLine.find("%s"); at != std::string::npos) rowLine.replace(at, 2, file.string());
        // Every schema fault gives -1 with NLIBC_ERR_BAD_FORMAT, whichever row failed.
        EXPECT_EQ(-1, VEXAServiceCfgValidate(file.c_str()));
        EXPECT_EQ(NLIBC_ERR_BAD_FORMAT, NLIBCErrorCodeGet());
        // Exactly two lines are expected: the first failing row, then the closing CheckFromat
        // line. The "two faults" case therefore shows that checking stops at the earlier row and
        // that a later fault adds no line.
        EXPECT_EQ(Row(rowLine) + Row("[" + file.string() + "] CheckFromat failed"), TakeLoggedTexts());
    }
}

TEST_F(ValidateTest, FilesThatCannotBeReadOrAreNoJson) {
    WriteAll(dir_ / "plain", "x");
    fs::create_directory(dir_ / "dir");
    const struct {
        const char *name;
        std::string path;
        // Cases with nullptr test paths that this loop never creates: a missing file, a path
        // through a regular file, and the directory made above.
        const char *content;  // nullptr: nothing written
        int code;
        // Only files that were opened but did not parse as JSON log a line, and that line comes
        // without the CheckFromat closing line. A missing file or a failed open sets its error
        // code silently.
        bool logged;          // the not-JSON line, without the closing line
    } cases[] = {
        {"missing", (dir_ / "missing.cfg").string(), nullptr, NLIBC_ERR_NO_FILE, false},
        {"a path through a regular file", (dir_ / "plain" / "x.cfg").string(), nullptr, NLIBC_ERR_SYSCALL, false},
        {"not JSON", (dir_ / "bad.cfg").string(), "{\"auto_start\":", NLIBC_ERR_BAD_FORMAT, true},
        {"empty", (dir_ / "empty.cfg").string(), "", NLIBC_ERR_BAD_FORMAT, true},
        {"null", (dir_ / "null.cfg").string(), "null", NLIBC_ERR_BAD_FORMAT, true},
        {"a directory", (dir_ / "dir").string(), nullptr, NLIBC_ERR_BAD_FORMAT, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (nullptr != c.content) WriteAll(c.path, c.content);
        EXPECT_EQ(-1, VEXAServiceCfgValidate(c.path.c_str()));
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
        EXPECT_EQ(c.logged ? Row("[" + c.path + "] is not a json format file.") : "", TakeLoggedTexts());
    }

    // A null path is refused before any file access, with its own code and one logged line.
    EXPECT_EQ(-1, VEXAServiceCfgValidate(nullptr));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    EXPECT_EQ(Row("Bad Parameters."), TakeLoggedTexts());
}
