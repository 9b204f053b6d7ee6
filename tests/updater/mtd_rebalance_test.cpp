// The re-balancing of MTD partitions: which rows give erase blocks, and how the rows move and grow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../lib/logged_lines.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "mtd_flash.h"

namespace {

constexpr uint32_t kBlock = 0x10000;

// A row of the MTD template with a partition of `blocks` erase blocks at block `at` and the given
// balance; the images written are those with fneedupdate 1.
UpdtPatchInfo Row(const char *part, const char *file, uint32_t at, uint32_t blocks, int32_t balance, int32_t write) {
    return {part, file, at * kBlock, 0, blocks * kBlock, balance, 0, write, 1};
}

class RebalanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        gEraseBlockSize = static_cast<int>(kBlock);
        std::fill(std::begin(table_), std::end(table_), UpdtPatchInfo{});
        vexa_test::TakeLogged();
    }

    // The unit of the worked example: RedBoot with 5 blocks to spare, zImage 2 short, rd.gz with 3
    // to spare, and the reserved partitions.
    void WorkedExample() {
        table_[0] = Row("RedBoot", "RedBoot.msys", 0, 8, 5, 1);
        table_[1] = Row("zImage", "zImage", 8, 32, -2, 1);
        table_[2] = Row("rd.gz", "rd.bin", 40, 64, 3, 1);
        table_[3] = Row("vendor", "vendor", 104, 4, 2, 0);
        table_[4] = Row("RedBoot Config", "RedBoot Config", 108, 1, 1, 0);
        table_[5] = Row("FIS Directory", "FIS Directory", 109, 1, 0, 0);
        count_ = 6;
    }

    UpdtPatchInfo table_[UPDT_PATCH_INFO_ROWS];
    int count_ = 0;
};

TEST_F(RebalanceTest, TheWorkedExampleTakesBothBlocksFromTheRamdisk) {
    WorkedExample();
    UpdtPatchInfo before[UPDT_PATCH_INFO_ROWS];
    std::copy(std::begin(table_), std::end(table_), before);

    ASSERT_EQ(0, ErrUPDTAdjustPartitionSize(table_, count_));

    // The boot loader never gives, however much it has to spare.
    EXPECT_EQ(5, table_[0].balance);
    EXPECT_EQ(0, table_[0].delta);
    EXPECT_EQ(before[0].start, table_[0].start);
    EXPECT_EQ(before[0].size, table_[0].size);

    EXPECT_EQ(2, table_[1].delta);
    EXPECT_EQ(0, table_[1].balance);
    EXPECT_EQ(8 * kBlock, table_[1].start);
    EXPECT_EQ(34 * kBlock, table_[1].size);
    EXPECT_EQ(1, table_[1].fneedupdate);

    EXPECT_EQ(-2, table_[2].delta);
    EXPECT_EQ(1, table_[2].balance);
    EXPECT_EQ(42 * kBlock, table_[2].start);
    EXPECT_EQ(62 * kBlock, table_[2].size);
    EXPECT_EQ(1, table_[2].fneedupdate);

    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(0, std::memcmp(&before[i], &table_[i], sizeof(UpdtPatchInfo))) << table_[i].part;
    }
    EXPECT_EQ("", vexa_test::TakeLogged());
}

TEST_F(RebalanceTest, OfTwoEqualDonorsTheEarlierGives) {
    table_[0] = Row("zImage", "zImage", 0, 4, -1, 1);
    table_[1] = Row("rd.gz", "rd.bin", 4, 4, 2, 1);
    table_[2] = Row("extra", "extra", 8, 4, 2, 1);
    count_ = 3;

    ASSERT_EQ(0, ErrUPDTAdjustPartitionSize(table_, count_));
    EXPECT_EQ(-1, table_[1].delta);
    EXPECT_EQ(0, table_[2].delta);
    EXPECT_EQ(5 * kBlock, table_[1].start);
    EXPECT_EQ(3 * kBlock, table_[1].size);
    // What the second gave the first has come back by the third: it stays.
    EXPECT_EQ(8 * kBlock, table_[2].start);
    EXPECT_EQ(4 * kBlock, table_[2].size);
}

