// VEXAServiceCfgRootObjectGetByType: one configuration file of a service, as its root object.
#include <unistd.h>

#include <vexa/file.h>
#include <vexa/servicecfg.h>

#include "internal/error_record.h"
#include "internal/servicecfg_json.h"

namespace vexa::servicecfg {

json_object *LoadServiceFile(const char *szServ, int type, bool refuseUnreadable) {
    char szPath[kPathSize];
    if (0 != VEXAServiceCfgConfigPathGet(type, szServ, szPath, sizeof szPath)) {
        VEXA_LOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    const bool regular = 1 == NLIBCFileIsRegular(szPath);
    if (SERVICECFG_TYPE_DEFAULT == type && !regular) {
        VEXA_LOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    // An override or runtime file that is missing, or that cannot be read or parsed, changes
    // nothing: it reads as an empty object and stays where it is.
    UniqueJson root;
    if (regular && FileRead::kUnreadable == ReadJsonFile(szPath, &root) && refuseUnreadable) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return nullptr;
    }
    if (!root) root.reset(json_object_new_object());
    if (!root) {
        VEXA_LOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
        return nullptr;
    }
    if (SERVICECFG_TYPE_DEFAULT != type) {
        if (IsObject(root.get())) return root.release();
        // A root of another kind could never be merged; the file goes, so that the next write
        // starts afresh.
        VEXA_LOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ, type,
                 szPath);
        unlink(szPath);
        return nullptr;
    }
    if (!IsObject(root.get())) {
        VEXA_LOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
        return nullptr;
    }
    if (0 != VEXAServiceCfgValidate(szPath)) {
        VEXA_LOG(LOG_ERR, "Failed to validate service file [%s]", szPath);
        return nullptr;
    }
    return root.release();
}

}  // namespace vexa::servicecfg

extern "C" {

json_object *VEXAServiceCfgRootObjectGetByType(const char *szServ, int type) {
    NLIBC_CHECK_ARG_LOG(((void *)0) != szServ, nullptr);
    return vexa::servicecfg::LoadServiceFile(szServ, type, false);
}

}  // extern "C"
