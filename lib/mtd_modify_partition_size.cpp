// VEXAMTDModifyPartitionSize: the driver moves and resizes the partition behind an MTD device.
#include <cstdint>

#include <vexa/mtd.h>

#include "internal/mtd_device.h"

extern "C" {

int VEXAMTDModifyPartitionSize(const char *szMtd, uint32_t offset, uint32_t size) {
    if (nullptr == szMtd) {
        vexa::LogMtdParamError(VEXA_MTD_CALLER);
        return -1;
    }
    vexa::UniqueFd fd = vexa::OpenMtdReadWrite(VEXA_MTD_CALLER, szMtd);
    if (!fd) return -1;
    MTD_PART_SIZE_INFO info = {offset, size};
    if (-1 == ioctl(fd.get(), VEXA_MTD_REQ_PART_SIZE, &info)) {
        const int err = errno;
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szMtd, err);
        return -1;
    }
    return 0;
}

}  // extern "C"
