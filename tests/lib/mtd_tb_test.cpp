// The MTD device operations in a unit: refused arguments, missing devices, and the unit's flash as
// its driver plays it (the directory read, erase, lock, the driver's own two requests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vexa/mtd.h>

#include "logged_lines.h"
#include "mtd_flash.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using mtd_test::AtLine;
using mtd_test::Bytes;
using mtd_test::FlashLog;
using mtd_test::kErr;
using mtd_test::MtdTest;
using vexa_test::TakeLogged;

// A device node the unit does not have.
constexpr const char *kMissing = "/dev/mtd7";

// The unit's zImage window in the default layout: 2 MiB at 0x40000 of the flash, 64 KiB blocks.
constexpr const char *kZImage = "/dev/mtd1";
constexpr uint32_t kZImageBase = 0x40000;
constexpr uint32_t kZImageSize = 0x200000;
constexpr uint32_t kBlock = 0x10000;

// Test data that no erased or zeroed flash holds.
Bytes Pattern(size_t length, unsigned seed) {
    Bytes bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) % 239);
    return bytes;
}

// The zImage window full of data, and the flash on both sides of it too, so that an erase shows
// where it went.
void FillZImageAndNeighbours() {
    mtd_test::WriteDevice("/dev/mtd0", 0, Pattern(0x40000, 1));
    mtd_test::WriteDevice(kZImage, 0, Pattern(kZImageSize, 2));
    mtd_test::WriteDevice("/dev/mtd2", 0, Pattern(0x40000, 3));
}

// The flash image with [start, start + length) of the zImage window erased.
Bytes Erased(Bytes image, uint32_t start, uint32_t length) {
    image.replace(kZImageBase + start, length, length, '\xFF');
    return image;
}

std::string EraseLine(uint32_t start, uint32_t length, const std::string &result) {
    char line[128];
    std::snprintf(line, sizeof line, "erase mtd1 start=0x%x length=0x%x -> %s", start, length, result.c_str());
    return line;
}

// A refused call: its operation's name in the line, and whatever it was handed left as it was.
struct Refusal {
    const char *what;
    const char *func;
    std::function<int()> call;
};

// The buffers the refusals are handed; a refusal writes none of them.
unsigned char gInfo[64];
unsigned char gDir[512];
int gUsed;
MtdFisEntry gEntry;

std::vector<Refusal> Refusals(const char *szMtd) {
    return {
        {"info: no device", "VEXAMTDGetDeviceInfo", [] { return VEXAMTDGetDeviceInfo(nullptr, gInfo, 32); }},
        {"info: no buffer", "VEXAMTDGetDeviceInfo", [=] { return VEXAMTDGetDeviceInfo(szMtd, nullptr, 32); }},
        {"info: 31 bytes", "VEXAMTDGetDeviceInfo", [=] { return VEXAMTDGetDeviceInfo(szMtd, gInfo, 31); }},
        {"info: 0 bytes", "VEXAMTDGetDeviceInfo", [=] { return VEXAMTDGetDeviceInfo(szMtd, gInfo, 0); }},
        {"info: -1 bytes", "VEXAMTDGetDeviceInfo", [=] { return VEXAMTDGetDeviceInfo(szMtd, gInfo, -1); }},
        {"info: INT_MIN bytes", "VEXAMTDGetDeviceInfo", [=] { return VEXAMTDGetDeviceInfo(szMtd, gInfo, INT_MIN); }},
        {"directory: no device", "VEXAMTDGetPartitionInfo",
         [] { return VEXAMTDGetPartitionInfo(nullptr, nullptr, 0, &gUsed); }},
        {"directory: no count", "VEXAMTDGetPartitionInfo",
         [=] { return VEXAMTDGetPartitionInfo(szMtd, nullptr, 0, nullptr); }},
        {"directory: buffer of 0", "VEXAMTDGetPartitionInfo",
         [=] { return VEXAMTDGetPartitionInfo(szMtd, gDir, 0, &gUsed); }},
        {"directory: buffer of -256", "VEXAMTDGetPartitionInfo",
         [=] { return VEXAMTDGetPartitionInfo(szMtd, gDir, -256, &gUsed); }},
        {"directory: size without buffer", "VEXAMTDGetPartitionInfo",
         [=] { return VEXAMTDGetPartitionInfo(szMtd, nullptr, 256, &gUsed); }},
        {"erase: no device", "VEXAMTDErasePartition", [] { return VEXAMTDErasePartition(nullptr); }},
        {"range: no device", "VEXAMTDErasePartitionRange", [] { return VEXAMTDErasePartitionRange(nullptr, 0, 1); }},
        {"range: length 0", "VEXAMTDErasePartitionRange", [=] { return VEXAMTDErasePartitionRange(szMtd, 0, 0); }},
        {"lock: no device", "VEXAMTDILock", [] { return VEXAMTDILock(nullptr, 1); }},
        {"unlock: no device", "VEXAMTDILock", [] { return VEXAMTDUnlock(nullptr); }},
        {"resize: no device", "VEXAMTDModifyPartitionSize", [] { return VEXAMTDModifyPartitionSize(nullptr, 0, 0); }},
        {"FIS entry: no device", "VEXAMTDModifyFISEntry", [] { return VEXAMTDModifyFISEntry(nullptr, &gEntry); }},
        {"FIS entry: no entry", "VEXAMTDModifyFISEntry", [=] { return VEXAMTDModifyFISEntry(szMtd, nullptr); }},
    };
}

