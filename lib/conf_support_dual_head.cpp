// VEXAConfSupportDualHead: whether the unit is dual-head, remembered for every process in /tmp.
#include <unistd.h>

#include <vexa/conf.h>
#include <vexa/file.h>
#include <vexa/keyvalue.h>

#include "internal/log.h"

namespace {

constexpr const char *kDualHead = "/tmp/.dualhead";
constexpr const char *kNotDualHead = "/tmp/.not.dualhead";

int DualHeadAnswer() {
    // A marker decides before the model file, and the positive one before the negative one.
    if (0 == access(kDualHead, F_OK)) return 1;
    if (0 == access(kNotDualHead, F_OK)) return 0;

    const int answer = NLIBCFileCheckKeyValue(SZF_VEXAINFO_CONF, "support_dual_head", "yes", 0) != 0 ? 1 : 0;
    const char *marker = answer ? kDualHead : kNotDualHead;
    // Without the marker the next process reads the model file again; the answer stands.
    if (NLIBCFileTouch(marker) < 0) VEXA_LOG(LOG_ERR, "Failed to touch '%s'", marker);
    return answer;
}

}  // namespace

extern "C" {

int VEXAConfSupportDualHead(void) {
    static const int answer = DualHeadAnswer();
    return answer;
}

}  // extern "C"
