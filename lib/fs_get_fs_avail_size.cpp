// VEXAFSGetFsAvailSize: the bytes an ordinary user may still write under a path.
#include <cstdint>
#include <sys/statfs.h>
#include <syslog.h>

#include <vexa/fs.h>

extern "C" {

uint64_t VEXAFSGetFsAvailSize(const char *szPath) {
    if (nullptr == szPath) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs st;
    if (0 != statfs(szPath, &st)) return 0;
    return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}

}  // extern "C"
