// The version records of an installed system and of a patch; run inside a testbed unit, since the
// system record is read from fixed paths under a root and failures are logged.
#include <gtest/gtest.h>

#include "../lib/test_files.h"
#include "../lib/unit_syslog.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "updater.h"

namespace fs = std::filesystem;
using vexa_test::ReadAll;
using vexa_test::WriteAll;

namespace {

// The system record the reader must accept: with kSysInfo it yields version 602 (major times 100
// plus minor), build 8100 and product version 6.2.
const char *const kSysVersion =
    "majorversion=6\nminorversion=2\nbuildphase=3\nproductversion=\"6.2\"\nbuildnumber=8100\n";
// unique comes back without its quotes, as vexa_model_a.
const char *const kSysInfo = "unique=\"vexa_model_a\"\nos_name=\"OXM\"\n";
// Every key here is required by the patch reader; the image size 5000000000 exceeds 32 bits, so it
// must survive in a 64-bit field. The plain extractsize line comes before the longer keys that
// contain it, which With relies on.
const char *const kPatchVersion =
    "unique=\"vexa_model_a\"\nmajorversion=6\nminorversion=1\nbuildphase=0\nproductversion=6.1\n"
    "buildnumber=8200\nextractsize=300000\npackageextractsize=100\nindexdbextractsize=20\n"
    "vexahdpackimgextractsize=5000000000\n";

// A system root at /sysroot, with its two files.
void WriteSystem(const std::string &version, const std::string &info) {
    // create_directories returns normally when the directory already exists, so every case of a
    // table can call this again.
    fs::create_directories("/sysroot/etc.defaults");
    WriteAll("/sysroot/etc.defaults/VERSION", version);
    WriteAll("/sysroot/etc.defaults/vexainfo.conf", info);
}

void WritePatch(const std::string &version) {
    fs::create_directories("/patch");
    WriteAll("/patch/VERSION", version);
}

// kSysVersion or kPatchVersion with one line replaced (or removed, when `line` is empty).
std::string With(std::string text, const std::string &key, const std::string &line) {
    // find takes the first match of key plus '=', so the key must be present and must not first
    // occur inside a longer key. The replaced span runs through the line's newline:
    // With(kSysVersion, "buildnumber", "") drops buildnumber=8100 together with its newline.
    size_t at = text.find(key + "=");
    size_t end = text.find('\n', at);
    text.replace(at, end - at + 1, line.empty() ? "" : line + "\n");
    return text;
}

}  // namespace

TEST(SysVersion, ReadsTheWholeRecord) {
    WriteSystem(kSysVersion, kSysInfo);
    UpdtSysVersion sys = {};
    int error = 0;
    ASSERT_EQ(0, UPDTGetSysVersion("/sysroot", &sys, &error));
    EXPECT_EQ(6, sys.major);
    EXPECT_EQ(2, sys.minor);
    EXPECT_EQ(602, sys.version);
    EXPECT_EQ(8100, sys.build);
    EXPECT_EQ(3, sys.buildphase);
    EXPECT_STREQ("6.2", sys.productversion);
    EXPECT_STREQ("vexa_model_a", sys.unique);
    EXPECT_STREQ("OXM", sys.os_name);
}

