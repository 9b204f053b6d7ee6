// VEXAMTDModifyFISEntry: the driver rewrites one entry of the FIS directory.
#include <vexa/mtd.h>

#include "internal/log.h"
#include "internal/mtd_device.h"

extern "C" {

int VEXAMTDModifyFISEntry(const char *szMtd, const MtdFisEntry *pEntry) {
    if (nullptr == szMtd || nullptr == pEntry) {
        vexa::LogMtdParamError(VEXA_MTD_CALLER);
        return -1;
    }
    // Opened for writing, unlike the device queries that open read-only, because this request has
    // the driver change the FIS directory entry on the device.
    vexa::UniqueFd fd = vexa::OpenMtdReadWrite(VEXA_MTD_CALLER, szMtd);
    if (!fd) return -1;
    if (-1 == ioctl(fd.get(), VEXA_MTD_REQ_FIS_ENTRY, pEntry)) {
        // errno is copied straight after the ioctl fails, so the logging call cannot change the
        // value that gets reported.
        const int err = errno;
        VEXA_LOG_FUNC(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szMtd, err);
        return -1;
    }
    return 0;
}

}  // extern "C"
