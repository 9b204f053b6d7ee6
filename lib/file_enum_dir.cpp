// Listing the directories and regular files of a directory into a STR_LIST.
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vexa/file.h>

#include "internal/error_record.h"
#include "internal/handles.h"

extern "C" {

int NLIBCFileEnumDir(const char *szDir, const char *szPattern, STR_LIST **ppList, int flags) {
    NLIBC_CHECK_ARG(nullptr != szDir, -1);
    NLIBC_CHECK_ARG(nullptr != ppList, -1);
    NLIBC_CHECK_ARG(nullptr != *ppList, -1);
    NLIBC_CHECK_ARG(flags >= 0, -1);

    vexa::UniqueDir dir(opendir(szDir));  // close-on-exec, as glibc opens every directory stream
    if (!dir) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }
    if (0 == (flags & (NLIBC_ENUM_DIR | NLIBC_ENUM_FILE))) flags |= NLIBC_ENUM_DIR | NLIBC_ENUM_FILE;

    while (const dirent *entry = readdir(dir.get())) {
        const char *szName = entry->d_name;
        if (0 == std::strcmp(szName, ".") || 0 == std::strcmp(szName, "..")) continue;
        // Relative to the open directory, not "dir/name": near PATH_MAX a cut path would name
        // another entry and lend it that entry's type.
        struct stat st;
        if (0 != fstatat(dirfd(dir.get()), szName, &st, 0)) continue;  // gone, or a dangling link
        bool keep = ((flags & NLIBC_ENUM_DIR) && S_ISDIR(st.st_mode)) ||
                    ((flags & NLIBC_ENUM_FILE) && S_ISREG(st.st_mode));
        if (!keep) continue;
        if (nullptr != szPattern && 1 != NLIBCFileLineMatch(szName, szPattern, flags)) continue;
        // A name that does not fit in memory is left out; the rest of the listing still counts.
        NLIBCListAppend(ppList, szName);
    }
    return (*ppList)->nItem;
}

}  // extern "C"
