// VEXAMTDErasePartitionRange: erases part of an MTD device; the driver wants whole erase blocks.
#include <cstdint>

#include <vexa/mtd.h>

#include "internal/mtd_device.h"

extern "C" {

int VEXAMTDErasePartitionRange(const char *szMtd, uint32_t start, uint32_t length) {
    if (nullptr == szMtd || 0 == length) {
        vexa::LogMtdParamError(VEXA_MTD_CALLER);
        return -1;
    }
    // The range must lie within the device. start + length could wrap in 32 bits on a large
    // device and pass; length against what is left after start cannot.
    auto pick = [start, length](uint32_t size, erase_info_user &range) {
        if (start >= size || length > size || length > size - start) return false;
        range.start = start;
        range.length = length;
        return true;
    };
    return vexa::MtdRangeRequest(VEXA_MTD_CALLER, szMtd, MEMERASE, "erase", pick);
}

}  // extern "C"