TEST(SysVersion, Failures) {
    const struct {
        const char *what;
        std::string version, info;
        int error;
        const char *log;  // nullptr: none expected
    } cases[] = {
        {"no unique", kSysVersion, "os_name=\"OXM\"\n", 8, "fail to read company in /sysroot//etc.defaults/vexainfo.conf"},
        {"no major", With(kSysVersion, "majorversion", ""), kSysInfo, 6,
         "fail to read major version in /sysroot//etc.defaults/VERSION"},
        {"major one byte too long", With(kSysVersion, "majorversion", "majorversion=12345"), kSysInfo, 6,
         "fail to read major version in"},
        {"no minor", With(kSysVersion, "minorversion", ""), kSysInfo, 6, "fail to read minor version in"},
        {"no build phase", With(kSysVersion, "buildphase", ""), kSysInfo, 6, "fail to read buildphase in"},
        {"no build number", With(kSysVersion, "buildnumber", ""), kSysInfo, 6, "fail to read buildnumber in"},
        {"build number 0", With(kSysVersion, "buildnumber", "buildnumber=0"), kSysInfo, 6,
         "bad buildnumber or version of system in [/sysroot]: 0, 6, 2"},
        {"version 99", With(With(kSysVersion, "majorversion", "majorversion=0"), "minorversion", "minorversion=99"),
         kSysInfo, 6, "bad buildnumber or version of system in [/sysroot]: 8100, 0, 99"},
        {"no VERSION at all", "", kSysInfo, 6, "fail to read major version in"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Log lines are searched only after this mark, so a line left by an earlier case cannot
        // satisfy this one.
        const size_t mark = unit_syslog::Mark();
        WriteSystem(c.version, c.info);
        // WriteSystem leaves an empty VERSION file; removing it turns this case into a missing
        // file, which fails at the first field read, the major version.
        if (c.version.empty()) fs::remove("/sysroot/etc.defaults/VERSION");
        UpdtSysVersion sys = {};
        int error = 0;
        // Every failure returns -1, and the code in error tells them apart: 8 for a missing unique
        // in vexainfo.conf, 6 for anything wrong in VERSION, including a build of 0 and a version
        // of 99.
        EXPECT_EQ(-1, UPDTGetSysVersion("/sysroot", &sys, &error));
        EXPECT_EQ(c.error, error);
        if (c.log) {
            EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", c.log, mark));
        }
    }
}

TEST(SysVersion, LenientFields) {
    const struct {
        const char *what;
        std::string version, info;
        int version_number;
        const char *productversion, *os_name;
        const char *log = nullptr;  // a line this case must write, if any
    } cases[] = {
        {"no os_name", kSysVersion, "unique=a\n", 602, "6.2", "OXM"},
        {"empty os_name", kSysVersion, "unique=a\nos_name=\n", 602, "6.2", "OXM"},
        {"os_name of 9 characters", kSysVersion, "unique=a\nos_name=ABCDEFGHI\n", 602, "6.2", "OXM"},
        {"os_name of 8 characters", kSysVersion, "unique=a\nos_name=ABCDEFGH\n", 602, "6.2", "ABCDEFGH"},
        {"minor 105", With(With(kSysVersion, "majorversion", "majorversion=5"), "minorversion", "minorversion=105"),
         kSysInfo, 505, "6.2", "OXM"},
        {"minor -3 keeps its sign", With(kSysVersion, "minorversion", "minorversion=-3"), kSysInfo, 597, "6.2",
         "OXM"},
        {"no product version", With(kSysVersion, "productversion", ""), kSysInfo, 602, "", "OXM"},
        {"product version of 33 characters",
         With(kSysVersion, "productversion", "productversion=" + std::string(33, '9')), kSysInfo, 602, "", "OXM",
         "fail to read porduct version in /sysroot//etc.defaults/VERSION"},
    };
    // Every case here still returns 0: a bad os_name falls back to OXM, a bad product version to
    // an empty string, and only the over-long product version must also write a line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = unit_syslog::Mark();
        WriteSystem(c.version, c.info);
        UpdtSysVersion sys = {};
        int error = 0;
        EXPECT_EQ(0, UPDTGetSysVersion("/sysroot", &sys, &error));
        // Minor is not range-checked: major 6 with minor -3 gives 597. With major 5 and minor 105
        // the expected value is 505, not 605.
        EXPECT_EQ(c.version_number, sys.version);
        EXPECT_STREQ(c.productversion, sys.productversion);
        // os_name keeps at most eight characters: ABCDEFGH is kept, while ABCDEFGHI is replaced
        // whole by OXM rather than cut.
        EXPECT_STREQ(c.os_name, sys.os_name);
        if (c.log) {
            EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", c.log, mark));
        }
    }
}

// With the root "/" the reader must reach /etc.defaults directly, the same files that the joined
// path /sysroot//etc.defaults reaches under /sysroot.
TEST(SysVersion, TheRootSlashReadsTheSameFiles) {
    fs::create_directories("/etc.defaults");
    WriteAll("/etc.defaults/VERSION", kSysVersion);
    WriteAll("/etc.defaults/vexainfo.conf", kSysInfo);
    UpdtSysVersion sys = {};
    int error = 0;
    EXPECT_EQ(0, UPDTGetSysVersion("/", &sys, &error));
    EXPECT_EQ(8100, sys.build);
}

