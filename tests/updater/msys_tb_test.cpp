// The MSys flash layout in a unit: the driver's three requests on /dev/mtd0 (answered by the
// testbed's driver library, which keeps the layout and logs each request), the table filled from
// the driver's sizes and the patch, the writes with dd, the re-partition and the roll-back. Each
// test runs in a unit of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../lib/logged_lines.h"
#include "../lib/periphery.h"
#include "../lib/test_files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "msys.h"
#include "mtd_flash.h"
#include "updater.h"

namespace fs = std::filesystem;

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using vexa_test::ReadAll;
using vexa_test::WriteAll;

constexpr int32_t kBlock = UPDT_MSYS_BLOCK_SIZE;
using Blocks = std::array<int32_t, UPDT_MSYS_PARTITIONS>;

// The unit's flash before the update: each partition's blocks and its data length in bytes.
constexpr Blocks kOldBlocks = {4, 32, 64, 16, 16, 16, 8, 2};
constexpr std::array<uint32_t, UPDT_MSYS_PARTITIONS> kOldLengths = {40000,      30 * kBlock, 20 * kBlock, 16 * kBlock,
                                                                    2 * kBlock, 0,           1,           0};
// The table of this layout: one row per partition, in partition order.
constexpr std::array<const char *, UPDT_MSYS_PARTITIONS> kParts = {"boot", "kernel", "ramdisk", "system",
                                                                   "apps", "data",   "config",  "spare"};
constexpr std::array<const char *, UPDT_MSYS_PARTITIONS> kFiles = {
    "boot.bin", "kernel.bin", "ramdisk.bin", "system.bin", "apps.bin", "data.bin", "config.bin", "spare.bin"};

constexpr const char *kPatchDir = "/volume1/patch";
constexpr const char *kLayout = "/.testbed/msys";
constexpr const char *kMsysLog = "/.testbed/msys.log";
constexpr const char *kProgressLog = "/.testbed/progress.log";

// Test data that no empty partition holds.
std::string Pattern(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) % 239);
    return bytes;
}

std::string Device(int k) { return "/dev/mtd" + std::to_string(k); }

// The lines of a log file since the last look, the file then gone.
std::vector<std::string> TakeLines(const char *path) {
    std::vector<std::string> lines;
    std::istringstream text(ReadAll(path));
    fs::remove(path);
    for (std::string line; std::getline(text, line);) {
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    return lines;
}

// The driver's requests since the last look, as its log words them ("M 24 967 -> 0").
std::vector<std::string> TakeRequests() { return TakeLines(kMsysLog); }
// The progress records written since the last look, without their trailing blanks.
std::vector<std::string> TakeProgress() { return TakeLines(kProgressLog); }

// text with the digits from `from` up to `close` written as N, when there are digits there.
std::string DigitsAsN(const std::string &text, size_t from, const std::string &close) {
    size_t end = from;
    while (end < text.size() && '0' <= text[end] && text[end] <= '9') ++end;
    if (end == from || 0 != text.compare(end, close.size(), close)) return text;
    return text.substr(0, from) + "N" + text.substr(end);
}

// The texts logged since the last look, all at the error priority, with the line numbers of a
// leading "FILE.cpp:LINE " and "NAME(LINE): " written as N.
std::vector<std::string> Logged() {
    std::vector<std::string> texts;
    for (const auto &line : vexa_test::gLogLines) {
        EXPECT_EQ(LOG_ERR, line.priority) << line.text;
        std::string text = line.text;
        size_t name = 0;
        const size_t file = text.find(".cpp:");
        if (file < text.find(' ')) {
            text = DigitsAsN(text, file + 5, " ");
            name = text.find(' ') + 1;
        }
        const size_t open = text.find('(', name);
        if (open < text.find(' ', name)) text = DigitsAsN(text, open + 1, "): ");
        texts.push_back(text);
    }
    vexa_test::gLogLines.clear();
    return texts;
}

std::string BlockList(const Blocks &blocks) {
    std::string words;
    for (int32_t count : blocks) words += (words.empty() ? "" : " ") + std::to_string(count);
    return words;
}

// The driver's layout, as a test or setup may write it beforehand.
void WriteLayout(const Blocks &blocks, const std::array<uint32_t, UPDT_MSYS_PARTITIONS> &lengths) {
    std::string text = "blocks 967\n";
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) {
        text += "mtd" + std::to_string(k) + " " + std::to_string(blocks[k] * kBlock) + " " +
                std::to_string(lengths[k]) + "\n";
    }
    WriteAll(kLayout, text);
}

