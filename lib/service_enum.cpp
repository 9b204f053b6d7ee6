// VEXAServiceEnum: the names of the services, from their valid default files.
#include <cstdio>
#include <cstring>

#include <vexa/servicecfg.h>

#include "internal/error_record.h"
#include "internal/owners.h"

extern "C" {

int VEXAServiceEnum(STR_LIST **ppNames) {
    NLIBC_CHECK_ARG(nullptr != ppNames, -1);

    vexa::StrList paths(512);
    if (!paths) return -1;
    if (VEXAServiceCfgEnum(paths.address()) < 0) return -1;
    for (int i = 0; i < paths->nItem; ++i) {
        const char *szPath = NLIBCListGet(paths.get(), i);
        if (nullptr == szPath) continue;
        const char *szSlash = std::strrchr(szPath, '/');
        char szName[255];
        std::snprintf(szName, sizeof szName, "%s", nullptr != szSlash ? szSlash + 1 : szPath);
        // Every listed file name ends in ".cfg": the name is what stands before it.
        const size_t len = std::strlen(szName);
        szName[len >= 4 ? len - 4 : 0] = '\0';
        NLIBCListAppend(ppNames, szName);
    }
    return 0;
}

}  // extern "C"
