// VEXAMTDErasePartition: erases a whole MTD device.
#include <vexa/mtd.h>

#include "internal/mtd_device.h"

extern "C" {

int VEXAMTDErasePartition(const char *szMtd) {
    if (nullptr == szMtd) {
        vexa::LogMtdParamError(VEXA_MTD_CALLER);
        return -1;
    }
    return vexa::MtdRangeRequest(VEXA_MTD_CALLER, szMtd, MEMERASE, "erase", vexa::WholeDevice);
}

}  // extern "C"
