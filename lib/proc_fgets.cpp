// NLIBCProcFgets: fgets(3) retried when a signal interrupts it, errno untouched for the caller.
#include <cstdio>

#include <vexa/proc.h>

#include "internal/eintr_retry.h"
#include "internal/error_record.h"

extern "C" {

char *NLIBCProcFgets(char *szBuf, int cb, FILE *fp) {
    vexa::ErrnoKeeper keepErrno;
    NLIBC_CHECK_ARG(nullptr != szBuf, nullptr);
    NLIBC_CHECK_ARG(0 < cb, nullptr);
    NLIBC_CHECK_ARG(nullptr != fp, nullptr);
    return vexa::RetryOnEintr([&] { return std::fgets(szBuf, cb, fp); },
                              [](const char *szLine) { return szLine == nullptr; });
}

}  // extern "C"
