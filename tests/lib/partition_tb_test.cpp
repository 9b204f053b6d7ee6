// The partition query against a stand-in of the partition tool that prints what each case needs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

#include <vexa/disk.h>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using vexa_test::ReadAll;
using vexa_test::WriteAll;

// The partition tool, replaced for the test's unit by a script that records each start (its
// arguments one a line, then "--") and prints /tmp/sfdisk.out, ending with /tmp/sfdisk.status.
class PartitionQueryTest : public ::testing::Test {
protected:
    // The script must be in place and executable before it is bind-mounted over /sbin/sfdisk, and
    // each test starts from empty output, status 0 and no recorded calls.
    void SetUp() override {
        WriteAll(kScript,
                 "#!/bin/sh\n"
                 "for a; do printf '%s\\n' \"$a\"; done >>/tmp/sfdisk.calls\n"
                 "echo -- >>/tmp/sfdisk.calls\n"
                 "cat /tmp/sfdisk.out\n"
                 "exit $(cat /tmp/sfdisk.status)\n");
        ASSERT_EQ(0, chmod(kScript, 0755));
        // The bind mount shares the script's inode, so a later chmod of kScript also changes what
        // /sbin/sfdisk runs.
        ASSERT_EQ(0, mount(kScript, "/sbin/sfdisk", nullptr, MS_BIND, nullptr)) << std::strerror(errno);
        Output("", 0);
    }
    // Unmounting puts the real tool back for later tests; its result is not checked.
    void TearDown() override { umount("/sbin/sfdisk"); }

    // Removing the call log here means Calls() afterwards shows only the starts made after this
    // output was set.
    void Output(const std::string &text, int status) {
        WriteAll("/tmp/sfdisk.out", text);
        WriteAll("/tmp/sfdisk.status", std::to_string(status));
        fs::remove("/tmp/sfdisk.calls");
    }
    // The script appends to the log, so the file exists only once the tool has started; no file
    // means no start.
    std::string Calls() { return fs::exists("/tmp/sfdisk.calls") ? ReadAll("/tmp/sfdisk.calls") : ""; }

    static constexpr const char *kScript = "/tmp/sfdisk-standin";
};

TEST_F(PartitionQueryTest, ParsesTheFirstLineOfTheToolsOutput) {
    const std::string sda1 = "/dev/sda1 63 999 937 83";
    const struct {
        const char *name;
        std::string output;
        int status;
        int64_t result;
        uint64_t start;
        int id;
    } cases[] = {
        {"fields and a type name of two words", sda1 + " Linux raid\n", 0, 937, 63, 0x83},
        {"tabs and runs of blanks", "/dev/sda1\t63 \t 999\t\t937  fd\tLinux raid autodetect\n", 0, 937, 63, 0xfd},
        {"the tool's failure is not asked", sda1 + " Linux\n", 1, 937, 63, 0x83},
        {"only the first line", sda1 + " Linux\n/dev/sda2 1000 1999 1000 82 swap\n", 0, 937, 63, 0x83},
        {"a blank after the id", sda1 + " \n", 0, 937, 63, 0x83},
        {"the newline right after the id", sda1 + "\n", 0, -1, 0, 0},
        {"no newline after the id", sda1, 0, -1, 0, 0},
        {"a field short", "/dev/sda1 63 999 937\n", 0, -1, 0, 0},
        {"no output", "", 0, -1, 0, 0},
        {"a line that begins with a blank shifts every field", " " + sda1 + " Linux\n", 0, 999, 0, 0x937},
        {"a heading first", "Disk /dev/sda: 10 GiB, 10737418240 bytes, 20971520 sectors\n" + sda1 + " Linux\n", 0, 0,
         0, 0},
        {"fields that are no numbers", "/dev/sda1 start end size id name\n", 0, 0, 0, 0},
        {"large numbers", "/dev/sdb1 4294967296 9999999999 5705032704 fd x\n", 0, 5705032704, 4294967296, 0xfd},
    };
    // Each case sets its own output, which also clears the log, so Calls() must show exactly one
    // start per case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Output(c.output, c.status);
        uint64_t start = 7;
        int id = 7;
        // The id is read as hex: "83" gives 0x83, and in the leading-blank case "937" lands in the
        // id field and gives 0x937.
        EXPECT_EQ(c.result, RCPartitionConfigs(1, "sda", &start, &id));
        // On -1 both outputs keep their sentinel 7; any other result, 0 included, writes them.
        EXPECT_EQ(c.result == -1 ? 7 : c.start, start);
        EXPECT_EQ(c.result == -1 ? 7 : c.id, id);
        EXPECT_EQ("-l\n-uS\n-N1\n/dev/sda\n--\n", Calls());
    }
}