// Each refusal gives -1 and its one line, and writes nothing it was handed.
void ExpectRefusals(const char *szMtd) {
    for (const Refusal &r : Refusals(szMtd)) {
        SCOPED_TRACE(r.what);
        std::memset(gInfo, 0xA5, sizeof gInfo);
        std::memset(gDir, 0xA5, sizeof gDir);
        gUsed = 12345;
        EXPECT_EQ(-1, r.call());
        EXPECT_THAT(TakeLogged(), MatchesRegex(AtLine(r.func, "parameter error")));
        EXPECT_EQ(std::vector<unsigned char>(sizeof gInfo, 0xA5), std::vector<unsigned char>(gInfo, gInfo + sizeof gInfo));
        EXPECT_EQ(std::vector<unsigned char>(sizeof gDir, 0xA5), std::vector<unsigned char>(gDir, gDir + sizeof gDir));
        EXPECT_EQ(12345, gUsed);
    }
}

// A refusal never reaches the device: the flash sees no open.
TEST_F(MtdTest, RefusedArgumentsAreParameterErrorsThatOpenNothing) {
    FlashLog log;
    ExpectRefusals(kZImage);
    EXPECT_THAT(log.Lines(), IsEmpty());
}

// A device that is not there: the read-only opens say so without its name, the read-write ones
// with it.
TEST_F(MtdTest, AMissingDeviceGivesTheOpenLineOfItsMode) {
    const std::string readOnly = "fail to open mtd device, errno = 2";
    const std::string readWrite = std::string("fail to open mtd device ") + kMissing + ", errno = 2";
    unsigned char info[32];
    int used = 777;
    const MtdFisEntry entry = {"zImage", 0, 0, 0};
    struct Case {
        const char *func;
        std::string text;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"VEXAMTDGetDeviceInfo", readOnly, [&] { return VEXAMTDGetDeviceInfo(kMissing, info, sizeof info); }},
        {"VEXAMTDGetPartitionInfo", readOnly, [&] { return VEXAMTDGetPartitionInfo(kMissing, nullptr, 0, &used); }},
        {"VEXAMTDErasePartition", readWrite, [] { return VEXAMTDErasePartition(kMissing); }},
        {"VEXAMTDErasePartitionRange", readWrite, [] { return VEXAMTDErasePartitionRange(kMissing, 0, 0x10000); }},
        {"VEXAMTDILock", readWrite, [] { return VEXAMTDILock(kMissing, 1); }},
        {"VEXAMTDILock", readWrite, [] { return VEXAMTDUnlock(kMissing); }},
        {"VEXAMTDModifyPartitionSize", readWrite, [] { return VEXAMTDModifyPartitionSize(kMissing, 0, 0x10000); }},
        {"VEXAMTDModifyFISEntry", readWrite, [&] { return VEXAMTDModifyFISEntry(kMissing, &entry); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        EXPECT_EQ(-1, c.call());
        EXPECT_THAT(TakeLogged(), MatchesRegex(AtLine(c.func, c.text)));
    }
    EXPECT_EQ(777, used);
}

// 64 bytes: the driver fills the first 32 and the rest is zeroed, not left as it was.
TEST_F(MtdTest, DeviceInformationZeroesTheWholeBuffer) {
    unsigned char info[64];
    std::memset(info, 0xA5, sizeof info);
    FlashLog log;
    ASSERT_EQ(0, VEXAMTDGetDeviceInfo(kZImage, info, sizeof info));
    EXPECT_EQ("", TakeLogged());
    EXPECT_THAT(log.Lines(), ElementsAre("open mtd1 rdonly -> 0", "getinfo mtd1 -> 0 size=0x200000 erasesize=0x10000",
                                         "close mtd1"));

    mtd_info_user driver = mtd_test::DriverInfo(kZImage);
    EXPECT_EQ(0, std::memcmp(&driver, info, sizeof driver));
    EXPECT_EQ(MTD_NORFLASH, info[0]);
    uint32_t size = 0;
    uint32_t erasesize = 0;
    std::memcpy(&size, info + 8, sizeof size);
    std::memcpy(&erasesize, info + 12, sizeof erasesize);
    EXPECT_EQ(kZImageSize, size);
    EXPECT_EQ(kBlock, erasesize);
    EXPECT_EQ(std::vector<unsigned char>(32, 0), std::vector<unsigned char>(info + 32, info + 64));
}

// The whole window, as one MEMERASE of all of it: the window is erased flash, and not one byte
// outside it changed.
TEST_F(MtdTest, EraseOfTheWholeWindowIsOneRequest) {
    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"whole device", [] { return VEXAMTDErasePartition(kZImage); }},
        {"range {0, size}", [] { return VEXAMTDErasePartitionRange(kZImage, 0, kZImageSize); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FillZImageAndNeighbours();
        const Bytes before = mtd_test::FlashImage();
        FlashLog log;
        EXPECT_EQ(0, c.call());
        EXPECT_EQ("", TakeLogged());
        EXPECT_THAT(log.Lines(), ElementsAre("open mtd1 rdwr -> 0", "getinfo mtd1 -> 0 size=0x200000 erasesize=0x10000",
                                             EraseLine(0, kZImageSize, "0"), "close mtd1"));
        EXPECT_TRUE(Erased(before, 0, kZImageSize) == mtd_test::FlashImage()) << "the flash is not as expected";
    }
}

// Part of the window: exactly the blocks asked for.
TEST_F(MtdTest, EraseOfARangeTakesThoseBlocksAlone) {
    FillZImageAndNeighbours();
    const Bytes before = mtd_test::FlashImage();
    FlashLog log;
    EXPECT_EQ(0, VEXAMTDErasePartitionRange(kZImage, kBlock, 2 * kBlock));
    EXPECT_THAT(log.Requests(), ElementsAre("getinfo mtd1 -> 0 size=0x200000 erasesize=0x10000",
                                            EraseLine(kBlock, 2 * kBlock, "0")));
    EXPECT_TRUE(Erased(before, kBlock, 2 * kBlock) == mtd_test::FlashImage()) << "the flash is not as expected";
}

// A range that does not lie within the window is refused once the device's size is known, before
// any erase: the flash sees the open and MEMGETINFO, and no MEMERASE.
TEST_F(MtdTest, ARangePastTheWindowIsRefusedBeforeAnyErase) {
    FillZImageAndNeighbours();
    const Bytes before = mtd_test::FlashImage();
    struct Case {
        uint32_t start;
        uint32_t length;
    };
    const Case cases[] = {
        {kZImageSize, kBlock},             // starts at the end
        {kZImageSize + kBlock, kBlock},    // starts past it
        {0xFFFF0000u, kBlock},
        {0, kZImageSize + kBlock},         // longer than the window
        {kBlock, kZImageSize},             // one block past the end
        {1, kZImageSize},                  // one byte past the end
        {kZImageSize - kBlock, kBlock + 1},
        {kBlock, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "start 0x" << c.start << " length 0x" << c.length);
        FlashLog log;
        EXPECT_EQ(-1, VEXAMTDErasePartitionRange(kZImage, c.start, c.length));
        EXPECT_THAT(TakeLogged(), MatchesRegex(AtLine("VEXAMTDErasePartitionRange", "parameter error")));
        EXPECT_THAT(log.Lines(), ElementsAre("open mtd1 rdwr -> 0", "getinfo mtd1 -> 0 size=0x200000 erasesize=0x10000",
                                             "close mtd1"));
    }
    EXPECT_TRUE(before == mtd_test::FlashImage()) << "the flash changed";
}

// A range within the window but not on block boundaries is the driver's to refuse.
TEST_F(MtdTest, AMisalignedRangeReachesTheDriverAndFails) {
    FillZImageAndNeighbours();
    const Bytes before = mtd_test::FlashImage();
    FlashLog log;
    EXPECT_EQ(-1, VEXAMTDErasePartitionRange(kZImage, 1, kBlock));
    EXPECT_EQ(kErr + "Could not erase MTD device: /dev/mtd1, errno = 22\n\n", TakeLogged());
    EXPECT_THAT(log.Requests(), ElementsAre("getinfo mtd1 -> 0 size=0x200000 erasesize=0x10000",
                                            EraseLine(1, kBlock, "-1 EINVAL")));
    EXPECT_TRUE(before == mtd_test::FlashImage()) << "the flash changed";
}

// Only 1 locks; 2, 0 and -1 unlock, as VEXAMTDUnlock does. A locked window refuses the erase.
TEST_F(MtdTest, OnlyOneLocks) {
    const std::string lockLine = "lock mtd1 start=0x0 length=0x200000 -> 0";
    const std::string unlockLine = "unlock mtd1 start=0x0 length=0x200000 -> 0";
    struct Case {
        const char *what;
        std::function<int()> call;
        std::string request;
        bool erasable;
    };
    const Case cases[] = {
        {"bLock 1", [] { return VEXAMTDILock(kZImage, 1); }, lockLine, false},
        {"bLock 2", [] { return VEXAMTDILock(kZImage, 2); }, unlockLine, true},
        {"bLock 1 again", [] { return VEXAMTDILock(kZImage, 1); }, lockLine, false},
        {"bLock 0", [] { return VEXAMTDILock(kZImage, 0); }, unlockLine, true},
        {"bLock 1 once more", [] { return VEXAMTDILock(kZImage, 1); }, lockLine, false},
        {"bLock -1", [] { return VEXAMTDILock(kZImage, -1); }, unlockLine, true},
        {"bLock 1 at last", [] { return VEXAMTDILock(kZImage, 1); }, lockLine, false},
        {"VEXAMTDUnlock", [] { return VEXAMTDUnlock(kZImage); }, unlockLine, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FlashLog log;
        EXPECT_EQ(0, c.call());
        EXPECT_EQ("", TakeLogged());
        EXPECT_THAT(log.Requests(), ElementsAre("getinfo mtd1 -> 0 size=0x200000 erasesize=0x10000", c.request));
        if (c.erasable) {
            EXPECT_EQ(0, VEXAMTDErasePartitionRange(kZImage, 0, kBlock));
            EXPECT_EQ("", TakeLogged());
        } else {
            EXPECT_EQ(-1, VEXAMTDErasePartitionRange(kZImage, 0, kBlock));
            EXPECT_EQ(kErr + "Could not erase MTD device: /dev/mtd1, errno = 13\n\n", TakeLogged());
        }
    }
}

}  // namespace
