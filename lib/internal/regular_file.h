// Opening a small configuration or status file for reading without ever blocking in the open.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "internal/handles.h"

namespace vexa {

enum class RegularOpen { Ok, Missing, Failed, StatFailed, NotRegular };

// A FIFO without a writer would hold a plain open for ever, and a device may do the same: the
// open does not wait, and whatever is not a regular file is refused once fstat has seen it.
// On a refusal `pStat` is untouched and errno tells why (EINVAL for what is not a regular file).
inline UniqueFile OpenRegularFile(const char *szPath, RegularOpen &why, struct stat *pStat = nullptr) {
    UniqueFd fd(open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        why = ENOENT == errno ? RegularOpen::Missing : RegularOpen::Failed;
        return nullptr;
    }
    struct stat st;
    if (0 != fstat(fd.get(), &st)) {
        why = RegularOpen::StatFailed;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        why = RegularOpen::NotRegular;
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    UniqueFile fp(fdopen(fd.get(), "r"));
    if (!fp) {
        why = RegularOpen::Failed;
        return nullptr;
    }
    fd.release();
    if (nullptr != pStat) *pStat = st;
    why = RegularOpen::Ok;
    return fp;
}

}  // namespace vexa
