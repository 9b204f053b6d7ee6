// VEXAServiceCfgEnum: the paths of the valid default files; invalid ones are moved into quarantine.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <vexa/file.h>
#include <vexa/servicecfg.h>

#include "internal/errno_text.h"
#include "internal/error_record.h"
#include "internal/owners.h"

namespace {

constexpr const char *kDefaultDir = "/usr/vexa/etc/vexaservice.d";
constexpr const char *kQuarantineDir = "/usr/vexa/etc/vexaservice.d/error";
constexpr const char *kSuffix = ".cfg";
constexpr size_t kSuffixLen = 4;
constexpr int kPathSize = 255;

bool HasCfgSuffix(const char *szName) {
    const size_t len = std::strlen(szName);
    return len >= kSuffixLen && 0 == std::strcmp(szName + len - kSuffixLen, kSuffix);
}

// "DIR/NAME" into a path buffer; false when it would be cut.
bool JoinPath(char (&szPath)[kPathSize], const char *szDir, const char *szName) {
    const int n = std::snprintf(szPath, sizeof szPath, "%s/%s", szDir, szName);
    return n >= 0 && n < kPathSize;
}

// A file that fails the schema is put aside, so that no service starts from it; failures are only
// logged, and the next enumeration tries again.
void Quarantine(const char *szPath, const char *szName) {
    char szTarget[kPathSize];
    if (!JoinPath(szTarget, kQuarantineDir, szName)) return;
    if (0 != mkdir(kQuarantineDir, 0755)) {
        const int err = errno;
        VEXA_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%s", kQuarantineDir, err, vexa::ErrnoText(err).c_str());
    }
    if (0 != std::rename(szPath, szTarget)) {
        const int err = errno;
        VEXA_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%s", szPath, szTarget, err,
                 vexa::ErrnoText(err).c_str());
    }
}

}  // namespace

extern "C" {

int VEXAServiceCfgEnum(STR_LIST **ppPaths) {
    NLIBC_CHECK_ARG(nullptr != ppPaths, -1);

    vexa::StrList names(1024);
    if (!names) return -1;
    if (NLIBCFileEnumDir(kDefaultDir, nullptr, names.address(), NLIBC_ENUM_FILE) < 0) return -1;
    for (int i = 0; i < names->nItem; ++i) {
        const char *szName = NLIBCListGet(names.get(), i);
        if (nullptr == szName || !HasCfgSuffix(szName)) continue;
        // A cut path would name another file, and that file would be the one moved aside.
        char szPath[kPathSize];
        if (!JoinPath(szPath, kDefaultDir, szName)) continue;
        if (0 == VEXAServiceCfgValidate(szPath)) {
            NLIBCListAppend(ppPaths, szPath);
        } else {
            Quarantine(szPath, szName);
        }
    }
    return 0;
}

}  // extern "C"
