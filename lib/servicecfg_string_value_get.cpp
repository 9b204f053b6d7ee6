// VEXAServiceCfgStringValueGet: a top-level string of a service's effective object.
#include <cstdio>

#include <vexa/servicecfg.h>

#include "internal/error_record.h"
#include "internal/servicecfg_json.h"

extern "C" {

int VEXAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf) {
    NLIBC_CHECK_ARG(nullptr != szServ, -1);
    NLIBC_CHECK_ARG(nullptr != szKey, -1);
    NLIBC_CHECK_ARG(nullptr != szBuf, -1);
    NLIBC_CHECK_ARG(0 < cbBuf, -1);

    // Override and runtime members replace the default's; a missing or invalid default file gives
    // -1.
    vexa::servicecfg::UniqueJson root(VEXAServiceCfgRootObjectGet(szServ));
    if (!root) return -1;
    json_object *pValue = nullptr;
    // An absent key gives 0 and leaves szBuf untouched, while a present non-string is an error.
    if (!vexa::servicecfg::GetMember(root.get(), szKey, &pValue)) return 0;
    if (!json_object_is_type(pValue, json_type_string)) {
        NLIBC_ERR_SET(NLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    // A longer value is cut: an 8-byte buffer keeps 7 bytes and a NUL, and the call still returns
    // 1.
    std::snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", json_object_get_string(pValue));
    return 1;
}

}  // extern "C"
