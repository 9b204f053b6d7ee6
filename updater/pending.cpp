// Steps of the program that are not built yet: each refuses, so no run can report a success it did not have.
#include "internal/log.h"
#include "updater.h"

namespace {
int NotBuilt(const char *szWhat) {
    UPDT_LOG("%s is not available in this build", szWhat);
    return -1;
}
}  // namespace

int UPDTStageForNextBoot(UpdtRunState &, const UpdtRunOptions &) {
    NotBuilt("the staging of the patch");
    return UPDT_ERR_STAGE;
}
