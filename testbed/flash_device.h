// The unit's NOR flash chip and its MTD driver, as the unit's programs meet them: windows onto one
// image file, NOR writes, erase blocks, lock bits, stuck bits and the driver's own two requests.
#pragma once

#include <cstdint>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "flash_layout.h"

namespace flash {

// The appliance driver's own requests: a partition takes a new place and size, and a FIS
// directory entry takes new values.
struct PartitionSizeRequest {
    uint32_t offset;
    uint32_t size;
};
struct FisEntryRequest {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(PartitionSizeRequest) == 8);
static_assert(sizeof(FisEntryRequest) == 28);
static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(erase_info_user) == 8);

constexpr unsigned int kPartitionSizeRequest = 0x40084D16;  // 'M' 22, written, 8 bytes
constexpr unsigned int kFisEntryRequest = 0x401C4D17;       // 'M' 23, written, 28 bytes
static_assert(kPartitionSizeRequest == _IOW('M', 22, PartitionSizeRequest));
static_assert(kFisEntryRequest == _IOW('M', 23, FisEntryRequest));

// Each operation returns its result, or minus an errno as the driver would give it.
class Device {
public:
    // The image file, and the windows (with their erase sizes) onto it.
    bool Open(const std::string &image_path, std::vector<Window> windows, std::string *error);
    ~Device();

    const Window *WindowOf(int device) const;
    const std::vector<Window> &windows() const { return windows_; }

    ssize_t Read(int device, uint64_t offset, size_t length, char *out);
    // New bits are the old ones AND the data; CORRUPT inverts the data's first byte on the way.
    ssize_t Write(int device, uint64_t offset, const char *data, size_t length, bool corrupt);
    int GetInfo(int device, mtd_info_user *info) const;
    int Erase(int device, uint32_t start, uint32_t length);
    int SetLock(int device, uint32_t start, uint32_t length, bool lock);
    int MovePartition(int device, uint32_t offset, uint32_t size);
    int RewriteFisEntry(const FisEntryRequest &request);

    void LockAll();
    // That bit of that byte of the image reads 0 from now on; false past the image's end.
    bool AddStuckBit(uint64_t offset, int bit);

private:
    bool AnyLocked(uint64_t begin, uint64_t end) const;
    void ClearStuckBits(uint64_t begin, uint64_t end);
    bool ReadImage(uint64_t at, size_t length, unsigned char *out) const;
    bool WriteImage(uint64_t at, size_t length, const unsigned char *data);

    int fd_ = -1;
    uint64_t image_size_ = 0;
    std::vector<Window> windows_;
    uint64_t lock_unit_ = 1;  // every erase size is a multiple of it
    std::vector<bool> locked_;
    std::vector<std::pair<uint64_t, unsigned char>> stuck_;  // byte offset, mask of the bit
};

}  // namespace flash
