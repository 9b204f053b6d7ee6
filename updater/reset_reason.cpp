// After a failed run on the one build that needs it, the upgrade reason leaves the package services.
#include <cstring>

#include <vexa/error.h>
#include <vexa/keyvalue.h>
#include <vexa/list.h>
#include <vexa/servicecfg.h>

#include "internal/log.h"
#include "internal/owners.h"
#include "updater.h"

namespace {
constexpr const char *kUpgradeReason = "oxm-upgrade";
}  // namespace

// The failed update must not leave the package services believing an upgrade is under way: the
// reason leaves each one's custom list, which is written to the runtime file and so wins over the
// default and override files. Every failure is logged and the next service is tried.
void UPDTResetPackageServicesReason(void) {
    vexa::StrList names(1024);
    vexa::StrList custom(1024);
    if (!names || !custom) {
        UPDT_LOG("Failed to alloc list " NLIBC_ERR_FMT, NLIBC_ERR_ARGS);
        return;
    }
    if (VEXAServiceEnum(names.address()) < 0) {
        UPDT_LOG("Failed to enum service " NLIBC_ERR_FMT, NLIBC_ERR_ARGS);
        return;
    }
    for (int i = 0; i < names->nItem; ++i) {
        const char *szName = NLIBCListGet(names.get(), i);
        if (nullptr == szName || 0 == VEXAServiceIsPackage(szName)) continue;
        NLIBCListReset(custom.get());
        if (VEXAServiceCfgConfigInfoGet(szName, SERVICECFG_INFO_CUSTOM, custom.address()) < 0) {
            UPDT_LOG("Failed to get info of %s " NLIBC_ERR_FMT, szName, NLIBC_ERR_ARGS);
            continue;
        }
        const int idx = NLIBCListFind(custom.get(), kUpgradeReason);
        if (idx < 0) continue;
        if (nullptr == NLIBCListRemove(custom.get(), idx) ||
            VEXAServiceCfgConfigInfoSet(szName, SERVICECFG_INFO_CUSTOM, custom.get()) < 0) {
            UPDT_LOG("Failed to reset %s " NLIBC_ERR_FMT, szName, NLIBC_ERR_ARGS);
        }
    }
}

void UPDTResetUpgradeReason(void) {
    char szBuild[16] = {};
    if (NLIBCFileGetKeyValue(UPDT_SYS_VERSION_FILE, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        UPDT_LOG("Failed to get build number " NLIBC_ERR_FMT, NLIBC_ERR_ARGS);
        return;
    }
    if (0 != std::strcmp(szBuild, "7135")) {
        UPDT_LOG("No need to reset reason for v.%s ", szBuild);
        return;
    }
    UPDT_LOG("Start reset reason for v.%s ", szBuild);
    UPDTResetPackageServicesReason();
}
