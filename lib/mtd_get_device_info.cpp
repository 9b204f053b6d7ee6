// VEXAMTDGetDeviceInfo: the driver's record of an MTD device (size, erase size, type).
#include <cstring>
#include <sys/ioctl.h>

#include <vexa/mtd.h>

#include "internal/log.h"
#include "internal/mtd_device.h"

extern "C" {

int VEXAMTDGetDeviceInfo(const char *szMtd, void *pInfo, int cbInfo) {
    // The size is compared as the signed number it is: a negative one must not reach the memset
    // below as a huge unsigned count.
    if (nullptr == szMtd || nullptr == pInfo || cbInfo < static_cast<int>(sizeof(mtd_info_user))) {
        vexa::LogMtdParamError(VEXA_MTD_CALLER);
        return -1;
    }
    std::memset(pInfo, 0, static_cast<size_t>(cbInfo));
    vexa::UniqueFd fd = vexa::OpenMtdReadOnly(VEXA_MTD_CALLER, szMtd);
    if (!fd) return -1;
    if (-1 == ioctl(fd.get(), MEMGETINFO, pInfo)) {
        const int err = errno;
        VEXA_LOG_AT(LOG_ERR, "fail to get mtd size, errno = %d", err);
        return -1;
    }
    return 0;
}

}  // extern "C"