TEST_F(PartitionQueryTest, RunsTheToolWithoutAShellForGoodArgumentsOnly) {
    Output("/dev/sda3 2000 2999 1000 83 x\n", 0);
    const struct {
        int partNo;
        const char *disk;
        const char *calls;  // "": the tool is not started
    } cases[] = {
        {3, "sda", "-l\n-uS\n-N3\n/dev/sda\n--\n"},
        {3, "/dev/sda", "-l\n-uS\n-N3\n/dev/sda\n--\n"},
        {12, "/dev/md0", "-l\n-uS\n-N12\n/dev/md0\n--\n"},
        {1, "sd a; touch /tmp/ran", "-l\n-uS\n-N1\n/dev/sd a; touch /tmp/ran\n--\n"},
        {0, "sda", ""},
        {-1, "sda", ""},
        {1, nullptr, ""},
        // A name that the 64-byte argument would cut could name another disk.
        {1, "/dev/disk/by-id/ata-VENDOR_MODEL_0123456789abcdef0123456789abcd",
         "-l\n-uS\n-N1\n/dev/disk/by-id/ata-VENDOR_MODEL_0123456789abcdef0123456789abcd\n--\n"},
        {1, "/dev/disk/by-id/ata-VENDOR_MODEL_0123456789abcdef0123456789abcda", ""},
    };
    // The 63-character by-id name fits the 64-byte argument with its terminator and is run; one
    // more character is refused before any start.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.partNo) + " " + (c.disk ? c.disk : "(null)"));
        // Output ran only once before the loop, so the log is cleared per case.
        fs::remove("/tmp/sfdisk.calls");
        uint64_t start = 0;
        int id = 0;
        // 1000 is the size field of the sda3 line that every started case reads.
        EXPECT_EQ(*c.calls ? 1000 : -1, RCPartitionConfigs(c.partNo, c.disk, &start, &id));
        EXPECT_EQ(c.calls, Calls());
    }
    // The disk name with "; touch" reached the tool as one argument, and no file was made, so no
    // shell parsed it.
    EXPECT_FALSE(fs::exists("/tmp/ran"));
    uint64_t start = 0;
    int id = 0;
    // Null output pointers are refused before a start; Calls() is empty because the last loop case
    // also started nothing.
    EXPECT_EQ(-1, RCPartitionConfigs(1, "sda", nullptr, &id));
    EXPECT_EQ(-1, RCPartitionConfigs(1, "sda", &start, nullptr));
    EXPECT_EQ("", Calls());
}

TEST_F(PartitionQueryTest, AToolThatCannotStartGivesNoAnswer) {
    Output("/dev/sda1 63 999 937 83 x\n", 0);
    // Without the execute bit the bind-mounted tool cannot be run, so the query fails and leaves
    // both outputs as they were.
    ASSERT_EQ(0, chmod(kScript, 0644));
    uint64_t start = 7;
    int id = 7;
    EXPECT_EQ(-1, RCPartitionConfigs(1, "sda", &start, &id));
    EXPECT_EQ(7u, start);
    EXPECT_EQ(7, id);
}

}  // namespace
