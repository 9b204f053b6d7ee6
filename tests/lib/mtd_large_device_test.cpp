// The erase of a range on a device larger than 2 GiB, where the end of a range can pass 32 bits.
// No flash of the testbed is that large (its image would fill the memory), so this test answers
// the two requests itself: its own ioctl, which the library meets before the C library's, reports
// a device of 3.75 GiB and records each MEMERASE; the device node is a scratch file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include <vexa/mtd.h>

#include "libc_names.h"
#include "logged_lines.h"
#include "test_files.h"

namespace {

constexpr uint32_t kDeviceSize = 0xF0000000u;
constexpr uint32_t kBlock = 0x10000;

std::vector<erase_info_user> gErases;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == MEMGETINFO) {
        auto *info = static_cast<mtd_info_user *>(arg);
        *info = {};
        info->type = MTD_NORFLASH;
        info->size = kDeviceSize;
        info->erasesize = kBlock;
        return 0;
    }
    if (request == MEMERASE) {
        gErases.push_back(*static_cast<const erase_info_user *>(arg));
        return 0;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, kLibcIoctlName));
    return real(fd, request, arg);
}

namespace {

using ::testing::MatchesRegex;
using vexa_test::TakeLogged;

class LargeDeviceTest : public vexa_test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        device_ = (dir_ / "mtd1").string();
        vexa_test::WriteAll(device_, "");
        gErases.clear();
        TakeLogged();
    }
    std::string device_;
};

// A range up to the device's very end is erased; one whose end lies past it is refused, also when
// start + length passes 2^32 and so, taken in 32 bits, would seem to end early within the device.
TEST_F(LargeDeviceTest, ARangeEndingPastTheDeviceIsRefusedWhereverItsEndWraps) {
    struct Case {
        uint32_t start;
        uint32_t length;
        bool erased;
    };
    const Case cases[] = {
        {0x80000000u, kDeviceSize - 0x80000000u, true},      // to the end
        {0, kDeviceSize, true},                              // all of it
        {0x80000000u, 0x90000000u, false},                   // its end wraps to 0x10000000
        {kDeviceSize - kBlock, 0x10000000u + kBlock, false},  // its end wraps to 0x10000000
        {kDeviceSize - kBlock, kBlock + 1, false},           // one byte past, no wrap
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "start 0x" << c.start << " length 0x" << c.length);
        gErases.clear();
        if (c.erased) {
            EXPECT_EQ(0, VEXAMTDErasePartitionRange(device_.c_str(), c.start, c.length));
            EXPECT_EQ("", TakeLogged());
            ASSERT_EQ(1u, gErases.size());
            EXPECT_EQ(c.start, gErases[0].start);
            EXPECT_EQ(c.length, gErases[0].length);
        } else {
            EXPECT_EQ(-1, VEXAMTDErasePartitionRange(device_.c_str(), c.start, c.length));
            EXPECT_THAT(TakeLogged(),
                        MatchesRegex(std::to_string(LOG_ERR) + " VEXAMTDErasePartitionRange\\([0-9]+\\): parameter error\n"));
            EXPECT_TRUE(gErases.empty());
        }
    }
}

}  // namespace
