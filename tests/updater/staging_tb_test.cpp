// Staging of the package data on the volume, its removal on roll-back, and the partition lookups of
// the flash set-up; run inside a testbed unit, since they work on /volume1 and log to its system log.
#include <gtest/gtest.h>

#include "../lib/test_files.h"
#include "../lib/unit_syslog.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "patch_info.h"
#include "updater.h"

namespace fs = std::filesystem;

namespace {

using vexa_test::ReadAll;
using vexa_test::WriteAll;

class StagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A patch directory whose name the shell would split and unquote if it reached it bare.
        patchDir_ = "/volume1/upd@te it's";
        fs::remove_all(patchDir_);
        fs::create_directories(patchDir_);
        std::snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", patchDir_.c_str());
        std::snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", "/volume1");
    }
    void TearDown() override { fs::remove_all(patchDir_); }

    std::string patchDir_;
};

TEST_F(StagingTest, PackageDataPresentInThePatchIsMovedToItsStagedName) {
    fs::create_directories(patchDir_ + "/packages/one");
    WriteAll(patchDir_ + "/packages/one/INFO", "package\n");
    WriteAll(patchDir_ + "/indexdb.txz", "index\n");
    // No vexahdpack_img.txz: what the patch lacks is passed over.

    UPDTStagePackageData();

    EXPECT_EQ("package\n", ReadAll("/volume1/VexaUpgradePackages/one/INFO"));
    EXPECT_EQ("index\n", ReadAll("/volume1/VexaUpgradeIndexdb.txz"));
    EXPECT_FALSE(fs::exists("/volume1/VexaUpgradeVexahdpackImg.txz"));
    EXPECT_FALSE(fs::exists(patchDir_ + "/packages"));
    EXPECT_FALSE(fs::exists(patchDir_ + "/indexdb.txz"));

    UPDTRemoveStagedFiles();
}

TEST_F(StagingTest, RollBackRemovesEveryStagedFileAndLeavesTheRest) {
    const char *const staged[] = {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradeIndexdb.txz",
                                  "VexaUpgradeVexahdpackImg.txz"};
    for (const char *name : staged) WriteAll(std::string("/volume1/") + name, "x");
    fs::create_directories("/volume1/VexaUpgradePackages/one");
    WriteAll("/volume1/VexaUpgradePackages/one/INFO", "package\n");
    WriteAll("/volume1/kept", "mine\n");
    const size_t mark = unit_syslog::Mark();

    UPDTRemoveStagedFiles();

    for (const char *name : staged) EXPECT_FALSE(fs::exists(std::string("/volume1/") + name)) << name;
    EXPECT_FALSE(fs::exists("/volume1/VexaUpgradePackages"));
    EXPECT_EQ("mine\n", ReadAll("/volume1/kept"));

    // Nothing left to remove is no failure.
    UPDTRemoveStagedFiles();
    EXPECT_FALSE(unit_syslog::HasLineContaining("user.err", "fail", mark));
    fs::remove("/volume1/kept");
}

TEST(PartitionLookup, NamesFindTheirDevicesIgnoringCase) {
    std::memcpy(gPartitionDeviceMap, gMtdDeviceMapTemplate, sizeof(gPartitionDeviceMap));
    const struct {
        const char *name;
        const char *device;  // nullptr: unknown
    } cases[] = {
        {"RedBoot", "/dev/mtd0"}, {"RD.GZ", "/dev/mtd2"},       {"fis directory", "/dev/mtd5"},
        {"rd.bin", nullptr},      {"FIS Directory ", nullptr}, {"", nullptr},
    };
    for (const auto &c : cases) {
        const char *device = SzUPDTGetDeviceByName(c.name);
        if (nullptr == c.device) {
            EXPECT_EQ(nullptr, device) << "[" << c.name << "]";
            const std::string line = std::string("unknown partition name [") + c.name + "]";
            EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", line)) << line;
        } else {
            EXPECT_STREQ(c.device, device) << c.name;
        }
    }
    EXPECT_EQ(nullptr, SzUPDTGetDeviceByName(nullptr));
    EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", "parameter error"));

    // The boot-partition layouts have no map: every name is unknown.
    std::memset(gPartitionDeviceMap, 0, sizeof(gPartitionDeviceMap));
    EXPECT_EQ(nullptr, SzUPDTGetDeviceByName("zImage"));
}

TEST(PartitionLookup, OnlyTheLoaderConfigurationTheDirectoryAndVendorAreReserved) {
    const struct {
        const char *name;
        int reserved;
    } cases[] = {
        {"vendor", 1},  {"VENDOR", 1},       {"RedBoot Config", 1}, {"FIS Directory", 1}, {"fis directory", 1},
        {"RedBoot", 0}, {"RedBoot.msys", 0}, {"zImage", 0},         {"rd.gz", 0},         {"", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.reserved, UPDTIsReservedPartition(c.name)) << (c.name ? c.name : "NULL");
}

}  // namespace
