// The process-wide error record and NLIBCErrorLogSet, the appender of one line to a log file.
#include <cstdio>
#include <unistd.h>

#include "internal/error_record.h"
#include "internal/handles.h"

namespace {
// Plain static storage: zero before the first failure, never cleared by a success.
NLIBC_ERROR_INFO gErrorInfo;
}  // namespace

extern "C" {

void NLIBCErrorSet(int code, const char *szFile, int line) {
    gErrorInfo.code = code;
    gErrorInfo.szFile = szFile;
    gErrorInfo.line = line;
}

int NLIBCErrorCodeGet(void) { return gErrorInfo.code; }
const char *NLIBCErrorFileGet(void) { return gErrorInfo.szFile; }
int NLIBCErrorLineGet(void) { return gErrorInfo.line; }

int NLIBCErrorLogSet(const char *szPath, const char *szText) {
    NLIBC_CHECK_ARG(nullptr != szPath, -1);
    NLIBC_CHECK_ARG(nullptr != szText, -1);

    vexa::UniqueFile fp(std::fopen(szPath, "a+e"));
    if (!fp) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }
    if (std::fprintf(fp.get(), "%s", szText) < 0 || std::fputs("\n", fp.get()) == EOF) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    // The line sits in the stream's buffer until the flush: a full volume shows only here, so a
    // failed flush or close is a failed write, not a line that was kept.
    bool flushed = std::fflush(fp.get()) == 0;
    fsync(fileno(fp.get()));
    bool closed = std::fclose(fp.release()) == 0;
    if (!flushed || !closed) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}

}  // extern "C"
