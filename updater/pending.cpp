// Steps of the program that are not built yet: each refuses, so no run can report a success it did not have.
#include "internal/log.h"
#include "updater.h"

namespace {
int NotBuilt(const char *szWhat) {
    UPDT_LOG("%s is not available in this build", szWhat);
    return -1;
}
}  // namespace

int UPDTRunUpdate(const UpdtRunOptions &) {
    NotBuilt("the update run");
    UPDTSetProgress(UPDT_PHASE_ANALYSIS, UPDT_ERR_PARAM);
    return UPDT_ERR_PARAM;
}
int UPDTDoSoftCheck(void) {
    NotBuilt("the soft pre-check");
    return UPDT_ERR_SOFT_CHECK;
}
int UPDTRunHookTable(int) { return NotBuilt("the hook table"); }
int UPDTGetSysVersion(const char *, UpdtSysVersion *, int *pError) {
    if (pError) *pError = UPDT_ERR_SYS_VERSION;
    return NotBuilt("the system version reader");
}
int UPDTGetPatchVersion(const char *, UpdtPatchVersion *, int *pError) {
    if (pError) *pError = UPDT_ERR_PATCH_VERSION;
    return NotBuilt("the patch version reader");
}
int UPDTCheckVersionCompatible(const UpdtSysVersion *, const UpdtPatchVersion *, int, int, int *pError) {
    if (pError) *pError = UPDT_ERR_MAJOR_VERSION;
    return NotBuilt("the compatibility rules");
}
int UPDTMountRootPartition(const char *) { return -NotBuilt("the root partition mount"); }
int UPDTUmount(const char *) { return 0; }
int VEXABootVerifyPatch(const char *) { return NotBuilt("the recover patch check"); }
