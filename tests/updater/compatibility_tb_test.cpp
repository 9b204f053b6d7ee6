// The compatibility rules as a table of installed and patch records, package markers and results;
// run inside a testbed unit, since they write /tmp/update.message and the update log.
#include <gtest/gtest.h>

#include "../lib/test_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "updater.h"

namespace fs = std::filesystem;

namespace {

using vexa_test::ReadAll;

// Keeps the text after the first tab of each log line, so "<stamp>\tUpgrade from ..." becomes
// "Upgrade from ...\n". A line with no tab is kept whole, because npos + 1 wraps to 0.
std::string UpdateLogTexts() {
    std::istringstream log(ReadAll(UPDT_UPDATE_LOG));
    std::string line, texts;
    while (std::getline(log, line)) texts += line.substr(line.find('\t') + 1) + "\n";
    return texts;
}

// The installed record packs major and minor as major * 100 + minor % 100, so System(4, 3, ...)
// gives 403 and System(5, 2, ...) gives 502. buildphase is fixed at 3, and the last table case
// expects that 3 in "6.0.3.8000" when productversion is empty.
UpdtSysVersion System(int major, int minor, int build, const char *productversion = "6.0") {
    UpdtSysVersion sys = {};
    sys.major = major;
    sys.minor = minor;
    sys.version = major * 100 + minor % 100;
    sys.build = build;
    sys.buildphase = 3;
    snprintf(sys.productversion, sizeof(sys.productversion), "%s", productversion);
    return sys;
}

// The patch record has minor 0, so its version is major * 100. Its productversion is always "6.1",
// which is why every expected log line ends "to version 6.1.<build>".
UpdtPatchVersion Patch(int major, int build) {
    UpdtPatchVersion patch = {};
    patch.major = major;
    patch.version = major * 100;
    patch.build = build;
    snprintf(patch.productversion, sizeof(patch.productversion), "%s", "6.1");
    return patch;
}

// A package marker: a regular file, a directory, a dangling link or a link to a regular file.
enum class Marker { File, Directory, Dangling, LinkToFile };

// Creates /var/packages/<id>/enabled in the requested form. Callers wipe /var/packages first, so
// markers from an earlier case do not carry over.
void MakeMarker(const char *id, Marker kind) {
    fs::path dir = fs::path("/var/packages") / id;
    fs::create_directories(dir);
    fs::path marker = dir / "enabled";
    switch (kind) {
    case Marker::File: std::ofstream(marker) << ""; break;
    case Marker::Directory: fs::create_directory(marker); break;
    case Marker::Dangling: fs::create_symlink("/nowhere", marker); break;
    case Marker::LinkToFile:
        std::ofstream("/var/packages/target") << "";
        fs::create_symlink("/var/packages/target", marker);
        break;
    }
}

// The message file is a single line, extramsg="<text>", with the text put in as given and nothing
// escaped.
std::string Message(const std::string &text) { return "extramsg=\"" + text + "\"\n"; }

const std::string kHeader =
    "<span style=\"color:red\">The following installed packages are not supported in OXM 6.0. You must "
    "uninstall/disable the packages below before upgrading to OXM 6.0.</span><br><br>";

// netInstall and onDisk go straight in as the third and fourth arguments of
// UPDTCheckVersionCompatible. result and error are the expected return value and out-code. An
// empty message means the message file must not exist at all.
struct Case {
    const char *what;
    UpdtSysVersion sys;
    UpdtPatchVersion patch;
    int netInstall, onDisk;
    std::vector<std::pair<const char *, Marker>> markers;
    int result, error;
    std::string message;  // the whole message file; empty: no file
    std::string log;      // the update log's texts
};

}  // namespace