// /dev/mtdK as the MSys driver presents a partition of `blocks` blocks: it takes as many bytes
// as the partition holds and no more (ENOSPC past its end), and it starts empty. The unit's own
// node (a window of its NOR flash, or nothing) gives way to it.
void MakePartition(int k, int32_t blocks) {
    const std::string dev = Device(k);
    const std::string home = "/run/msys-flash/mtd" + std::to_string(k);
    while (0 == umount2(dev.c_str(), MNT_DETACH)) {
    }
    umount2(home.c_str(), MNT_DETACH);
    fs::create_directories(home);
    const std::string size = "size=" + std::to_string(blocks * kBlock);
    ASSERT_EQ(0, mount("msys", home.c_str(), "tmpfs", 0, size.c_str())) << home << ": " << std::strerror(errno);
    WriteAll(home + "/bytes", "");
    fs::remove(dev);
    WriteAll(dev, "");
    ASSERT_EQ(0, mount((home + "/bytes").c_str(), dev.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
}

// The partition holds exactly these bytes; a difference is told by lengths and the first offset,
// not by the bytes themselves.
::testing::AssertionResult DeviceHolds(int k, const std::string &expected) {
    const std::string actual = ReadAll(Device(k));
    if (expected == actual) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    return ::testing::AssertionFailure() << Device(k) << " holds " << actual.size() << " bytes where "
                                         << expected.size() << " were expected, the first difference at " << at;
}

void MakePartitions(const Blocks &blocks) {
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) MakePartition(k, blocks[k]);
}

void RemoveDriverDevice() {
    while (0 == umount2("/dev/mtd0", MNT_DETACH)) {
    }
    fs::remove("/dev/mtd0");
}

std::string DumpPath(int k) { return std::string(gszPatchDir) + "/b@ckup/mtd_" + kParts[k]; }
// The old partition's whole content, as the dumps keep it.
std::string DumpBytes(int k) { return Pattern(static_cast<size_t>(kOldBlocks[k] * kBlock), 100 + k); }
std::string ImageBytes(int k, size_t length) { return Pattern(length, k + 1); }

class MsysTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetPatchDir(kPatchDir);
        gPatchInfoCount = UPDT_MSYS_PARTITIONS;
        for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) gPatchInfo[k] = {kParts[k], kFiles[k], 0, 0, 0, 0, 0, 0, 1};
        gGroupUpdate = 0;
        gEraseBlockSize = 0;
        WriteLayout(kOldBlocks, kOldLengths);
        ASSERT_NO_FATAL_FAILURE(MakePartitions(kOldBlocks));
    }
    void TearDown() override { ASSERT_EQ(0, chdir("/")); }

    // The patch directory (the routines' gszPatchDir and the current directory, as in a run).
    void SetPatchDir(const std::string &dir) {
        ASSERT_LT(dir.size(), sizeof(gszPatchDir));
        fs::create_directories(dir + "/b@ckup");
        std::snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", dir.c_str());
        ASSERT_EQ(0, chdir(dir.c_str()));
    }

    // The patch's image of row k, of `length` bytes.
    std::string PutImage(int k, size_t length) {
        const std::string bytes = ImageBytes(k, length);
        WriteAll(std::string(gszPatchDir) + "/" + kFiles[k], bytes);
        return bytes;
    }

    // A sparse image of row k: its size is all the fill looks at.
    void PutSparseImage(int k, uint64_t bytes) {
        const std::string path = std::string(gszPatchDir) + "/" + kFiles[k];
        WriteAll(path, "");
        ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(bytes))) << std::strerror(errno);
    }

    void PutDumps() {
        for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) WriteAll(DumpPath(k), DumpBytes(k));
    }

    // The entries from the driver and the table from them, as a run would make them; the logs
    // are then taken, so that a test sees its own routine's.
    void Prepare() {
        ASSERT_EQ(UPDT_MSYS_PARTITIONS, UPDTMSysGetPartitionInfo(entries_));
        ASSERT_EQ(0, UPDTMSysInitPatchInfo(entries_, UPDT_MSYS_PARTITIONS));
        Logged();
        TakeRequests();
        TakeProgress();
    }

    FisImageDesc entries_[UPDT_MSYS_PARTITIONS] = {};
};

// --- the partition information ---

TEST_F(MsysTest, TheDriversSizesBecomeEntriesNamedAfterTheRows) {
    std::memset(entries_, 0xFF, sizeof(entries_));
    ASSERT_EQ(8, UPDTMSysGetPartitionInfo(entries_));
    EXPECT_THAT(Logged(), IsEmpty());

    uint32_t base = 0;
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(kParts[k], UPDTFisName(entries_[k]));
        EXPECT_EQ(base, entries_[k].flash_base);
        EXPECT_EQ(static_cast<uint32_t>(kOldBlocks[k] * kBlock), entries_[k].size);
        EXPECT_EQ(kOldLengths[k], entries_[k].data_length);
        base += entries_[k].size;
    }
    EXPECT_THAT(TakeRequests(), ElementsAre("M 26 -> 0 65536 40000 524288 491520 1048576 327680 262144 262144 "
                                            "262144 32768 262144 0 131072 1 32768 0"));
}

TEST_F(MsysTest, ARowNameOfSixteenCharactersFillsTheEntrysName) {
    gPatchInfo[3].part = "sixteen-chars-ab";
    ASSERT_EQ(8, UPDTMSysGetPartitionInfo(entries_));
    EXPECT_EQ(0, std::memcmp("sixteen-chars-ab", entries_[3].name, 16));
    EXPECT_EQ(static_cast<uint32_t>((4 + 32 + 64) * kBlock), entries_[3].flash_base);
}

TEST_F(MsysTest, TheInformationCannotBeHad) {
    struct Case {
        const char *what;
        void (*arrange)();
        std::string line;
        size_t requests;
    };
    const Case cases[] = {
        {"refused", [] { vexa_test::RefuseRequest("M26"); },
         "UPDTMSysGetPartitionInfo(N): fail to get partition information, errno = 5", 1},
        {"no device", RemoveDriverDevice, "UPDTMSysGetPartitionInfo(N): fail to open /dev/mtd0, errno = 2", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        std::memset(entries_, 0xAB, sizeof(entries_));
        EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(entries_));
        EXPECT_THAT(Logged(), ElementsAre(c.line));
        EXPECT_EQ(c.requests, TakeRequests().size());
        EXPECT_EQ(0xAB, static_cast<unsigned char>(entries_[0].name[0])) << "entries filled after a failure";
    }
}

