// The system partition's device and the boot-device flag, in a unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <vexa/disk.h>

#include "child_process.h"
#include "logged_lines.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using ::testing::MatchesRegex;
using vexa_test::gLogLines;
using vexa_test::TakeLogged;
using vexa_test::InFreshProcess;
using vexa_test::WriteAll;

TEST(DiskSysDevicePath, IsTheRaidDeviceOnRaidModelsCutToTheBuffer) {
    // A null buffer or a size below 1 logs this line, returns -1 and leaves the buffer as it was.
    const std::string badSize = std::to_string(LOG_ERR) +
                                " disk_sys_device_path_get\\.cpp:[0-9]+ out put szDevPath can not be NULL and path "
                                "length can't be zero\n";
    // A size cuts the path to size-1 characters plus the end: size 5 gives "/dev" from "/dev/md0"
    // or "/dev/sda1", size 1 gives "", and an empty model reads as not raid.
    const struct {
        const char *model;
        int cb;  // -2: no buffer, with 32 as its size
        int result;
        const char *path;
        std::string log;
    } cases[] = {
        {"supportraid=no\n", 32, 0, "/dev/sda1", ""},
        {"supportraid=yes\n", 32, 0, "/dev/md0", ""},
        {"", 10, 0, "/dev/sda1", ""},
        {"", 5, 0, "/dev", ""},
        {"supportraid=yes\n", 5, 0, "/dev", ""},
        {"", 1, 0, "", ""},
        {"", 0, -1, "untouched", badSize},
        {"", -1, -1, "untouched", badSize},  // a negative size is no size either
        {"", -2, -1, "untouched", badSize},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " size " + std::to_string(c.cb));
        WriteAll("/etc.defaults/vexainfo.conf", c.model);
        // Each call runs in a fresh process with the capture cleared there, so only its own lines
        // are compared.
        const std::string got = InFreshProcess([&] {
            char buf[32] = "untouched";
            gLogLines.clear();
            // -2 passes a null buffer with size 32, so that the null alone is what gets refused.
            const int result = VEXADiskSysDevicePathGet(c.cb == -2 ? nullptr : buf, c.cb == -2 ? 32 : c.cb);
            return std::to_string(result) + " " + buf + "\n" + TakeLogged();
        });
        EXPECT_THAT(got, MatchesRegex(std::to_string(c.result) + " " + c.path + "\n" + c.log));
    }
}

TEST(ManutilIsUsbBoot, ReadsTheKernelFlagOnEveryCall) {
    const std::string missing =
        std::to_string(LOG_ERR) + " manutil_is_usb_boot\\.cpp\\([0-9]+\\): failed to open " SZF_SYS_HAS_DYN_MODULE "\n";
    const std::string empty =
        std::to_string(LOG_ERR) + " manutil_is_usb_boot\\.cpp:[0-9]+ fgets failed for SZF_SYS_HAS_DYN_MODULE\n";
    // A leading number other than zero counts as set (" 7" and "-1" give 1), text that is no
    // number gives 0, and an empty file or a lone newline logs the fgets line.
    const struct {
        const char *flag;  // nullptr: no flag file
        int result;
        std::string log;
    } cases[] = {
        {"1", 1, ""}, {"1\n", 1, ""}, {" 7\n", 1, ""},   {"-1", 1, ""},   {"0", 0, ""},
        {"0\n", 0, ""}, {"abc", 0, ""}, {"", 0, empty},  {"\n", 0, empty}, {nullptr, 0, missing},
    };
    // The flag is rewritten between calls in the same process, and each call must see the new
    // content, so nothing may be cached.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag ? "\"" + std::string(c.flag) + "\"" : "no flag file");
        if (c.flag) {
            WriteAll(SZF_SYS_HAS_DYN_MODULE, c.flag);
        } else {
            fs::remove(SZF_SYS_HAS_DYN_MODULE);
        }
        gLogLines.clear();
        EXPECT_EQ(c.result, VEXAManutilIsUsbBoot());
        EXPECT_THAT(TakeLogged(), MatchesRegex(c.log));
    }
}

}  // namespace
