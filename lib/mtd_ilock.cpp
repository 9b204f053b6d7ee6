// VEXAMTDILock: write-protects a whole MTD device, or lifts the protection.
#include <vexa/mtd.h>

#include "internal/mtd_device.h"

extern "C" {

int VEXAMTDILock(const char *szMtd, int bLock) {
    if (nullptr == szMtd) {
        vexa::LogMtdParamError(VEXA_MTD_CALLER);
        return -1;
    }
    // Only 1 locks: any other value unlocks.
    const unsigned long request = 1 == bLock ? MEMLOCK : MEMUNLOCK;
    return vexa::MtdRangeRequest(VEXA_MTD_CALLER, szMtd, request, "lock/unlock", vexa::WholeDevice);
}

}  // extern "C"
