// VEXADiskSysDevicePathGet: the device that holds the system partition on the disk.
#include <cstdio>

#include <vexa/conf.h>
#include <vexa/disk.h>

#include "internal/log.h"

extern "C" {

int VEXADiskSysDevicePathGet(char *szDevPath, int cbDevPath) {
    const int raid = VEXAConfSupportRaid();
    // A negative size would reach snprintf as a huge one: it is refused like no size at all.
    if (nullptr == szDevPath || cbDevPath <= 0) {
        VEXA_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    const size_t cb = static_cast<size_t>(cbDevPath);
    if (raid) {
        std::snprintf(szDevPath, cb, "%s", "/dev/md0");
    } else {
        std::snprintf(szDevPath, cb, "%s/%sa1", "/dev", "sd");
    }
    return 0;
}

}  // extern "C"
