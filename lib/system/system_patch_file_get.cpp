// VEXASystemPatchFileGet: the small files of a patch directory, for the System Migration copy.
#include <cstring>
#include <dirent.h>

#include <vexa/system.h>

#include "internal/handles.h"
#include "internal/log.h"

namespace {

// The archives and the list travel on their own; the copy takes everything else.
const char kExcluded[5][VEXA_PATCH_FILE_ROW] = {
    "hda1.tgz", "indexdb.txz", "vexahdpack_img.txz", "checksum.vexa", "RedBoot.msys",
};

bool IsExcluded(const char *szName) {
    for (const char *szExcluded : kExcluded) {
        if (0 == std::strcmp(szExcluded, szName)) return true;
    }
    return false;
}

}  // namespace

extern "C" {

int VEXASystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[VEXA_PATCH_FILE_ROW], int cbRows, int *pCount) {
    if (nullptr == szDir || nullptr == rgszPathInfo || nullptr == pCount || 0 == cbRows) {
        VEXA_LOG(LOG_ERR, "parameter cannot be NULL");
        return -1;
    }
    vexa::UniqueDir dir(opendir(szDir));
    if (!dir) {
        VEXA_LOG(LOG_ERR, "failed to open %s directory", szDir);
        return -5;
    }
    *pCount = 0;
    // Only whole rows count: a table of 100 bytes has one row, not a row and a half to write past.
    const long rows = cbRows < 0 ? 0 : cbRows / VEXA_PATCH_FILE_ROW;
    while (const dirent *entry = readdir(dir.get())) {
        if (DT_REG != entry->d_type || IsExcluded(entry->d_name)) continue;
        const size_t cchName = std::strlen(entry->d_name);
        // A cut name would name another file, or none; the copy goes on without it.
        if (cchName >= VEXA_PATCH_FILE_ROW) {
            VEXA_LOG(LOG_ERR, "name too long for rgszPathInfo[][], skipped: %s", entry->d_name);
            continue;
        }
        if (rows <= *pCount) {
            VEXA_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
            return -7;
        }
        std::memcpy(rgszPathInfo[*pCount], entry->d_name, cchName + 1);
        ++*pCount;
    }
    return 0;
}

}  // extern "C"
