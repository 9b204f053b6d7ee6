// The yes/no readers of the model file: any key on every call, and three fixed keys once per process.
#include <cstring>
#include <strings.h>

#include <vexa/conf.h>
#include <vexa/keyvalue.h>

namespace {

constexpr const char *kModelFile = SZF_VEXAINFO_CONF;

}  // namespace

extern "C" {

int VEXAConfKeyIsYes(const char *szKey) {
    if (nullptr == szKey) return 0;
    // Room for four characters: a longer value fails the read, and so counts as no.
    char value[5] = {};
    if (NLIBCFileGetKeyValue(kModelFile, szKey, value, sizeof value, 0) < 0) return 0;
    return 0 == strcasecmp(value, "yes") ? 1 : 0;
}

// The model file describes hardware, which does not change while a process runs: each answer is
// read once. The statics are initialised under the compiler's guard, so a second thread asking at
// the same moment waits for the answer instead of seeing a half-made cache.
int VEXAConfSupportUsbdockbay(void) {
    static const int answer = VEXAConfKeyIsYes("usbdockbay");
    return answer;
}

int VEXAConfSupportRaid(void) {
    static const int answer = VEXAConfKeyIsYes("supportraid");
    return answer;
}

int VEXAConfSupportUart2(void) {
    static const int answer = [] {
        // This key alone must be written in lower case.
        char value[512] = {};
        return NLIBCFileGetKeyValue(kModelFile, "supportuart2", value, sizeof value, 0) > 0 &&
                       0 == std::strcmp(value, "yes")
                   ? 1
                   : 0;
    }();
    return answer;
}

}  // extern "C"
