// VEXAMTDGetPartitionInfo: counts, and copies, the entries of the FIS directory on its device.
#include <cstring>

#include <vexa/mtd.h>
#include <vexa/proc.h>

#include "internal/log.h"
#include "internal/mtd_device.h"

namespace {

// Erased flash ends the directory.
bool EndsDirectory(const FisImageDesc &entry) { return 0xFF == static_cast<unsigned char>(entry.name[0]); }

}  // namespace

extern "C" {

int VEXAMTDGetPartitionInfo(const char *szMtd, void *pBuf, int cbBuf, int *pcbUsed) {
    const bool copying = nullptr != pBuf;
    if (nullptr == szMtd || nullptr == pcbUsed || (copying && cbBuf <= 0) || (!copying && 0 != cbBuf)) {
        vexa::LogMtdParamError(VEXA_MTD_CALLER);
        return -1;
    }
    vexa::UniqueFd fd = vexa::OpenMtdReadOnly(VEXA_MTD_CALLER, szMtd);
    if (!fd) return -1;

    auto *pOut = static_cast<unsigned char *>(pBuf);
    int entries = 0;
    int cbUsed = 0;
    for (;;) {
        FisImageDesc entry;
        std::memset(&entry, 0, sizeof entry);
        // The read wrapper keeps errno as it was before the call; that is the value logged.
        const ssize_t cbRead = NLIBCProcRead(fd.get(), &entry, sizeof entry);
        if (static_cast<ssize_t>(sizeof entry) != cbRead) {
            const int err = errno;
            VEXA_LOG_AT(LOG_ERR, "failed to read from %s(errno = %d)", szMtd, err);
            return -1;
        }
        if (EndsDirectory(entry)) {
            *pcbUsed = cbUsed;
            return entries;
        }
        ++entries;
        cbUsed += static_cast<int>(sizeof entry);
        if (!copying) continue;
        // The entries before this one stay in the buffer; the byte count is not stored.
        if (cbUsed > cbBuf) {
            VEXA_LOG_AT(LOG_ERR, "not enough memory");
            return -1;
        }
        std::memcpy(pOut + (cbUsed - static_cast<int>(sizeof entry)), &entry, sizeof entry);
    }
}

}  // extern "C"
