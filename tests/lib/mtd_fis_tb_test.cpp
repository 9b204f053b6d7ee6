// The FIS directory on the unit's flash: its read by count and by copy, and the driver's two
// requests that move a partition's window and rewrite one directory entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vexa/mtd.h>
#include <vexa/proc.h>

#include "logged_lines.h"
#include "mtd_flash.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using mtd_test::AtLine;
using mtd_test::Bytes;
using mtd_test::FlashLog;
using mtd_test::kErr;
using vexa_test::TakeLogged;

constexpr const char *kFisDir = "/dev/mtd5";
constexpr uint32_t kFisDirSize = 0x10000;
constexpr size_t kEntry = sizeof(FisImageDesc);

// Every test: no descriptor left open, nothing in the library's error record.
using MtdFisTest = mtd_test::MtdTest;

// The default unit's directory, in its order.
const std::vector<std::string> kNames = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};

// A buffer of exactly cb bytes on the heap, so that the sanitizer build sees a write past it.
struct Buffer {
    explicit Buffer(size_t cb) : bytes(static_cast<unsigned char *>(std::malloc(cb))), size(cb) {
        std::memset(bytes.get(), 0xA5, cb);
    }
    Bytes Head(size_t cb) const { return Bytes(reinterpret_cast<const char *>(bytes.get()), cb); }
    struct Free {
        void operator()(unsigned char *p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> bytes;
    size_t size;
};

std::vector<std::string> NamesOf(const Bytes &directory) {
    std::vector<std::string> names;
    for (const FisImageDesc &entry : mtd_test::Entries(directory)) names.push_back(mtd_test::Name(entry));
    return names;
}

// The directory read: one open, 256-byte reads up to and including the erased entry, one close.
std::vector<std::string> DirectoryReads(int entries) {
    std::vector<std::string> lines = {"open mtd5 rdonly -> 0"};
    for (int i = 0; i <= entries; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "read mtd5 offset=0x%x length=0x100 -> 0x100", static_cast<unsigned>(i * kEntry));
        lines.push_back(line);
    }
    lines.push_back("close mtd5");
    return lines;
}

// Six entries, then erased flash: counted, then copied into a buffer of exactly their size.
TEST_F(MtdFisTest, SixEntriesAreCountedThenCopied) {
    const Bytes raw = mtd_test::ReadDevice(kFisDir);
    ASSERT_EQ(kNames, NamesOf(raw));

    int used = -1;
    FlashLog count;
    EXPECT_EQ(6, VEXAMTDGetPartitionInfo(kFisDir, nullptr, 0, &used));
    EXPECT_EQ(1536, used);
    EXPECT_THAT(count.Lines(), ElementsAreArray(DirectoryReads(6)));

    Buffer buffer(1536);
    used = -1;
    FlashLog copy;
    EXPECT_EQ(6, VEXAMTDGetPartitionInfo(kFisDir, buffer.bytes.get(), 1536, &used));
    EXPECT_EQ(1536, used);
    EXPECT_TRUE(raw.substr(0, 1536) == buffer.Head(1536)) << "the copied entries differ from the flash";
    EXPECT_THAT(copy.Lines(), ElementsAreArray(DirectoryReads(6)));
    EXPECT_EQ("", TakeLogged());
}

// One byte short: the five entries that fit are copied, the sixth is refused, nothing is stored.
TEST_F(MtdFisTest, ABufferOneByteShortHoldsFiveEntriesAndFails) {
    const Bytes raw = mtd_test::ReadDevice(kFisDir);
    Buffer buffer(1535);
    int used = 4242;
    EXPECT_EQ(-1, VEXAMTDGetPartitionInfo(kFisDir, buffer.bytes.get(), 1535, &used));
    EXPECT_THAT(TakeLogged(), MatchesRegex(AtLine("VEXAMTDGetPartitionInfo", "not enough memory")));
    EXPECT_EQ(4242, used);
    EXPECT_TRUE(raw.substr(0, 5 * kEntry) == buffer.Head(5 * kEntry)) << "the first five entries differ";
    EXPECT_TRUE(Bytes(255, '\xA5') == Bytes(reinterpret_cast<const char *>(buffer.bytes.get()) + 5 * kEntry, 255))
        << "the buffer's tail was written";
}

// An erased directory holds no entry: the count is 0 and so is the byte count.
TEST_F(MtdFisTest, AnErasedDirectoryHasNoEntries) {
    ASSERT_EQ(0, VEXAMTDErasePartition(kFisDir));
    int used = -1;
    FlashLog log;
    EXPECT_EQ(0, VEXAMTDGetPartitionInfo(kFisDir, nullptr, 0, &used));
    EXPECT_EQ(0, used);
    EXPECT_THAT(log.Lines(), ElementsAreArray(DirectoryReads(0)));
    EXPECT_EQ("", TakeLogged());
}

// A window of valid entries to its very end, with no erased entry to end the directory: the read
// at the end gives no entry and the call fails, counting or copying.
TEST_F(MtdFisTest, ADirectoryWithoutItsEndFailsAtTheWindowsEnd) {
    ASSERT_EQ(0, VEXAMTDErasePartition(kFisDir));
    Bytes entries;
    for (uint32_t i = 0; i < kFisDirSize / kEntry; ++i) {
        entries += mtd_test::AsBytes(mtd_test::Entry("part" + std::to_string(i), i * 0x10000, 0x10000, 0x100));
    }
    mtd_test::WriteDevice(kFisDir, 0, entries);
    TakeLogged();

    const std::string failed = AtLine("VEXAMTDGetPartitionInfo", "failed to read from /dev/mtd5\\(errno = [0-9]+\\)");
    int used = 4242;
    FlashLog log;
    EXPECT_EQ(-1, VEXAMTDGetPartitionInfo(kFisDir, nullptr, 0, &used));
    EXPECT_THAT(TakeLogged(), MatchesRegex(failed));
    EXPECT_EQ(4242, used);
    // Every entry was read; the read at the window's end gives nothing.
    const std::vector<std::string> lines = log.Lines();
    EXPECT_THAT(lines, Contains("read mtd5 offset=0xff00 length=0x100 -> 0x100"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("write"))));

