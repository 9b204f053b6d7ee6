// VEXAServiceCfgConfigPathGet: the path of a service's default, override or runtime file.
#include <cstdio>
#include <cstring>

#include <vexa/servicecfg.h>

#include "internal/error_record.h"

namespace {

constexpr const char *kTemplates[] = {
    "/usr/vexa/etc/vexaservice.d/%s.cfg",
    "/usr/vexa/etc/vexaservice.override/%s.cfg",
    "/run/vexaservice/service/%s.cfg",
};

// The name becomes part of a path that root reads, writes and removes: it must stay one file name
// inside the type's directory.
bool IsSafeName(const char *szServ) {
    return nullptr == std::strchr(szServ, '/') && nullptr == std::strstr(szServ, "..");
}

}  // namespace

extern "C" {

int VEXAServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath) {
    NLIBC_CHECK_ARG_LOG(((void *)0) != szServ, -1);
    NLIBC_CHECK_ARG_LOG(((void *)0) != szPath, -1);
    NLIBC_CHECK_ARG_LOG(0 < cbPath, -1);
    NLIBC_CHECK_ARG(type >= SERVICECFG_TYPE_DEFAULT && type <= SERVICECFG_TYPE_RUNTIME, -1);
    NLIBC_CHECK_ARG(IsSafeName(szServ), -1);

    std::snprintf(szPath, static_cast<size_t>(cbPath), kTemplates[type], szServ);
    return 0;
}

}  // extern "C"
