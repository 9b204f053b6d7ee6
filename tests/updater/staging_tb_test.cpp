// Staging of the archive and the package data on the volume, the archive's checksum line, their
// removal on roll-back, and the partition lookups of the flash set-up; run inside a testbed unit,
// since they work on /volume1, call the unit's tools and log to its system log.
#include <gtest/gtest.h>

#include "../lib/test_files.h"
#include "../lib/unit_syslog.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "patch_info.h"
#include "staging.h"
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

// The archive's name in the patch of StagingTest.
std::string Archive(const std::string &patchDir) { return patchDir + "/hda1.tgz"; }

UpdtPatchVersion PatchWithSizes(long long extract, long long package, long long indexdb, long long image) {
    UpdtPatchVersion patch = {};
    patch.extractsize = extract;
    patch.packageextractsize = package;
    patch.indexdbextractsize = indexdb;
    patch.vexahdpackimgextractsize = image;
    return patch;
}

// The sizes decide between decompressing and moving; sizes that make no sense, or whose sum does
// not fit 64 bits, never decompress and never wrap into a small sum that would.
TEST_F(StagingTest, SizesThatAreNoSumMoveTheArchive) {
    const struct {
        UpdtPatchVersion patch;
        const char *line;  // the line that says why the archive is moved
    } cases[] = {
        {PatchWithSizes(0, 0, 0, 0), "Bad parameters 0"},
        {PatchWithSizes(-5, 1, 1, 1), "Bad parameters -2"},
        {PatchWithSizes(LLONG_MIN, -1, 0, 0), "Bad parameters -9223372036854775808"},
        {PatchWithSizes(LLONG_MAX, 1, 1, 1), "Require 9223372036854775807 KB > free space "},
        {PatchWithSizes(LLONG_MAX - 5000, 0, 0, 0), "Require 9223372036854775807 KB > free space "},
    };
    for (const auto &c : cases) {
        WriteAll(Archive(patchDir_), "0123456789");
        const size_t mark = unit_syslog::Mark();
        char szArchive[4096] = {};
        ASSERT_EQ(0, UPDTStageSystemArchive(0, &c.patch, szArchive, sizeof(szArchive))) << c.line;
        EXPECT_STREQ("/volume1/VexaUpgrade.tar.gz", szArchive);
        EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", c.line, mark)) << c.line;
        EXPECT_EQ("0123456789", ReadAll("/volume1/VexaUpgrade.tar.gz"));
        UPDTRemoveStagedFiles();
    }
}

TEST(DecompressProgress, SevenTenthsOfTheWholePercentTakenDown) {
    const struct {
        long long cbDone;
        long long extractSizeKB;
        int progress;
    } cases[] = {
        {0, 1000, 0},
        {1023, 1, 0},                 // not one whole KB yet
        {1024, 1, 70},
        {500 * 1024, 1000, 35},
        {900 * 1024, 1000, 62},       // 90 × 0.7 is just below 63 in binary
        {909 * 1024, 1000, 62},       // still 90 whole percent
        {910 * 1024, 1000, 63},
        {1000 * 1024, 1000, 70},
        {2000 * 1024, 1000, 140},     // more than announced: the progress writer caps it
        {5 << 20, 0, 0},              // no size to measure against: the bar stays at 0
        {5 << 20, -3, 0},
        {(4294967296LL + 50) * 1024, 100, 35},  // the percent taken as a 32-bit value: 2^32 + 50 is 50
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.progress, UPDTDecompressProgress(c.cbDone, c.extractSizeKB)) << c.cbDone << " of " << c.extractSizeKB;
    }
}

// A child that cannot be waited for has not "still not ended": the decompression fails at once.
TEST_F(StagingTest, ADecompressionWhoseChildCannotBeWaitedForFails) {
    WriteAll(Archive(patchDir_), "not xz");
    const UpdtPatchVersion patch = PatchWithSizes(1000, 0, 0, 0);
    // With SIGCHLD ignored the kernel reaps the child itself, and waitpid answers ECHILD.
    std::signal(SIGCHLD, SIG_IGN);
    const size_t mark = unit_syslog::Mark();
    char szArchive[4096] = {};
    EXPECT_EQ(-1, UPDTStageSystemArchive(1, &patch, szArchive, sizeof(szArchive)));
    std::signal(SIGCHLD, SIG_DFL);
    EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", "fail [No child processes]", mark));
    UPDTRemoveStagedFiles();
}