    Buffer buffer(kFisDirSize + kEntry);
    EXPECT_EQ(-1, VEXAMTDGetPartitionInfo(kFisDir, buffer.bytes.get(), static_cast<int>(buffer.size), &used));
    EXPECT_THAT(TakeLogged(), MatchesRegex(failed));
    EXPECT_EQ(4242, used);
}

// 'M' 22 moves the device's window: the driver reports the new size, and a read through the
// device, by this process and by a later dd, meets the flash's bytes at the new offset.
TEST_F(MtdFisTest, ThePartitionSizeRequestMovesTheWindow) {
    // Data over the part of the rd.gz window that the zImage device is moved onto, and beyond.
    const uint32_t rdBase = 0x240000;
    const uint32_t newOffset = 0x300000;
    const uint32_t newSize = 0x100000;
    Bytes data(0x180000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4099) % 253);
    mtd_test::WriteDevice("/dev/mtd2", newOffset - rdBase - 0x40000, data);
    const Bytes expected = mtd_test::FlashImage().substr(newOffset, newSize);

    FlashLog log;
    EXPECT_EQ(0, VEXAMTDModifyPartitionSize("/dev/mtd1", newOffset, newSize));
    EXPECT_EQ("", TakeLogged());
    EXPECT_THAT(log.Lines(), ElementsAre("open mtd1 rdwr -> 0", "partsize mtd1 offset=0x300000 size=0x100000 -> 0",
                                         "close mtd1"));

    unsigned char info[32];
    ASSERT_EQ(0, VEXAMTDGetDeviceInfo("/dev/mtd1", info, sizeof info));
    uint32_t size = 0;
    std::memcpy(&size, info + 8, sizeof size);
    EXPECT_EQ(newSize, size);
    EXPECT_TRUE(expected == mtd_test::ReadDevice("/dev/mtd1")) << "this process reads other bytes";

    FILE *dd = NLIBCProcPopen("/bin/dd", "r", "if=/dev/mtd1", "bs=65536", "status=none", nullptr);
    ASSERT_NE(nullptr, dd);
    Bytes byDd;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, dd)) > 0;) byDd.append(chunk, n);
    EXPECT_EQ(0, NLIBCProcPclose(dd));
    EXPECT_TRUE(expected == byDd) << "dd reads other bytes (" << byDd.size() << " of them)";
}

// 'M' 23 gives the named entry its new base, size and data length, and changes no other byte of
// the directory.
TEST_F(MtdFisTest, TheFisEntryRequestRewritesThreeFieldsOfOneEntry) {
    const Bytes before = mtd_test::ReadDevice(kFisDir);
    const MtdFisEntry entry = {"zImage", 0x50000, 0x1f0000, 0x123456};
    FlashLog log;
    EXPECT_EQ(0, VEXAMTDModifyFISEntry(kFisDir, &entry));
    EXPECT_EQ("", TakeLogged());
    EXPECT_THAT(log.Lines(), ElementsAre("open mtd5 rdwr -> 0",
                                         "fisentry mtd5 name=\"zImage\" base=0x50000 size=0x1f0000 datalen=0x123456 -> 0",
                                         "close mtd5"));

    Bytes expected = before;
    const auto put = [&expected](size_t at, uint32_t value) {
        expected.replace(at, sizeof value, reinterpret_cast<const char *>(&value), sizeof value);
    };
    put(kEntry + offsetof(FisImageDesc, flash_base), 0x50000);
    put(kEntry + offsetof(FisImageDesc, size), 0x1f0000);
    put(kEntry + offsetof(FisImageDesc, data_length), 0x123456);
    EXPECT_TRUE(expected == mtd_test::ReadDevice(kFisDir)) << "other bytes of the directory changed";
}

// The driver's refusals of its two requests, each with its own line; nothing moves or changes.
TEST_F(MtdFisTest, RefusedDriverRequestsGiveTheirLines) {
    const Bytes directory = mtd_test::ReadDevice(kFisDir);
    const Bytes image = mtd_test::FlashImage();

    EXPECT_EQ(-1, VEXAMTDModifyPartitionSize("/dev/mtd1", 0x40000, 0));
    EXPECT_EQ(kErr + "Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22\n\n", TakeLogged());
    EXPECT_EQ(-1, VEXAMTDModifyPartitionSize("/dev/mtd1", 0xff0000, 0x20000));
    EXPECT_EQ(kErr + "Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22\n\n", TakeLogged());
    EXPECT_EQ(0x200000u, mtd_test::DriverInfo("/dev/mtd1").size);

    const MtdFisEntry unknown = {"kernel", 0x40000, 0x200000, 0x1000};
    EXPECT_EQ(-1, VEXAMTDModifyFISEntry(kFisDir, &unknown));
    EXPECT_EQ(kErr + "VEXAMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 22\n\n",
              TakeLogged());
    EXPECT_TRUE(directory == mtd_test::ReadDevice(kFisDir)) << "the directory changed";
    EXPECT_TRUE(image == mtd_test::FlashImage()) << "the flash changed";
}

}  // namespace
