// VEXAServiceCfgRootObjectSet: a service's file of one type replaced by an object.
#include <vexa/servicecfg.h>

#include "internal/error_record.h"
#include "internal/servicecfg_json.h"

extern "C" {

int VEXAServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int type) {
    NLIBC_CHECK_ARG(nullptr != szServ, -1);
    NLIBC_CHECK_ARG(nullptr != pObj, -1);

    char szPath[vexa::servicecfg::kPathSize];
    if (0 != VEXAServiceCfgConfigPathGet(type, szServ, szPath, sizeof szPath)) return -1;
    return 0 == VEXAServiceCfgObjectWrite(szPath, pObj) ? 0 : -1;
}

}  // extern "C"
