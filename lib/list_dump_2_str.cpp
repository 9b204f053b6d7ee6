// Joining the items of a STR_LIST into one text.
#include <cstring>

#include <vexa/list.h>

#include "internal/error_record.h"

extern "C" {

int NLIBCListDump2Str(const STR_LIST *pList, const char *szSep, char *szBuf, int cbBuf) {
    if (nullptr == pList || nullptr == szSep || nullptr == szBuf || cbBuf <= 0) {
        NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
        VEXA_LOG(LOG_ERR, "Parameter error");
        return -1;
    }
    std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
    size_t cbSep = std::strlen(szSep);
    size_t total = 0;
    char *pOut = szBuf;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *szItem = NLIBCListGet(pList, i);
        size_t len = std::strlen(szItem);
        total += len + (i > 0 ? cbSep : 0);
        // What was joined so far stays in the buffer, terminated by the zeroing above.
        if (total >= static_cast<size_t>(cbBuf)) {
            NLIBC_ERR_SET(NLIBC_ERR_OVERFLOW);
            return -1;
        }
        if (i > 0 && cbSep > 0) {
            std::memcpy(pOut, szSep, cbSep);
            pOut += cbSep;
        }
        std::memcpy(pOut, szItem, len);
        pOut += len;
    }
    return static_cast<int>(total);
}

}  // extern "C"
