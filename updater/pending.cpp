// Steps of the program that are not built yet: each refuses, so no run can report a success it did not have.
#include "internal/log.h"
#include "updater.h"

namespace {
int NotBuilt(const char *szWhat) {
    UPDT_LOG("%s is not available in this build", szWhat);
    return -1;
}
}  // namespace

int UPDTUpdateVexaBoot(UpdtRunState &, int) {
    NotBuilt("the boot-device flash step");
    return UPDT_ERR_BOOT_PARTITION;
}
int UPDTUpdateEmmcBoot(UpdtRunState &, int) {
    NotBuilt("the eMMC flash step");
    return UPDT_ERR_BOOT_PARTITION;
}
int UPDTUpdateMtdFlash(UpdtRunState &) {
    NotBuilt("the MTD flash step");
    return UPDT_ERR_PARTITION_INFO;
}
void UPDTMountEmmcBootPartition(void) { NotBuilt("the eMMC boot mount"); }
int UPDTRollBack(FisImageDesc *, int) { return NotBuilt("the MTD roll-back"); }
