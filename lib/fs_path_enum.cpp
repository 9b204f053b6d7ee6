// VEXAFSPathEnum: the running system's mount points, filtered by prefix and by read-write or read-only.
#include <string_view>

#include <vexa/list.h>
#include <vexa/volume.h>

#include "internal/errno_text.h"
#include "internal/log.h"
#include "internal/mount_table.h"

namespace {

bool Passes(const FS_PATH_ENUM_FILTER *pFilter, const mntent &ent) {
    if (nullptr == pFilter) return true;
    if (nullptr != pFilter->szPrefix && !std::string_view(ent.mnt_dir).starts_with(pFilter->szPrefix)) return false;
    if (0 == pFilter->flags) return true;
    const std::string_view options(ent.mnt_opts);
    return (options.starts_with("ro") && (pFilter->flags & FS_PATH_ENUM_RO)) ||
           (options.starts_with("rw") && (pFilter->flags & FS_PATH_ENUM_RW));
}

}  // namespace

extern "C" {

int VEXAFSPathEnum(const FS_PATH_ENUM_FILTER *pFilter, STR_LIST **ppList) {
    if (nullptr == ppList || nullptr == *ppList) {
        VEXA_LOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    vexa::MountTable table;
    if (!table) {
        vexa::ErrnoText why(table.OpenErrno());
        VEXA_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%s", why.c_str());
        return -1;
    }
    while (const mntent *ent = table.Next()) {
        // A path that cannot be added is left out; the others still are.
        if (Passes(pFilter, *ent)) NLIBCListAppend(ppList, ent->mnt_dir);
    }
    return 0;
}

}  // extern "C"
