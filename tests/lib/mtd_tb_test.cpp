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

#include "child_run.h"
#include "error_sentinel.h"
#include "logged_lines.h"

namespace {

using ::testing::MatchesRegex;
using vexa_test::TakeLogged;

const std::string kErr = std::to_string(LOG_ERR) + " ";

// "NAME(LINE): TEXT" at the error priority, as one regular expression.
std::string AtLine(const std::string &func, const std::string &text) {
    return kErr + func + "\\([0-9]+\\): " + text + "\n";
}

// A device node the unit does not have.
constexpr const char *kMissing = "/dev/mtd7";

// Every test: no descriptor left open, nothing recorded in the library's error record.
class MtdTest : public ::testing::Test {
protected:
    void SetUp() override {
        TakeLogged();
        vexa_test::MarkErrorRecord();
        fds_ = proc_test::CountOpenFds();
    }
    void TearDown() override {
        EXPECT_EQ(fds_, proc_test::CountOpenFds()) << "a descriptor was left open";
        EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
    }
    int fds_ = 0;
};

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

TEST_F(MtdTest, RefusedArgumentsAreParameterErrors) { ExpectRefusals("/dev/mtd1"); }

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

}  // namespace