TEST_F(RebalanceTest, AShortfallOnlyReservedOrBootLoaderRowsCouldCoverFails) {
    table_[0] = Row("RedBoot", "REDBOOT.MSYS", 0, 8, 5, 0);
    table_[1] = Row("zImage", "zImage", 8, 4, -2, 1);
    table_[2] = Row("rd.gz", "rd.bin", 12, 4, 1, 1);
    table_[3] = Row("vendor", "vendor", 16, 4, 3, 0);
    table_[4] = Row("RedBoot Config", "RedBoot Config", 20, 4, 3, 0);
    table_[5] = Row("FIS Directory", "FIS Directory", 24, 4, 3, 0);
    count_ = 6;
    UpdtPatchInfo before[UPDT_PATCH_INFO_ROWS];
    std::copy(std::begin(table_), std::end(table_), before);

    EXPECT_EQ(-1, ErrUPDTAdjustPartitionSize(table_, count_));
    EXPECT_THAT(vexa_test::TakeLogged(),
                ::testing::MatchesRegex("3 ErrUPDTAdjustPartitionSize\\([0-9]+\\): negative balance\n"));
    // The one block rd.gz could give was moved; nothing was moved or resized.
    EXPECT_EQ(-1, table_[1].balance);
    EXPECT_EQ(1, table_[1].delta);
    EXPECT_EQ(0, table_[2].balance);
    EXPECT_EQ(-1, table_[2].delta);
    for (int i = 0; i < count_; ++i) {
        EXPECT_EQ(before[i].start, table_[i].start) << i;
        EXPECT_EQ(before[i].size, table_[i].size) << i;
        EXPECT_EQ(before[i].fneedupdate, table_[i].fneedupdate) << i;
    }
}

TEST_F(RebalanceTest, AReservedRowReceivesButNeitherGrowsNorMoves) {
    WorkedExample();
    table_[1].balance = 0;  // zImage fits
    table_[3].balance = -1; // vendor is one block short
    UpdtPatchInfo before[UPDT_PATCH_INFO_ROWS];
    std::copy(std::begin(table_), std::end(table_), before);

    ASSERT_EQ(0, ErrUPDTAdjustPartitionSize(table_, count_));
    EXPECT_EQ(1, table_[3].delta);
    EXPECT_EQ(0, table_[3].balance);
    EXPECT_EQ(before[3].start, table_[3].start);
    EXPECT_EQ(before[3].size, table_[3].size);
    EXPECT_EQ(0, table_[3].fneedupdate);
    // The donor shrinks; the reserved rows behind it stay where they are.
    EXPECT_EQ(-1, table_[2].delta);
    EXPECT_EQ(before[2].start, table_[2].start);
    EXPECT_EQ(63 * kBlock, table_[2].size);
    EXPECT_EQ(0, std::memcmp(&before[4], &table_[4], sizeof(UpdtPatchInfo)));
    EXPECT_EQ(0, std::memcmp(&before[5], &table_[5], sizeof(UpdtPatchInfo)));
}

TEST_F(RebalanceTest, TheMovesWalkPastTheCountToTheFirstRowWithoutAName) {
    // The reserved row's gain is not passed on, so rd.gz's gift moves every row behind it, also
    // one past the count.
    table_[0] = Row("vendor", "vendor", 0, 4, -1, 0);
    table_[1] = Row("rd.gz", "rd.bin", 4, 4, 2, 1);
    table_[2] = Row("extra", "extra", 8, 4, 0, 0);
    ASSERT_EQ(0, ErrUPDTAdjustPartitionSize(table_, 2));
    EXPECT_EQ(3 * kBlock, table_[1].size);
    EXPECT_EQ(7 * kBlock, table_[2].start);
    EXPECT_EQ(4 * kBlock, table_[2].size);
    EXPECT_EQ(1, table_[2].fneedupdate);
}

}  // namespace
