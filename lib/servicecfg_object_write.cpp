// VEXAServiceCfgObjectWrite: a service configuration file replaced whole by an object's text.
#include <cerrno>
#include <cstring>
#include <libgen.h>
#include <string>

#include <vexa/fs.h>
#include <vexa/servicecfg.h>

#include "internal/atomic_file.h"
#include "internal/errno_text.h"
#include "internal/error_record.h"
#include "internal/servicecfg_json.h"

extern "C" {

int VEXAServiceCfgObjectWrite(const char *szPath, json_object *pObj) {
    NLIBC_CHECK_ARG_LOG(((void *)0) != szPath, -1);
    NLIBC_CHECK_ARG_LOG(NULL != pObj, -1);

    // The runtime directory lives on a file system that starts empty at each boot, so the
    // directories are made here; whatever stands in their way is no configuration of ours.
    std::string dir(szPath);
    const char *szDir = dirname(dir.data());
    if (0 != VEXAFSMkdirP(szDir, nullptr, 1, 0, 0, 0755)) {
        const int err = errno;
        if (EEXIST != err) {
            VEXA_LOG(LOG_ERR, "VEXAFSMkdirP(%s) failed. [0x%04X %s:%d] (%s)", szDir, NLIBC_ERR_ARGS,
                     vexa::ErrnoText(err).c_str());
            return -1;
        }
    }

    // Readers see the old file or the new one whole, and a power cut leaves no half-written file:
    // the text is synced under a temporary name with its final mode, then renamed into place.
    vexa::AtomicFile file(szPath);
    if (!file.ok()) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }
    // Pretty-printed alone: members as "key":value, and "/" escaped, as the files have always been.
    const char *szText = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    if (nullptr == szText || !file.Write(szText, std::strlen(szText))) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    if (!file.SetMode(0644)) {
        VEXA_LOG(LOG_ERR, "Fail to chmod [%s]. errno=%s", szPath, vexa::ErrnoText(errno).c_str());
        return -1;
    }
    if (!file.Commit()) {
        NLIBC_ERR_SET(vexa::AtomicFile::Step::Rename == file.failedStep() ? NLIBC_ERR_RENAME : NLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}

}  // extern "C"
