// NLIBCFileCheckKeyValue: whether a key of a key=value file has a given value, letter case aside.
#include <strings.h>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "internal/error_record.h"
#include "internal/log.h"

extern "C" {

int NLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue, int dflt) {
    NLIBC_CHECK_ARG(nullptr != szFile, 0);
    NLIBC_CHECK_ARG(nullptr != szKey, 0);
    NLIBC_CHECK_ARG(nullptr != szValue, 0);

    char value[512] = {};
    const int result = NLIBCFileGetKeyValue(szFile, szKey, value, sizeof value, 0);
    if (result < 0) {
        // A missing file and a value too long to hold both land here: neither is the default.
        VEXA_LOG(LOG_DEBUG, "NLIBCFileGetKeyValue(%s) failed " NLIBC_ERR_FMT, szKey, NLIBC_ERR_ARGS);
        return 0;
    }
    if (result == 0) return dflt;
    return strcasecmp(value, szValue) == 0 ? 1 : 0;
}

}  // extern "C"