// --- the table ---

TEST_F(MsysTest, TheTableFromTheEntriesAndThePatch) {
    ASSERT_EQ(8, UPDTMSysGetPartitionInfo(entries_));
    PutImage(0, 50000);  // 4 blocks: nothing to spare
    PutImage(1, 16385);  // one byte past a block takes another
    PutImage(4, 5 * kBlock);
    Logged();

    ASSERT_EQ(0, UPDTMSysInitPatchInfo(entries_, 8));
    EXPECT_EQ(16384, gEraseBlockSize);
    EXPECT_THAT(
        Logged(),
        ElementsAre(
            "Available flash units = 967 blocks, eraseblock = 16384 bytes",
            "PATCHINFO: partition[boot] file[boot.bin] start = [0x00000000] size[0x65536] datalen=[0x0000C350] "
            "nblock[4] balance[0] fneedupdate[1]",
            "PATCHINFO: partition[kernel] file[kernel.bin] start = [0x00010000] size[0x524288] "
            "datalen=[0x00004001] nblock[2] balance[30] fneedupdate[1]",
            "UPDTMSysInitPatchInfo(N): file [ramdisk.bin] not included in the patch package ",
            "PATCHINFO: partition[ramdisk] file[ramdisk.bin] start = [0x00090000] size[0x1048576] "
            "datalen=[0x00050000] nblock[20] balance[44] fneedupdate[0]",
            "UPDTMSysInitPatchInfo(N): file [system.bin] not included in the patch package ",
            "PATCHINFO: partition[system] file[system.bin] start = [0x00190000] size[0x262144] "
            "datalen=[0x00040000] nblock[16] balance[0] fneedupdate[0]",
            "PATCHINFO: partition[apps] file[apps.bin] start = [0x001D0000] size[0x262144] datalen=[0x00014000] "
            "nblock[5] balance[11] fneedupdate[1]",
            "UPDTMSysInitPatchInfo(N): file [data.bin] not included in the patch package ",
            "PATCHINFO: partition[data] file[data.bin] start = [0x00210000] size[0x262144] datalen=[0x00000000] "
            "nblock[0] balance[16] fneedupdate[0]",
            "UPDTMSysInitPatchInfo(N): file [config.bin] not included in the patch package ",
            "PATCHINFO: partition[config] file[config.bin] start = [0x00250000] size[0x131072] "
            "datalen=[0x00000001] nblock[1] balance[7] fneedupdate[0]",
            "UPDTMSysInitPatchInfo(N): file [spare.bin] not included in the patch package ",
            "PATCHINFO: partition[spare] file[spare.bin] start = [0x00270000] size[0x32768] datalen=[0x00000000] "
            "nblock[0] balance[2] fneedupdate[0]"));

    const UpdtPatchInfo &kernel = gPatchInfo[1];
    EXPECT_EQ(0x10000u, kernel.start);
    EXPECT_EQ(static_cast<uint32_t>(32 * kBlock), kernel.size);
    EXPECT_EQ(16385u, kernel.datalen);
    EXPECT_EQ(30, kernel.balance);
    EXPECT_EQ(0, kernel.delta);
    EXPECT_EQ(1, kernel.fneedupdate);
    EXPECT_EQ(kOldLengths[6], gPatchInfo[6].datalen);
    EXPECT_EQ(0, gPatchInfo[6].fneedupdate);
}

// The flash holds 967 blocks: the images and the data of the partitions kept count together.
TEST_F(MsysTest, NineHundredSixtySevenBlocksFitAndOneMoreDoesNot) {
    struct Case {
        const char *what;
        uint64_t lastImage;      // bytes of row 7's image, 0: none in the patch
        uint32_t lastOldLength;  // row 7's old data, counted when its image is absent
        int result;
    };
    const Case cases[] = {
        {"images of 967 blocks", 267ull * kBlock, 0, 0},
        {"images of 968 blocks", 267ull * kBlock + 1, 0, -1},
        {"a kept partition's data makes 967", 0, 267u * kBlock, 0},
        {"a kept partition's data makes 968", 0, 267u * kBlock + 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int k = 0; k < 7; ++k) {
            entries_[k].size = 100u * kBlock;
            ASSERT_NO_FATAL_FAILURE(PutSparseImage(k, 100ull * kBlock));
        }
        fs::remove(std::string(kPatchDir) + "/" + kFiles[7]);
        if (0 != c.lastImage) {
            ASSERT_NO_FATAL_FAILURE(PutSparseImage(7, c.lastImage));
        }
        entries_[7].size = 300u * kBlock;
        entries_[7].data_length = c.lastOldLength;

        EXPECT_EQ(c.result, UPDTMSysInitPatchInfo(entries_, 8));
        const std::vector<std::string> logged = Logged();
        const std::string limit =
            "UPDTMSysInitPatchInfo(N): the binary size exceeds flash size limit(total = 968 blocks)";
        if (0 == c.result) {
            EXPECT_THAT(logged, Not(Contains(limit)));
        } else {
            EXPECT_EQ(limit, logged.back());
        }
    }
}

// --- the format ---

