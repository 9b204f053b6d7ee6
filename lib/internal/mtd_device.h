// Opening an MTD device for one call, and the request over a range of it that erase and lock share.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include <vexa/mtd.h>

#include "internal/handles.h"

namespace vexa {

// The operation a message speaks for: its lines carry the operation's own name, not a helper's.
struct MtdCaller {
    const char *szFunc;
    int line;
};
#define VEXA_MTD_CALLER (::vexa::MtdCaller{__func__, __LINE__})

inline void LogMtdParamError(MtdCaller at) { syslog(LOG_ERR, "%s(%d): parameter error", at.szFunc, at.line); }

// For reading: the open failure's line names no device.
inline UniqueFd OpenMtdReadOnly(MtdCaller at, const char *szMtd) {
    UniqueFd fd(open(szMtd, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", at.szFunc, at.line, err);
    }
    return fd;
}

// For requests that change the flash or the driver's tables.
inline UniqueFd OpenMtdReadWrite(MtdCaller at, const char *szMtd) {
    UniqueFd fd(open(szMtd, O_RDWR | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", at.szFunc, at.line, szMtd, err);
    }
    return fd;
}

// Opens szMtd read-write, asks the driver for its size, lets pick choose the range from it (false
// refuses the call as a parameter error) and issues request over that range; a refused request is
// logged, without prefix, as "Could not <szWhat> MTD device". 0, or -1.
template <typename Pick>
int MtdRangeRequest(MtdCaller at, const char *szMtd, unsigned long request, const char *szWhat, Pick pick) {
    UniqueFd fd = OpenMtdReadWrite(at, szMtd);
    if (!fd) return -1;
    mtd_info_user info = {};
    if (0 != ioctl(fd.get(), MEMGETINFO, &info)) {
        const int err = errno;
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", at.szFunc, at.line, szMtd, err);
        return -1;
    }
    erase_info_user range = {};
    if (!pick(info.size, range)) {
        LogMtdParamError(at);
        return -1;
    }
    if (-1 == ioctl(fd.get(), request, &range)) {
        const int err = errno;
        syslog(LOG_ERR, "Could not %s MTD device: %s, errno = %d\n", szWhat, szMtd, err);
        return -1;
    }
    return 0;
}

// The whole device, as erase and lock take it.
inline bool WholeDevice(uint32_t size, erase_info_user &range) {
    range.start = 0;
    range.length = size;
    return true;
}

}  // namespace vexa