TEST(PatchVersion, ReadsTheWholeRecordWithItsSizes) {
    WritePatch(kPatchVersion);
    UpdtPatchVersion patch = {};
    int error = 0;
    ASSERT_EQ(0, UPDTGetPatchVersion("/patch", &patch, &error));
    EXPECT_STREQ("vexa_model_a", patch.unique);
    EXPECT_EQ(601, patch.version);
    EXPECT_EQ(8200, patch.build);
    EXPECT_EQ(300000, patch.extractsize);
    EXPECT_EQ(100, patch.packageextractsize);
    EXPECT_EQ(20, patch.indexdbextractsize);
    EXPECT_EQ(5000000000LL, patch.vexahdpackimgextractsize);
}

TEST(PatchVersion, Failures) {
    const struct {
        const char *what;
        std::string version;
        int error;
        const char *log;  // nullptr: no line of this reader
    } cases[] = {
        {"no unique", With(kPatchVersion, "unique", ""), 9, nullptr},
        {"no major", With(kPatchVersion, "majorversion", ""), 7, "Fail to read new major version"},
        {"no minor", With(kPatchVersion, "minorversion", ""), 7, "Fail to read new minor version"},
        {"no build phase", With(kPatchVersion, "buildphase", ""), 7, "Fail to read new build phase"},
        {"no build number", With(kPatchVersion, "buildnumber", ""), 7, "Fail to read new build number"},
        {"no extract size", With(kPatchVersion, "extractsize", ""), 7, "Fail to get patch size"},
        {"no package size", With(kPatchVersion, "packageextractsize", ""), 7, "Fail to get package size"},
        {"no index size", With(kPatchVersion, "indexdbextractsize", ""), 7, "Fail to get indexdb size"},
        {"no image size", With(kPatchVersion, "vexahdpackimgextractsize", ""), 7, "Fail to get vexahdpack size"},
        {"build number of 9 characters", With(kPatchVersion, "buildnumber", "buildnumber=123456789"), 7,
         "Fail to read new build number"},
        {"non-numeric build", With(kPatchVersion, "buildnumber", "buildnumber=abc"), 7,
         "bad buildnumber or version of patch in [/patch/VERSION]: abc, 6, 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = unit_syslog::Mark();
        WritePatch(c.version);
        UpdtPatchVersion patch = {};
        int error = 0;
        // As with the system record: 9 for a missing unique, 7 for every other missing or bad
        // field. A nine-character build number fails as if absent, while abc is read and then
        // rejected as a bad build, with its text in the line.
        EXPECT_EQ(-1, UPDTGetPatchVersion("/patch", &patch, &error));
        EXPECT_EQ(c.error, error);
        if (c.log) {
            EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", c.log, mark));
        }
    }
    // A missing unique fails without a line of its own.
    EXPECT_EQ(std::string::npos, ReadAll("/var/log/messages").find("unique"));
}

TEST(PatchVersion, TheFileItselfIsCheckedFirst) {
    const struct {
        const char *what;
        void (*make)();
    } cases[] = {
        {"empty", [] { WritePatch(""); }},
        {"a directory", [] { fs::create_directories("/patch/VERSION"); }},
        {"without the owner-read bit", [] { WritePatch(kPatchVersion); chmod("/patch/VERSION", 0044); }},
        {"missing", [] { fs::create_directories("/patch"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = unit_syslog::Mark();
        // This clears what the previous case made, such as VERSION as a directory, so each case
        // starts without /patch.
        fs::remove_all("/patch");
        c.make();
        UpdtPatchVersion patch = {};
        // A build of 42 set beforehand shows that the reader fails on the file before it writes
        // any field of the record.
        patch.build = 42;
        int error = 0;
        EXPECT_EQ(-1, UPDTGetPatchVersion("/patch", &patch, &error));
        // All four shapes fail with code 7 and a line naming the file, including the mode 0044
        // file, whose owner-read bit is clear although group and others may read it.
        EXPECT_EQ(7, error);
        EXPECT_EQ(42, patch.build);  // untouched
        EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", "the file [/patch/VERSION]", mark));
    }
}

TEST(VersionReaders, NullArgumentsSetNoCode) {
    UpdtSysVersion sys = {};
    UpdtPatchVersion patch = {};
    // error starts at 55 so the test can see that no reader writes a code when its root, record or
    // error pointer is null; each of the three calls returns -1 and logs bad parameters.
    int error = 55;
    EXPECT_EQ(-1, UPDTGetSysVersion(nullptr, &sys, &error));
    EXPECT_EQ(-1, UPDTGetPatchVersion("/patch", nullptr, &error));
    EXPECT_EQ(-1, UPDTGetPatchVersion("/patch", &patch, nullptr));
    EXPECT_EQ(55, error);
    EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", "bad parameters"));
}