TEST_F(MsysTest, TheFormatPassesTheFlashsBlocksAsTheValueThenTheCounts) {
    const Blocks counts = {4, 35, 61, 16, 16, 16, 8, 2};
    EXPECT_EQ(0, UPDTMSysFormat(counts.data(), 8));
    EXPECT_THAT(Logged(), IsEmpty());
    EXPECT_THAT(TakeRequests(), ElementsAre("M 24 967 -> 0", "M 25 4 35 61 16 16 16 8 2 -> 0"));

    // What the driver now reports is the new layout.
    ASSERT_EQ(8, UPDTMSysGetPartitionInfo(entries_));
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k)
        EXPECT_EQ(static_cast<uint32_t>(counts[k] * kBlock), entries_[k].size);
}

TEST_F(MsysTest, TheFormatFails) {
    const Blocks counts = kOldBlocks;
    struct Case {
        const char *what;
        void (*arrange)();
        std::string line;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"format refused",
         [] { vexa_test::RefuseRequest("M24"); },
         "UPDTMSysFormat(N): failed to format, errno = 5",
         {"M 24 967 -> -1 EIO"}},
        {"partition refused",
         [] {
             fs::remove("/.testbed/ioctl.refuse");
             vexa_test::RefuseRequest("M25");
         },
         "UPDTMSysFormat(N): failed to partition, errno = 5",
         {"M 24 967 -> 0", "M 25 4 32 64 16 16 16 8 2 -> -1 EIO"}},
        {"no device", RemoveDriverDevice, "UPDTMSysFormat(N): failed to open /dev/mtd0, errno = 2", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(-1, UPDTMSysFormat(counts.data(), 8));
        EXPECT_THAT(Logged(), ElementsAre(c.line));
        EXPECT_THAT(TakeRequests(), ElementsAreArray(c.requests));
    }
}

// --- refused arguments: each refused before any request, with nothing changed ---

TEST_F(MsysTest, ArgumentsAndTablesRefused) {
    const Blocks counts = kOldBlocks;
    int32_t flag = 0;
    struct Case {
        const char *what;
        std::function<int()> call;
        std::string line;
    };
    const std::string wrongTable = "the flash has 8 partitions: a table of 8 rows and 7 entries refused";
    const Case cases[] = {
        {"info: no array", [] { return UPDTMSysGetPartitionInfo(nullptr); },
         "UPDTMSysGetPartitionInfo(N): parameter error"},
        {"init: no array", [] { return UPDTMSysInitPatchInfo(nullptr, 8); },
         "UPDTMSysInitPatchInfo(N): parameter error "},
        {"init: no entries", [&] { return UPDTMSysInitPatchInfo(entries_, 0); },
         "UPDTMSysInitPatchInfo(N): parameter error "},
        {"init: seven entries", [&] { return UPDTMSysInitPatchInfo(entries_, 7); },
         "UPDTMSysInitPatchInfo(N): " + wrongTable},
        {"format: seven counts", [&] { return UPDTMSysFormat(counts.data(), 7); },
         "UPDTMSysFormat(N): parameter error"},
        {"format: no counts", [] { return UPDTMSysFormat(nullptr, 8); }, "UPDTMSysFormat(N): parameter error"},
        {"patch: no array", [&] { return UPDTMSysDoPatch(nullptr, 8, &flag); }, "UPDTMSysDoPatch(N): parameter error "},
        {"patch: no entries", [&] { return UPDTMSysDoPatch(entries_, -1, &flag); },
         "UPDTMSysDoPatch(N): parameter error "},
        {"patch: no flag", [&] { return UPDTMSysDoPatch(entries_, 8, nullptr); },
         "UPDTMSysDoPatch(N): parameter error "},
        {"patch: seven entries", [&] { return UPDTMSysDoPatch(entries_, 7, &flag); },
         "UPDTMSysDoPatch(N): " + wrongTable},
        {"roll-back: no array", [] { return UPDTMSysRollBack(nullptr, 8, 1); },
         "UPDTMSysRollBack(N): parameter error "},
        {"roll-back: no entries", [&] { return UPDTMSysRollBack(entries_, 0, 1); },
         "UPDTMSysRollBack(N): parameter error "},
        {"roll-back: seven entries", [&] { return UPDTMSysRollBack(entries_, 7, 1); },
         "UPDTMSysRollBack(N): " + wrongTable},
    };
    PutDumps();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(-1, c.call());
        EXPECT_THAT(Logged(), ElementsAre(c.line));
    }
    EXPECT_EQ(0, flag);
    EXPECT_EQ(0, gEraseBlockSize);
    EXPECT_THAT(TakeRequests(), IsEmpty());
    EXPECT_THAT(TakeProgress(), IsEmpty());
}

