// Reading volume paths: the kind and number of a volume, and the root of the volume under a path.
#include <gtest/gtest.h>

#include <string>

#include <vexa/error.h>
#include <vexa/volume.h>

#include "error_sentinel.h"
#include "syslog_capture.h"

namespace {

using vexa_test::ErrorRecordUntouched;
using vexa_test::MarkErrorRecord;

// Each row gives the expected return, 1 for a volume path and 0 otherwise, and for 1 the number
// and type written into the record. The kinds follow different rules: "/volume1abc" is refused
// while "/volumeUSBdisk" is accepted with number 0, and an overflowing number is held at
// 2147483647.
TEST(VolumePathParse, TellsTheKindAndNumberOfEachVolumePath) {
    const struct {
        const char *path;
        int result;
        int number;
        int type;
    } cases[] = {
        {"/volume1", 1, 1, VOLUME_TYPE_INTERNAL},
        {"/volume12/share/file", 1, 12, VOLUME_TYPE_INTERNAL},
        {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volume/x", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volume1abc", 0, 0, 0},
        {"/volume1.snap_2", 0, 0, 0},  // snapshots have a root, but are no volume of their own
        {"/volumeX3/a", 1, 3, VOLUME_TYPE_X},
        {"/volumeX3b", 0, 0, 0},
        {"/volumeUSB1/usbshare2-1", 1, 1, VOLUME_TYPE_USB},
        {"/volumeUSB2/usbshare1", 1, 2, VOLUME_TYPE_USB},
        {"/volumeUSBdisk", 1, 0, VOLUME_TYPE_USB},
        {"/volumeUSB -3", 1, -3, VOLUME_TYPE_USB},
        {"/volumeSATA", 1, 0, VOLUME_TYPE_SATA},
        {"/volumeSATA/satashare", 1, 0, VOLUME_TYPE_SATA},
        {"/volumeGluster7/x", 1, 7, VOLUME_TYPE_GLUSTER},
        {"/volume99999999999", 1, 2147483647, VOLUME_TYPE_INTERNAL},  // held at the end of the range
        {"/mnt/disk", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // gLogLines is cleared for each case, so the log checks below see only this call's lines.
        vexa_test::gLogLines.clear();
        // The record starts at -5, -5 so that a refused path can be shown to leave both fields
        // untouched.
        VOLUME_PARSE_INFO info = {-5, -5};
        EXPECT_EQ(c.result, VEXAVolumePathParse(c.path, &info));
        // An accepted path sets both fields and logs nothing.
        if (c.result == 1) {
            EXPECT_EQ(c.number, info.number);
            EXPECT_EQ(c.type, info.type);
            EXPECT_TRUE(vexa_test::gLogLines.empty());
        } else {
            // A refused path keeps the -5s and logs exactly one debug line, which starts with a
            // "volume_path_parse.cpp:" prefix and ends with the refused path.
            EXPECT_EQ(-5, info.number);
            EXPECT_EQ(-5, info.type);
            ASSERT_EQ(1u, vexa_test::gLogLines.size());
            EXPECT_EQ(LOG_DEBUG, vexa_test::gLogLines[0].priority);
            EXPECT_TRUE(vexa_test::gLogLines[0].text.starts_with("volume_path_parse.cpp:"));
            EXPECT_TRUE(vexa_test::gLogLines[0].text.ends_with(std::string(" NOT supported volume path: ") + c.path));
        }
    }
}

// The root is rebuilt from the parsed number rather than copied: "/volume02/x" gives "/volume2",
// and "/volume2abc/x" also gives "/volume2". USB and SATA roots need a matching share component
// below the volume, while the other kinds stop at the volume component. A snapshot suffix stays in
// the root.
TEST(VolumeRootPathGet, CutsAPathToTheRootOfItsVolume) {
    const std::string longShare = "usbshare" + std::string(200, 'z');
    const struct {
        std::string path;
        // An empty root marks a row where the call must return -1 and leave the record as it was.
        std::string root;  // empty: no volume root
        int type;
    } cases[] = {
        {"/volume2.snap_5/a/b", "/volume2.snap_5", VOLUME_TYPE_INTERNAL},
        {"/volume2/a/b", "/volume2", VOLUME_TYPE_INTERNAL},
        {"/volume2", "/volume2", VOLUME_TYPE_INTERNAL},
        {"/volume02/x", "/volume2", VOLUME_TYPE_INTERNAL},
        {"/volume2abc/x", "/volume2", VOLUME_TYPE_INTERNAL},  // nothing after the number decides
        {"/volume/x", "", 0},
        {"/volumeGluster4/brick", "/volumeGluster4", VOLUME_TYPE_GLUSTER},
        {"/volumeX1/x", "/volumeX1", VOLUME_TYPE_X},
        {"/volumeUSB1/usbshare1-2/dir", "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare9/dir", "/volumeUSB1/usbshare9", VOLUME_TYPE_USB},
        {"/volumeUSB1/usbshare", "/volumeUSB1/usbshare", VOLUME_TYPE_USB},
        {"/volumeUSB1/photos/dir", "", 0},
        {"/volumeUSB1", "", 0},
        {"/volumeSATA1/satashare/dir", "/volumeSATA1/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA1/satashare2-3/dir", "/volumeSATA1/satashare2-3", VOLUME_TYPE_SATA},
        {"/volumeSATA1/satashareX/dir", "", 0},
        {"/volumeSATA/satashare3-4/x", "/volumeSATA/satashare3-4", VOLUME_TYPE_SATA},
        {"/volumeSATA/satashareABC", "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        {"/volumeSATA/other", "", 0},
        {"/home/x", "", 0},
        // A root longer than the record holds is cut to 127 characters.
        {"/volumeUSB1/" + longShare + "/dir", ("/volumeUSB1/" + longShare).substr(0, 127), VOLUME_TYPE_USB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        vexa_test::gLogLines.clear();
        MarkErrorRecord();
        VOLUME_PATH_INFO info;
        // Fills szRoot with '#' up to its last byte and then terminates it. A failed call can then
        // be shown to leave exactly 127 '#' characters, one fewer than the buffer's size.
        std::string(sizeof info.szRoot - 1, '#').copy(info.szRoot, sizeof info.szRoot);
        info.szRoot[sizeof info.szRoot - 1] = '\0';
        info.type = -5;
        if (c.root.empty()) {
            EXPECT_EQ(-1, VEXAVolumeRootPathGet(c.path.c_str(), &info));
            EXPECT_EQ(-5, info.type);
            EXPECT_EQ(std::string(127, '#'), info.szRoot);
        } else {
            EXPECT_EQ(0, VEXAVolumeRootPathGet(c.path.c_str(), &info));
            EXPECT_EQ(c.type, info.type);
            EXPECT_EQ(c.root, info.szRoot);
        }
        // Success and failure alike leave the error record unchanged and write nothing to the log.
        EXPECT_TRUE(ErrorRecordUntouched());
        EXPECT_TRUE(vexa_test::gLogLines.empty());
    }
}

// A null path or a null output, for either function, returns -1 and records NLIBC_ERR_BAD_PARAM
// with the source file name. Nothing is logged, unlike a refused path, which logs a debug line.
TEST(VolumePaths, NullArgumentsAreRecordedNotLogged) {
    VOLUME_PARSE_INFO parse = {};
    VOLUME_PATH_INFO root = {};
    const struct {
        const char *name;
        // Each case is a captureless lambda converted to a plain function pointer. Both records
        // are passed in, so one signature fits all four calls.
        int (*call)(VOLUME_PARSE_INFO *, VOLUME_PATH_INFO *);
    } cases[] = {
        {"parse, no path", [](VOLUME_PARSE_INFO *p, VOLUME_PATH_INFO *) { return VEXAVolumePathParse(nullptr, p); }},
        {"parse, no output", [](VOLUME_PARSE_INFO *, VOLUME_PATH_INFO *) { return VEXAVolumePathParse("/volume1", nullptr); }},
        {"root, no path", [](VOLUME_PARSE_INFO *, VOLUME_PATH_INFO *r) { return VEXAVolumeRootPathGet(nullptr, r); }},
        {"root, no output", [](VOLUME_PARSE_INFO *, VOLUME_PATH_INFO *) { return VEXAVolumeRootPathGet("/volume1", nullptr); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vexa_test::gLogLines.clear();
        MarkErrorRecord();
        // parse and root are shared by all cases; each call fails before using them.
        EXPECT_EQ(-1, c.call(&parse, &root));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        EXPECT_STREQ("volume_path_parse.cpp", NLIBCErrorFileGet());
        EXPECT_TRUE(vexa_test::gLogLines.empty());
    }
}

}  // namespace
