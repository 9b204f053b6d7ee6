// VEXAManutilIsUsbBoot: whether the unit boots from its boot device, as the kernel's flag says.
#include <cstdio>

#include <vexa/disk.h>

#include "internal/handles.h"
#include "internal/log.h"

extern "C" {

int VEXAManutilIsUsbBoot(void) {
    // Read on every call: the flag is the kernel's, and cheap to read.
    vexa::UniqueFile fp(std::fopen(SZF_SYS_HAS_DYN_MODULE, "re"));
    if (!fp) {
        VEXA_LOG_FILE_AT(LOG_ERR, "failed to open %s", SZF_SYS_HAS_DYN_MODULE);
        return 0;
    }
    int value = 0;
    if (std::fscanf(fp.get(), "%d", &value) < 0) {
        VEXA_LOG(LOG_ERR, "fgets failed for SZF_SYS_HAS_DYN_MODULE");
        return 0;
    }
    // A file that does not begin with a number leaves the value 0.
    return 0 != value ? 1 : 0;
}

}  // extern "C"