// Rows 0 to 7 belong to partitions 0 to 7 whatever the count: a table of any other length is
// refused by every routine that reads it.
TEST_F(MsysTest, TablesOfOtherLengthsRefused) {
    int32_t flag = 0;
    PutDumps();
    gPatchInfo[8] = {"extra", "extra.bin", 0, 0, 0, 0, 0, 0, 1};
    for (int rows : {7, 9}) {
        SCOPED_TRACE(rows);
        gPatchInfoCount = rows;
        const std::string refused =
            "(N): the flash has 8 partitions: a table of " + std::to_string(rows) + " rows and 8 entries refused";
        EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(entries_));
        EXPECT_EQ(-1, UPDTMSysInitPatchInfo(entries_, 8));
        EXPECT_EQ(-1, UPDTMSysDoPatch(entries_, 8, &flag));
        EXPECT_EQ(-1, UPDTMSysRollBack(entries_, 8, 1));
        EXPECT_THAT(Logged(), ElementsAre("UPDTMSysGetPartitionInfo" + refused, "UPDTMSysInitPatchInfo" + refused,
                                          "UPDTMSysDoPatch" + refused, "UPDTMSysRollBack" + refused));
    }
    // Eight rows, one of them without a name.
    gPatchInfoCount = 8;
    gPatchInfo[5].part = nullptr;
    EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(entries_));
    EXPECT_THAT(Logged(), ElementsAre("UPDTMSysGetPartitionInfo(N): the flash has 8 partitions: a table of 8 rows and "
                                      "8 entries refused"));
    EXPECT_EQ(0, flag);
    EXPECT_THAT(TakeRequests(), IsEmpty());
    EXPECT_THAT(TakeProgress(), IsEmpty());
}

TEST_F(MsysTest, AnEmptyTableIsNothingToWrite) {
    int32_t flag = 0;
    gPatchInfoCount = 0;
    EXPECT_EQ(0, UPDTMSysDoPatch(entries_, 8, &flag));
    EXPECT_THAT(Logged(), IsEmpty());
    EXPECT_EQ(0, flag);
}

// --- the writes ---

// Without a partition too small and with the flag 0, only the rows that have an image are written,
// each to its own row's device.
TEST_F(MsysTest, OnlyTheMarkedRowsAreWrittenEachToItsOwnDevice) {
    const std::string boot = PutImage(0, 50000);
    const std::string kernel = PutImage(1, 30 * kBlock);
    const std::string apps = PutImage(4, 5 * kBlock + 7);
    PutDumps();
    ASSERT_NO_FATAL_FAILURE(Prepare());

    int32_t flag = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(entries_, 8, &flag));
    EXPECT_EQ(0, flag);
    EXPECT_THAT(Logged(),
                ElementsAre("szCmd=[/bin/dd if=\"/volume1/patch/boot.bin\" of=\"/dev/mtd0\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [boot]",
                            "szCmd=[/bin/dd if=\"/volume1/patch/kernel.bin\" of=\"/dev/mtd1\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [kernel]", "UPDTMSysDoPatch: skip updating [ramdisk]",
                            "UPDTMSysDoPatch: skip updating [system]",
                            "szCmd=[/bin/dd if=\"/volume1/patch/apps.bin\" of=\"/dev/mtd4\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [apps]", "UPDTMSysDoPatch: skip updating [data]",
                            "UPDTMSysDoPatch: skip updating [config]", "UPDTMSysDoPatch: skip updating [spare]"));
    EXPECT_THAT(TakeProgress(), ElementsAre("P:65:", "P:70:", "P:85:"));
    EXPECT_THAT(TakeRequests(), IsEmpty());
    EXPECT_TRUE(DeviceHolds(0, boot));
    EXPECT_TRUE(DeviceHolds(1, kernel));
    EXPECT_TRUE(DeviceHolds(4, apps));
    for (int k : {2, 3, 5, 6, 7}) EXPECT_TRUE(DeviceHolds(k, "")) << k;
}

