// VEXAFSMkdirP: a directory and every missing directory above it, with a chosen mode and owner.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vexa/fs.h>

#include "internal/error_record.h"
#include "internal/handles.h"

namespace {

constexpr mode_t kModeFromUmask = static_cast<mode_t>(-1);
constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
constexpr gid_t kKeepGid = static_cast<gid_t>(-1);

bool IsDirectory(const char *szPath) {
    struct stat st;
    return 0 == stat(szPath, &st) && S_ISDIR(st.st_mode);
}

struct Owner {
    bool change;
    uid_t uid;
    gid_t gid;
};

// One prefix of the walk: 0 when it is a directory afterwards, else -1 with errno and the record set.
int MakeOne(const char *szPrefix, bool last, int bForce, mode_t mode, const Owner &owner) {
    struct stat st;
    if (0 == stat(szPrefix, &st)) {
        if (S_ISDIR(st.st_mode)) return 0;  // an existing directory keeps its mode and owner
        if (!bForce) {
            errno = last ? EEXIST : ENOTDIR;
            NLIBC_ERR_SET(last ? NLIBC_ERR_FILE_EXISTS : NLIBC_ERR_NOT_DIR);
            return -1;
        }
        unlink(szPrefix);  // a failure shows in the mkdir that follows
    }
    if (0 == mkdir(szPrefix, mode)) {
        if (owner.change) (void)!chown(szPrefix, owner.uid, owner.gid);
        return 0;
    }
    // Another process may have made it between the lookup and the mkdir.
    if (EEXIST == errno && IsDirectory(szPrefix)) return 0;
    NLIBC_ERR_SET(NLIBC_ERR_MKDIR);
    return -1;
}

}  // namespace

extern "C" {

int VEXAFSMkdirP(const char *szPath, const char **pszFailed, int bForce, uid_t uid, gid_t gid, mode_t mode) {
    // Neither the log line nor the record changes errno: it stays the caller's.
    NLIBC_CHECK_ARG_LOG(((void *)0) != szPath, -1);
    NLIBC_CHECK_ARG_LOG(0 != *szPath, -1);

    // The walk cuts the path at each separator; the caller's text stays as it was.
    vexa::UniqueMalloc<char> copy(strdup(szPath));
    if (!copy) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return -1;
    }

    // An explicit mode is applied exactly, so the umask is out of the way until the call returns.
    mode_t createMode = 0777;
    bool umaskCleared = false;
    mode_t oldUmask = 0;
    if (kModeFromUmask != mode) {
        createMode = mode;
        oldUmask = umask(0);
        umaskCleared = true;
    }
    vexa::ScopeGuard restoreUmask([&] {
        if (umaskCleared) umask(oldUmask);
    });

    Owner owner{false, uid, gid};
    if (kKeepUid != uid || kKeepGid != gid) {
        owner.change = true;
        if (kKeepUid == uid) owner.uid = geteuid();
        if (kKeepGid == gid) owner.gid = getegid();
    }

    char *const base = copy.get();
    char *cut = base + ('/' == *base ? 1 : 0);
    int result = 0;
    for (;;) {
        while ('\0' != *cut && '/' != *cut) ++cut;
        // A trailing slash ends the walk at the component before it.
        const bool last = '\0' == *cut || '\0' == cut[1];
        const char separator = *cut;
        *cut = '\0';
        if (0 != MakeOne(base, last, bForce, createMode, owner)) {
            result = -1;
            break;
        }
        *cut = separator;
        if (last) break;
        ++cut;
    }
    if (nullptr != pszFailed) *pszFailed = szPath + (cut - base);
    return result;
}

}  // extern "C"
