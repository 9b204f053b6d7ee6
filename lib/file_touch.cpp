// The regular-file test, and making an empty file where none is.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <vexa/file.h>

#include "internal/errno_text.h"
#include "internal/error_record.h"
#include "internal/handles.h"

extern "C" {

int NLIBCFileIsRegular(const char *szPath) {
    if (nullptr == szPath) return 0;
    struct stat st;
    return 0 == stat(szPath, &st) && S_ISREG(st.st_mode) ? 1 : 0;
}

int NLIBCFileTouch(const char *szPath) {
    if (nullptr == szPath) {
        VEXA_LOG(LOG_ERR, "Bad parameters");
        NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // An existing file keeps its contents and its times.
    if (NLIBCFileIsRegular(szPath)) return 0;
    // What fopen "w" does, but without waiting: opening a FIFO that has no reader would block for
    // ever, and now fails at once. The mode is 0666 less the umask; owner and group are ours.
    vexa::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd) {
        vexa::ErrnoText why(errno);
        VEXA_LOG(LOG_ERR, "file exist: %s, errno=%s", szPath, why.c_str());
        return -1;
    }
    return 0;
}

}  // extern "C"