// With the flag already set, every partition is written, from its image or its dump, and the
// flash is not formatted again.
TEST_F(MsysTest, WithTheFlagSetEveryRowIsWritten) {
    const std::string kernel = PutImage(1, 30 * kBlock);
    PutDumps();
    ASSERT_NO_FATAL_FAILURE(Prepare());

    int32_t flag = 1;
    ASSERT_EQ(0, UPDTMSysDoPatch(entries_, 8, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_THAT(TakeRequests(), IsEmpty());
    EXPECT_THAT(TakeProgress(), ElementsAre("P:65:", "P:70:", "P:75:", "P:80:", "P:85:", "P:90:", "P:95:", "P:100:"));
    EXPECT_THAT(Logged(), Contains("szCmd=[/bin/dd if=\"/volume1/patch/b@ckup/mtd_boot\" of=\"/dev/mtd0\" bs=16384]"));
    EXPECT_TRUE(DeviceHolds(1, kernel));
    for (int k : {0, 2, 3, 4, 5, 6, 7}) EXPECT_TRUE(DeviceHolds(k, DumpBytes(k))) << k;
}

// A partition too small for its image: the flash is formatted with the re-balanced counts (the
// ramdisk, with most to spare, gives the kernel its 3 blocks), the flag is set, and every partition
// is written again, from the patch where it has the image and from the dump otherwise. The dump of
// the ramdisk, which gave blocks away, goes in as far as its partition now reaches.
TEST_F(MsysTest, ARepartitionFormatsWithTheRebalancedCountsAndRewritesEveryRow) {
    const std::string boot = PutImage(0, 50000);
    const std::string kernel = PutImage(1, 34 * kBlock + 1);  // 35 blocks in a partition of 32
    const std::string apps = PutImage(4, 5 * kBlock);
    PutDumps();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_EQ(-3, gPatchInfo[1].balance);
    const Blocks rebalanced = {4, 35, 61, 16, 16, 16, 8, 2};
    ASSERT_NO_FATAL_FAILURE(MakePartitions(rebalanced));

    int32_t flag = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(entries_, 8, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_THAT(TakeRequests(), ElementsAre("M 24 967 -> 0", "M 25 " + BlockList(rebalanced) + " -> 0"));
    EXPECT_THAT(Logged(),
                ElementsAre("UPDTMSysDoPatch(N): NEED RE-PARTITION!!",
                            "szCmd=[/bin/dd if=\"/volume1/patch/boot.bin\" of=\"/dev/mtd0\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [boot]",
                            "szCmd=[/bin/dd if=\"/volume1/patch/kernel.bin\" of=\"/dev/mtd1\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [kernel]",
                            "szCmd=[/bin/dd if=\"/volume1/patch/b@ckup/mtd_ramdisk\" of=\"/dev/mtd2\" bs=16384 count=61]",
                            "UPDTMSysDoPatch: Finish updating [ramdisk]",
                            "szCmd=[/bin/dd if=\"/volume1/patch/b@ckup/mtd_system\" of=\"/dev/mtd3\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [system]",
                            "szCmd=[/bin/dd if=\"/volume1/patch/apps.bin\" of=\"/dev/mtd4\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [apps]",
                            "szCmd=[/bin/dd if=\"/volume1/patch/b@ckup/mtd_data\" of=\"/dev/mtd5\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [data]",
                            "szCmd=[/bin/dd if=\"/volume1/patch/b@ckup/mtd_config\" of=\"/dev/mtd6\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [config]",
                            "szCmd=[/bin/dd if=\"/volume1/patch/b@ckup/mtd_spare\" of=\"/dev/mtd7\" bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [spare]"));
    EXPECT_THAT(TakeProgress(), ElementsAre("P:65:", "P:70:", "P:75:", "P:80:", "P:85:", "P:90:", "P:95:", "P:100:"));

    EXPECT_TRUE(DeviceHolds(0, boot));
    EXPECT_TRUE(DeviceHolds(1, kernel));
    EXPECT_TRUE(DeviceHolds(2, DumpBytes(2).substr(0, 61 * kBlock)));
    EXPECT_TRUE(DeviceHolds(4, apps));
    for (int k : {3, 5, 6, 7}) EXPECT_TRUE(DeviceHolds(k, DumpBytes(k))) << k;

    // The table holds the new layout: the kernel grown, the ramdisk moved and shrunk.
    EXPECT_EQ(static_cast<uint32_t>(35 * kBlock), gPatchInfo[1].size);
    EXPECT_EQ(static_cast<uint32_t>((4 + 35) * kBlock), gPatchInfo[2].start);
    EXPECT_EQ(static_cast<uint32_t>(61 * kBlock), gPatchInfo[2].size);
}

// Before a re-partition every partition must have its image or its dump: a format would empty the
// one that has neither, for good. The refusal comes before any request and any write.
TEST_F(MsysTest, ARepartitionWithoutASourceForEveryPartitionIsRefusedBeforeAnyRequest) {
    PutImage(0, 50000);
    PutImage(1, 34 * kBlock + 1);
    PutDumps();
    fs::remove(DumpPath(6));
    ASSERT_NO_FATAL_FAILURE(Prepare());

    int32_t flag = 0;
    EXPECT_EQ(-1, UPDTMSysDoPatch(entries_, 8, &flag));
    EXPECT_EQ(0, flag);
    EXPECT_THAT(Logged(),
                ElementsAre("UPDTMSysDoPatch(N): NEED RE-PARTITION!!",
                            "UPDTMSysDoPatch(N): partition 6 [config] has neither [/volume1/patch/config.bin] "
                            "nor [/volume1/patch/b@ckup/mtd_config]"));
    EXPECT_THAT(TakeRequests(), IsEmpty());
    EXPECT_THAT(TakeProgress(), IsEmpty());
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_TRUE(DeviceHolds(k, "")) << k;
    // The table is as the fill left it: no re-balancing happened.
    EXPECT_EQ(-3, gPatchInfo[1].balance);
    EXPECT_EQ(0, gPatchInfo[2].delta);
}

TEST_F(MsysTest, ARepartitionThatCannotHappen) {
    struct Case {
        const char *what;
        int groupUpdate;
        void (*arrange)();
        std::vector<std::string> lines;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"a group update lacks an image",
         1,
         [] {},
         {"UPDTMSysDoPatch(N): NEED RE-PARTITION!!",
          "UPDTMSysDoPatch(N): failed to update. [ramdisk.bin] does not exist"},
         {}},
        // No row but the kernel has a block to spare beyond its data.
        {"no donor",
         0,
         [] {
             for (int k = 0; k < 8; ++k)
                 if (1 != k) gPatchInfo[k].balance = 0;
         },
         {"UPDTMSysDoPatch(N): NEED RE-PARTITION!!", "ErrUPDTAdjustPartitionSize(N): negative balance",
          "UPDTMSysDoPatch(N): fail to resize"},
         {}},
        {"the format refused",
         0,
         [] { vexa_test::RefuseRequest("M24"); },
         {"UPDTMSysDoPatch(N): NEED RE-PARTITION!!", "UPDTMSysFormat(N): failed to format, errno = 5",
          "UPDTMSysDoPatch(N): fail to resize"},
         {"M 24 967 -> -1 EIO"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PutImage(0, 50000);
        PutImage(1, 34 * kBlock + 1);
        PutDumps();
        ASSERT_NO_FATAL_FAILURE(Prepare());
        gGroupUpdate = c.groupUpdate;
        c.arrange();

        int32_t flag = 0;
        EXPECT_EQ(-1, UPDTMSysDoPatch(entries_, 8, &flag));
        EXPECT_EQ(0, flag);
        EXPECT_THAT(Logged(), ElementsAreArray(c.lines));
        EXPECT_THAT(TakeRequests(), ElementsAreArray(c.requests));
        EXPECT_THAT(TakeProgress(), IsEmpty());
        for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_TRUE(DeviceHolds(k, "")) << k;
        fs::remove("/.testbed/ioctl.refuse");
    }
}

// A group update with every image in the patch re-partitions and writes them all.
TEST_F(MsysTest, AGroupUpdateWithEveryImageRepartitions) {
    std::vector<std::string> images;
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) images.push_back(PutImage(k, static_cast<size_t>(kBlock)));
    images[1] = PutImage(1, 34 * kBlock);
    ASSERT_NO_FATAL_FAILURE(Prepare());
    gGroupUpdate = 1;
    // Every partition but the kernel has one block of image: the boot partition (4 blocks, 3 to
    // spare) and the ramdisk (63 to spare) could give; the ramdisk gives both.
    const Blocks rebalanced = {4, 34, 62, 16, 16, 16, 8, 2};
    ASSERT_NO_FATAL_FAILURE(MakePartitions(rebalanced));

    int32_t flag = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(entries_, 8, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_THAT(TakeRequests(), ElementsAre("M 24 967 -> 0", "M 25 " + BlockList(rebalanced) + " -> 0"));
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_TRUE(DeviceHolds(k, images[static_cast<size_t>(k)])) << k;
}

// A dd that fails ends the writes with -1; the partitions after it are not touched.
TEST_F(MsysTest, AFailedWriteEndsThePatch) {
    PutImage(0, 50000);
    PutImage(1, 30 * kBlock);
    PutImage(4, kBlock);
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_NO_FATAL_FAILURE(MakePartition(1, 8));  // too small for the kernel's 30 blocks

    int32_t flag = 0;
    EXPECT_EQ(-1, UPDTMSysDoPatch(entries_, 8, &flag));
    const std::vector<std::string> logged = Logged();
    ASSERT_EQ(4u, logged.size());
    EXPECT_EQ("szCmd=[/bin/dd if=\"/volume1/patch/kernel.bin\" of=\"/dev/mtd1\" bs=16384]", logged[2]);
    EXPECT_EQ(
        "status.cpp:N UPDTExecute(N): failed to execute cmd=[/bin/dd if=\"/volume1/patch/kernel.bin\" "
        "of=\"/dev/mtd1\" bs=16384], ret = 1",
        logged[3]);
    EXPECT_THAT(TakeProgress(), ElementsAre("P:65:"));
    EXPECT_TRUE(DeviceHolds(4, ""));
}

// The commands are the unit's own text, letter for letter: each path between double quotes.
TEST_F(MsysTest, TheCommandsPutEachPathBetweenDoubleQuotes) {
    SetPatchDir("/tmp/patch");
    static const std::array<std::string, UPDT_MSYS_PARTITIONS> parts = {"P0", "P1", "P2", "P3",
                                                                        "P4", "P5", "P6", "P7"};
    static const std::array<std::string, UPDT_MSYS_PARTITIONS> files = {
        "f0.bin", "f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin", "f6.bin", "f7.bin"};
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) {
        gPatchInfo[k].part = parts[k].c_str();
        gPatchInfo[k].file = files[k].c_str();
        WriteAll("/tmp/patch/b@ckup/mtd_" + parts[k], DumpBytes(k));
    }
    const std::string image = Pattern(3 * kBlock, 5);
    WriteAll("/tmp/patch/f1.bin", image);
    ASSERT_NO_FATAL_FAILURE(Prepare());

    int32_t flag = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(entries_, 8, &flag));
    EXPECT_THAT(Logged(), Contains("szCmd=[/bin/dd if=\"/tmp/patch/f1.bin\" of=\"/dev/mtd1\" bs=16384]"));
    EXPECT_TRUE(DeviceHolds(1, image));

    ASSERT_EQ(0, UPDTMSysRollBack(entries_, 8, 0));
    EXPECT_THAT(Logged(), Contains("UPDTMSysRollBack(N): command=[/bin/dd if=\"/tmp/patch/b@ckup/mtd_P3\" "
                                   "of=\"/dev/mtd3\" bs=16384]"));
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_TRUE(DeviceHolds(k, DumpBytes(k))) << k;
}

// A patch directory or image name with quotes, "$", backquotes and backslashes reaches dd as the
// name it is: inside the double quotes each of the four is escaped, and nothing else runs.
TEST_F(MsysTest, NamesReachDdAsTheyAre) {
    SetPatchDir("/volume1/it's $(touch ran) `touch ran2` \"$HOME\" \\`touch ran4`");
    gPatchInfo[0].file = "boot $(touch ran3)\\.bin";
    const std::string boot = Pattern(50000, 9);
    WriteAll(std::string(gszPatchDir) + "/" + gPatchInfo[0].file, boot);
    PutDumps();
    ASSERT_NO_FATAL_FAILURE(Prepare());

    const std::string escapedDir =
        "/volume1/it's \\$(touch ran) \\`touch ran2\\` \\\"\\$HOME\\\" \\\\\\`touch ran4\\`";
    int32_t flag = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(entries_, 8, &flag));
    EXPECT_THAT(Logged(), Contains("szCmd=[/bin/dd if=\"" + escapedDir +
                                   "/boot \\$(touch ran3)\\\\.bin\" of=\"/dev/mtd0\" bs=16384]"));
    EXPECT_TRUE(DeviceHolds(0, boot));

    ASSERT_EQ(0, UPDTMSysRollBack(entries_, 8, 0));
    EXPECT_THAT(Logged(), Contains("UPDTMSysRollBack(N): command=[/bin/dd if=\"" + escapedDir +
                                   "/b@ckup/mtd_spare\" of=\"/dev/mtd7\" bs=16384]"));
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_TRUE(DeviceHolds(k, DumpBytes(k))) << k;
    for (const char *ran : {"ran", "ran2", "ran3", "ran4", "/ran", "/ran2", "/ran3", "/ran4"}) {
        EXPECT_FALSE(fs::exists(ran)) << ran;
    }
}

// --- the roll-back ---

// After a re-partition the roll-back formats with the sizes read before the update, then puts
// every dump back on its partition.
TEST_F(MsysTest, TheRollBackAfterARepartitionFormatsWithTheSavedSizesFirst) {
    PutDumps();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    // The flash as a re-partition left it.
    const Blocks rebalanced = {4, 35, 61, 16, 16, 16, 8, 2};
    ASSERT_EQ(0, UPDTMSysFormat(rebalanced.data(), 8));
    TakeRequests();

    ASSERT_EQ(0, UPDTMSysRollBack(entries_, 8, 1));
    EXPECT_THAT(TakeRequests(), ElementsAre("M 24 967 -> 0", "M 25 " + BlockList(kOldBlocks) + " -> 0"));
    std::vector<std::string> expected;
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) {
        expected.push_back("UPDTMSysRollBack(N): command=[/bin/dd if=\"/volume1/patch/b@ckup/mtd_" +
                           std::string(kParts[k]) + "\" of=\"/dev/mtd" + std::to_string(k) + "\" bs=16384]");
        expected.push_back("UPDTMSysRollBack: Finish updating [" + std::string(kParts[k]) + "]");
    }
    EXPECT_THAT(Logged(), ElementsAreArray(expected));
    EXPECT_THAT(TakeProgress(), ElementsAre("P:65:", "P:70:", "P:75:", "P:80:", "P:85:", "P:90:", "P:95:", "P:100:"));
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_TRUE(DeviceHolds(k, DumpBytes(k))) << k;

    // The driver reports the old layout again.
    FisImageDesc after[UPDT_MSYS_PARTITIONS];
    ASSERT_EQ(8, UPDTMSysGetPartitionInfo(after));
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_EQ(entries_[k].size, after[k].size) << k;
}