TEST(CompatibilityRules, Table) {
    // The rows these cases use, written out: a wrong id, name or warning in the table shows here.
    const std::string row13 = "Disk Cache Accelerator";
    const std::string warning =
        "<br><br>Disk Cache Accelerator still holds data that has not been written to the volume. "
        "Disable it and wait until its cache is empty before you upgrade, or that data will be lost.";
    // Order matters in these rows. In the "intermediate rule" case the patch build 4000 is older
    // than the installed 5000, yet the result is code 20 with an upgrade-first message, so that
    // rule is checked before builds are compared. In "two packages" the markers are made
    // CloudMirror first, but the expected names follow the table's order.
    const Case cases[] = {
        {"installed major 1", System(1, 0, 8000), Patch(6, 8100), 0, 0, {}, -1, 13, "", ""},
        {"patch major 1", System(6, 0, 8000), Patch(1, 8100), 0, 0, {}, -1, 13, "", ""},
        {"build 5564, version 402", System(4, 2, 5564), Patch(6, 8100), 0, 0, {}, -1, 20,
         Message("Please upgrade to OXM 4.3 first."), ""},
        {"build 5564, version 403", System(4, 3, 5564), Patch(6, 8100), 0, 0, {}, -1, 20,
         Message("Please upgrade to OXM 5.0 first."), ""},
        {"build 5564, version 200", System(2, 0, 5564), Patch(6, 8100), 0, 0, {}, -1, 20,
         Message("Please upgrade to OXM 2.1 first."), ""},
        {"build 5564, version 500", System(5, 0, 5564), Patch(6, 8100), 0, 0, {}, -1, 20,
         Message("Please upgrade to OXM 5.2-5565 first."), ""},
        {"intermediate rule before the build order", System(5, 0, 5000), Patch(6, 4000), 0, 0, {}, -1, 20,
         Message("Please upgrade to OXM 5.2-5565 first."), ""},
        {"build 5565 without markers: the build order decides", System(5, 2, 5565), Patch(6, 8100), 0, 0, {},
         0, 0, "", "Upgrade from version 6.0.5565 to version 6.1.8100\n"},
        {"two packages in table order", System(5, 2, 7000), Patch(6, 8100), 0, 0,
         {{"CloudMirror", Marker::File}, {"MailRelay", Marker::LinkToFile}}, -1, 20,
         Message(kHeader + "Mail Relay<br>Cloud Mirror"), ""},
        {"only row 13: its warning follows", System(5, 2, 7277), Patch(6, 8100), 0, 0,
         {{"DiskCacheAccel", Marker::File}}, -1, 20, Message(kHeader + row13 + warning), ""},
        {"a directory or a dangling link is no marker", System(5, 2, 7000), Patch(6, 8100), 0, 0,
         {{"MediaIndexer", Marker::Directory}, {"WebDavGate", Marker::Dangling}}, 0,
         0, "", "Upgrade from version 6.0.7000 to version 6.1.8100\n"},
        {"build 7278 tests no package", System(6, 0, 7278), Patch(6, 8100), 0, 0,
         {{"MediaIndexer", Marker::File}}, 0, 0, "",
         "Upgrade from version 6.0.7278 to version 6.1.8100\n"},
        {"equal builds outside the installer", System(6, 0, 8100), Patch(6, 8100), 0, 0, {}, -1, 10, "", ""},
        {"equal builds in the installer", System(6, 0, 8100), Patch(6, 8100), 1, 0, {}, 0, 0, "",
         "Upgrade from version 6.0.8100 to version 6.1.8100\n"},
        {"equal builds on the disk", System(6, 0, 8100), Patch(6, 8100), 1, 1, {}, 0, 0, "",
         "Upgrade from version 6.0.8100 to version 6.1.8100\n"},
        {"older patch in the installer", System(6, 0, 8100), Patch(6, 8000), 1, 1, {}, -1, 10, "", ""},
        {"installer skips the intermediate rule", System(2, 0, 3000), Patch(6, 8100), 1, 0, {}, 0, 0, "",
         "Upgrade from version 6.0.3000 to version 6.1.8100\n"},
        {"no product version: four numbers", System(6, 0, 8000, ""), Patch(6, 8100), 0, 0, {}, 0, 0, "",
         "Upgrade from version 6.0.3.8000 to version 6.1.8100\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no package markers, no message file and no update log, so nothing
        // a previous case wrote can satisfy the checks.
        fs::remove_all("/var/packages");
        fs::create_directory("/var/packages");
        fs::remove(UPDT_MESSAGE_FILE);
        fs::remove(UPDT_UPDATE_LOG);
        for (const auto &[id, kind] : c.markers) MakeMarker(id, kind);

        // error starts at 0, so a case expecting 0 also proves the call set no code.
        int error = 0;
        EXPECT_EQ(c.result, UPDTCheckVersionCompatible(&c.sys, &c.patch, c.netInstall, c.onDisk, &error));
        EXPECT_EQ(c.error, error);
        if (c.message.empty()) {
            EXPECT_FALSE(fs::exists(UPDT_MESSAGE_FILE));
        } else {
            EXPECT_EQ(c.message, ReadAll(UPDT_MESSAGE_FILE));
        }
        // Failing cases expect an empty log: only an accepted upgrade writes its "Upgrade from ...
        // to ..." line.
        EXPECT_EQ(c.log, UpdateLogTexts());
    }
}

// With every table row enabled, the names are joined with <br> in table order. Row 13's warning
// (index 12) comes once, after the last name.
TEST(CompatibilityRules, EveryEnabledPackageInTableOrder) {
    fs::remove(UPDT_MESSAGE_FILE);
    std::string names;
    for (const auto &row : gBlockingPackageTable) {
        MakeMarker(row.id, Marker::File);
        names += (names.empty() ? "" : "<br>") + std::string(row.name);
    }
    UpdtSysVersion sys = System(5, 2, 7000);
    UpdtPatchVersion patch = Patch(6, 8100);
    int error = 0;
    EXPECT_EQ(-1, UPDTCheckVersionCompatible(&sys, &patch, 0, 0, &error));
    EXPECT_EQ(20, error);
    std::string expected = kHeader + names + gBlockingPackageTable[12].warning;
    // The whole expected message must stay under 1024 bytes. If the table outgrows that, the test
    // stops here instead of comparing.
    ASSERT_LT(expected.size(), 1024u);
    EXPECT_EQ(Message(expected), ReadAll(UPDT_MESSAGE_FILE));
}

TEST(CompatibilityRules, NullArgumentsSetNoCode) {
    UpdtSysVersion sys = System(6, 0, 8000);
    UpdtPatchVersion patch = Patch(6, 8100);
    // 77 is a seed value: if it survives both calls, neither null argument wrote an error code.
    int error = 77;
    EXPECT_EQ(-1, UPDTCheckVersionCompatible(nullptr, &patch, 0, 0, &error));
    EXPECT_EQ(-1, UPDTCheckVersionCompatible(&sys, nullptr, 0, 0, &error));
    EXPECT_EQ(77, error);
}

TEST(CompareVersion, Cases) {
    const struct {
        const char *a, *b;
        int result;
    } cases[] = {
        {"1.2.0", "1.2", 1},     {"1.2", "1.2.0", -1},     {"1.2.", "1.2", 0},   {"6.0.beta", "6.0.rc", -1},
        {"6.0.beta", "6.0.1", -1}, {"6.0", "6.0", 0},      {"", "1", -1},        {"1", "", 1},
        {nullptr, "1", 0},       {"6.0.alpha", "6.0.beta", -1}, {"10.1", "9.9", 1},
    };
    // These cases pin down the comparison rules. A trailing ".0" makes a version greater, while a
    // trailing dot changes nothing. A word part ranks below a number, and alpha < beta < rc. Parts
    // compare as numbers, so 10.1 beats 9.9. A null first argument gives 0.
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, UPDTCompareVersion(c.a, c.b)) << (c.a ? c.a : "NULL") << " vs " << c.b;
    }
}
