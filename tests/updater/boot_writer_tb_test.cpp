// The boot-partition writer's commands at the edge of their buffer; run inside a testbed unit, with
// a cp that records its calls first on the unit's PATH.
#include <gtest/gtest.h>

#include "../lib/test_files.h"
#include "../lib/unit_syslog.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "patch_info.h"
#include "updater.h"

namespace fs = std::filesystem;

namespace {

using vexa_test::ReadAll;
using vexa_test::WriteAll;

constexpr const char *kCpLog = "/tmp/cp.log";

class BootWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Found by the shell before /usr/bin/cp: it records its arguments, then copies.
        fs::create_directories("/usr/vexa/bin");
        WriteAll("/usr/vexa/bin/cp", std::string("#!/bin/sh\necho \"cp $*\" >>") + kCpLog + "\nexec /usr/bin/cp \"$@\"\n");
        fs::permissions("/usr/vexa/bin/cp", fs::perms(0755));
        fs::create_directories(UPDT_BOOT_MOUNT);
        WriteAll(std::string(UPDT_BOOT_MOUNT) + "/zImage", "kernel\n");
        std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
    }
};

// A command that does not fit its 4096 bytes is refused as a failed one, never run cut: cut short
// it could name another file.
TEST_F(BootWriterTest, ABackupCommandTooLongForItsBufferNeverRuns) {
    const std::string longPart(4096, 'p');
    UpdtPatchInfo rows[] = {
        {longPart.c_str(), "image", 0, 0, 0, 0, 0, 1, 0},
        {"zImage", "zImage", 0, 0, 0, 0, 0, 1, 1},
    };
    // An optional row whose copy fails is passed over, as any failed optional copy.
    EXPECT_EQ(0, VEXABootBackupPatch(rows, 2));
    EXPECT_EQ("cp -f /tmp/bootmnt/zImage /volume1/vexab@ckup\n", ReadAll(kCpLog));
    EXPECT_EQ("kernel\n", ReadAll("/volume1/vexab@ckup/zImage"));

    rows[0].required = 1;
    const size_t mark = unit_syslog::Mark();
    EXPECT_EQ(-1, VEXABootBackupPatch(rows, 2));
    EXPECT_TRUE(unit_syslog::HasLine("user.err", [&](const std::string &text) {
        return text.find(" fail to backup images. cp -f /tmp/bootmnt/" + longPart + " /volume1/vexab@ckup") !=
               std::string::npos;
    }, mark)) << "the whole command, as it was refused";
    EXPECT_EQ("cp -f /tmp/bootmnt/zImage /volume1/vexab@ckup\n", ReadAll(kCpLog)) << "no other copy ran";
}

// The last command that fits runs.
TEST_F(BootWriterTest, ABackupCommandOfTheBuffersLengthRuns) {
    const std::string prefix = "cp -f /tmp/bootmnt/";
    const std::string suffix = " /volume1/vexab@ckup";
    const std::string part(4095 - prefix.size() - suffix.size(), 'q');
    UpdtPatchInfo rows[] = {{part.c_str(), "image", 0, 0, 0, 0, 0, 1, 0}};
    EXPECT_EQ(0, VEXABootBackupPatch(rows, 1));
    EXPECT_EQ(prefix + part + suffix + "\n", ReadAll(kCpLog));
}

// Rows that name the program, its VERSION or (off eMMC) the system archive are taken out of the
// partition rather than copied into it; a row of the list itself is passed over.
TEST_F(BootWriterTest, InstallRemovesWhatNeverBelongsInThePartition) {
    WriteAll("/etc.defaults/VERSION",
             "majorversion=6\nminorversion=0\nbuildphase=3\nproductversion=6.0\nbuildnumber=8000\n");
    WriteAll("/etc.defaults/vexainfo.conf", "unique=\"vexa_model_a\"\nos_name=\"OXM\"\n");
    const fs::path patch = "/volume1/upd@te";
    fs::create_directories(patch);
    WriteAll(patch / "VERSION", "unique=\"vexa_model_a\"\nmajorversion=6\nminorversion=1\nbuildphase=0\n"
                                "productversion=6.1\nbuildnumber=8100\nextractsize=1000\npackageextractsize=10\n"
                                "indexdbextractsize=10\nvexahdpackimgextractsize=10\n");
    WriteAll(patch / "hda1.tgz", "new archive\n");
    WriteAll(patch / "checksum.vexa", "new list\n");
    std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patch.c_str());
    ASSERT_EQ(0, chdir(patch.c_str()));

    const fs::path boot = UPDT_BOOT_MOUNT;
    UpdtPatchInfo rows[] = {
        {"VERSION", "VERSION", 0, 0, 0, 0, 0, 1, 0},
        {"updater", "updater", 0, 0, 0, 0, 0, 1, 0},
        {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 1, 0},
        {"checksum.vexa", "checksum.vexa", 0, 0, 0, 0, 0, 1, 0},
    };
    for (int emmc : {0, 1}) {
        for (const char *name : {"VERSION", "updater", "hda1.tgz", "checksum.vexa"}) WriteAll(boot / name, "old\n");
        gSupportEmmcBoot = emmc;
        const size_t mark = unit_syslog::Mark();
        EXPECT_EQ(0, VEXABootInstallPatch(rows, 4, 1)) << "eMMC " << emmc;
        EXPECT_FALSE(fs::exists(boot / "VERSION"));
        EXPECT_FALSE(fs::exists(boot / "updater"));
        if (emmc) EXPECT_EQ("new archive\n", ReadAll(boot / "hda1.tgz"));
        else EXPECT_FALSE(fs::exists(boot / "hda1.tgz"));
        EXPECT_EQ("old\n", ReadAll(boot / "checksum.vexa"));
        EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", "file [/tmp/bootmnt/VERSION] is being removed", mark));
    }
    gSupportEmmcBoot = 0;
}

}  // namespace
