// VEXAServiceIsPackage: whether a service belongs to a package rather than to the system.
#include <cstring>

#include <vexa/servicecfg.h>

#include "internal/error_record.h"

extern "C" {

int VEXAServiceIsPackage(const char *szService) {
    NLIBC_CHECK_ARG_LOG(((void *)0) != szService, 0);

    // Exactly "yes": anything else, and a service that cannot be read, is the system's own.
    char szValue[32] = {};
    return 1 == VEXAServiceCfgStringValueGet(szService, "is_package", szValue, sizeof szValue) &&
           0 == std::strcmp(szValue, "yes");
}

}  // extern "C"
