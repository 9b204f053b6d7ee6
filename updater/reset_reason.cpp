// After a failed run on the one build that needs it, the upgrade reason leaves the package services.
#include <cstring>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "internal/log.h"
#include "updater.h"

void UPDTResetPackageServicesReason(void);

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