TEST_F(MsysTest, TheRollBackWithoutARepartitionWritesTheDumpsAlone) {
    PutDumps();
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_EQ(0, UPDTMSysRollBack(entries_, 8, 0));
    EXPECT_THAT(TakeRequests(), IsEmpty());
    EXPECT_EQ(16u, Logged().size());
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_TRUE(DeviceHolds(k, DumpBytes(k))) << k;
}

TEST_F(MsysTest, TheRollBackFails) {
    struct Case {
        const char *what;
        int32_t flag;
        void (*arrange)();
        std::vector<std::string> lines;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        // The format would empty a partition that no dump can fill again: nothing is touched.
        {"a dump missing before a format",
         1,
         [] { fs::remove("/volume1/patch/b@ckup/mtd_data"); },
         {"UPDTMSysRollBack(N): partition 5 [data] has no dump [/volume1/patch/b@ckup/mtd_data]"},
         {}},
        {"the format refused",
         1,
         [] { vexa_test::RefuseRequest("M25"); },
         {"UPDTMSysFormat(N): failed to partition, errno = 5", "UPDTMSysRollBack(N): fail to resize"},
         {"M 24 967 -> 0", "M 25 4 32 64 16 16 16 8 2 -> -1 EIO"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PutDumps();
        ASSERT_NO_FATAL_FAILURE(Prepare());
        c.arrange();
        EXPECT_EQ(-1, UPDTMSysRollBack(entries_, 8, c.flag));
        EXPECT_THAT(Logged(), ElementsAreArray(c.lines));
        EXPECT_THAT(TakeRequests(), ElementsAreArray(c.requests));
        EXPECT_THAT(TakeProgress(), IsEmpty());
        for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_TRUE(DeviceHolds(k, "")) << k;
        fs::remove("/.testbed/ioctl.refuse");
    }
}

// Without the flag a missing dump ends the roll-back at its partition; the ones before it are back.
TEST_F(MsysTest, AMissingDumpEndsTheRollBackAtItsPartition) {
    PutDumps();
    fs::remove(DumpPath(2));
    ASSERT_NO_FATAL_FAILURE(Prepare());
    EXPECT_EQ(-1, UPDTMSysRollBack(entries_, 8, 0));
    EXPECT_THAT(TakeRequests(), IsEmpty());
    EXPECT_THAT(TakeProgress(), ElementsAre("P:65:", "P:70:"));
    EXPECT_TRUE(DeviceHolds(0, DumpBytes(0)));
    EXPECT_TRUE(DeviceHolds(1, DumpBytes(1)));
    for (int k = 2; k < UPDT_MSYS_PARTITIONS; ++k) EXPECT_TRUE(DeviceHolds(k, "")) << k;
}

}  // namespace
