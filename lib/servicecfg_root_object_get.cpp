// VEXAServiceCfgRootObjectGet: the effective service object of the default, override and runtime files.
#include <vexa/servicecfg.h>

#include "internal/error_record.h"
#include "internal/servicecfg_json.h"

extern "C" {

json_object *VEXAServiceCfgRootObjectGet(const char *szServ) {
    NLIBC_CHECK_ARG_LOG(((void *)0) != szServ, nullptr);

    json_object *pRoot = VEXAServiceCfgRootObjectGetByType(szServ, SERVICECFG_TYPE_DEFAULT);
    if (nullptr == pRoot) return nullptr;
    // Administrative changes first, then those of the running system, each winning over the last.
    for (int type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        vexa::servicecfg::UniqueJson layer(VEXAServiceCfgRootObjectGetByType(szServ, type));
        VEXAServiceCfgObjectMerge(layer.get(), pRoot);
    }
    return pRoot;
}

}  // extern "C"