// The checksum writer, on every way out, leaves the process where it found it.
TEST_F(StagingTest, TheChecksumLineIsWrittenOrRefusedFromTheSameWorkingDirectory) {
    const std::string archive = "/volume1/VexaUpgrade.tar.gz";
    const struct {
        const char *what;
        const char *setup;  // shell text run before
        const char *path;   // the archive as given
        int result;
        const char *line;
    } cases[] = {
        {"written", "printf 0123456789 >/volume1/VexaUpgrade.tar.gz", "/volume1/VexaUpgrade.tar.gz", 0,
         "checksum of /volume1/VexaUpgrade.tar.gz is written"},
        {"relative to the working directory", "printf 0123456789 >/volume1/VexaUpgrade.tar.gz",
         "../VexaUpgrade.tar.gz", 0, "checksum of ../VexaUpgrade.tar.gz is written"},
        {"missing", "", "/volume1/VexaUpgrade.tar.gz", -1, "/volume1/VexaUpgrade.tar.gz not exists!"},
        {"a directory", "mkdir /volume1/VexaUpgrade.tar.gz", "/volume1/VexaUpgrade.tar.gz", -1,
         "/volume1/VexaUpgrade.tar.gz not exists!"},
        {"tool fails", "printf 0123456789 >/volume1/VexaUpgrade.tar.gz; echo 'fail 2 *.tar.gz' >/.testbed/cksum.knobs",
         "/volume1/VexaUpgrade.tar.gz", -1, "cksum of VexaUpgrade.tar.gz failed, status=0x200"},
        {"tool silent", "printf 0123456789 >/volume1/VexaUpgrade.tar.gz; echo 'silent *.tar.gz' >/.testbed/cksum.knobs",
         "/volume1/VexaUpgrade.tar.gz", -1, "cksum of VexaUpgrade.tar.gz printed no line"},
        {"2 GiB", "truncate -s 2G /volume1/VexaUpgrade.tar.gz", "/volume1/VexaUpgrade.tar.gz", -1,
         "/volume1/VexaUpgrade.tar.gz is too large for the checksum list (2147483648 bytes): its sizes end below 2 GiB"},
    };
    for (const auto &c : cases) {
        fs::remove_all(archive);
        fs::remove("/volume1/checksum.vexa");
        ASSERT_EQ(0, std::system((std::string("rm -f /.testbed/cksum.knobs; ") + c.setup).c_str())) << c.what;
        ASSERT_EQ(0, chdir(patchDir_.c_str()));
        const size_t mark = unit_syslog::Mark();

        EXPECT_EQ(c.result, UPDTWriteArchiveChecksum(c.path)) << c.what;
        EXPECT_EQ(fs::path(patchDir_), fs::current_path()) << c.what;
        EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", c.line, mark)) << c.what;
        if (0 == c.result) {
            EXPECT_EQ(0, VEXABootVerifyPatch("/volume1")) << c.what;
        } else {
            EXPECT_FALSE(fs::exists("/volume1/checksum.vexa")) << c.what;
        }
    }
    fs::remove_all(archive);
    ASSERT_EQ(0, chdir("/"));
}

// An archive of 1.9 GB, sampled at the generator's first value: 1804289383 + 1900000000 would pass
// 2^31 - 1, so the offset is taken down to 1804289383 % 247483648, and the line verifies.
TEST_F(StagingTest, ALargeArchivesSamplePositionStaysWithin32Bits) {
    ASSERT_EQ(0, std::system("truncate -s 1900000000 /volume1/VexaUpgrade.tar"));
    std::srand(1);  // the sequence of a process that never seeds the generator
    const size_t mark = unit_syslog::Mark();
    ASSERT_EQ(0, UPDTWriteArchiveChecksum("/volume1/VexaUpgrade.tar"));
    EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", "checksum of /volume1/VexaUpgrade.tar is written", mark));
    const std::string line = ReadAll("/volume1/checksum.vexa");
    EXPECT_NE(std::string::npos, line.find(" 1900000000 VexaUpgrade.tar 1971903847 0\n")) << line;
    EXPECT_EQ(0, VEXABootVerifyPatch("/volume1"));
    fs::remove("/volume1/VexaUpgrade.tar");
    fs::remove("/volume1/checksum.vexa");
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
