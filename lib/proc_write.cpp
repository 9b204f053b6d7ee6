// NLIBCProcWrite: write(2) retried when a signal interrupts it; a short write is not completed.
#include <unistd.h>

#include <vexa/proc.h>

#include "internal/eintr_retry.h"
#include "internal/error_record.h"

extern "C" {

ssize_t NLIBCProcWrite(int fd, const void *pBuf, size_t cb) {
    vexa::ErrnoKeeper keepErrno;
    NLIBC_CHECK_ARG(0 <= fd, -1);
    NLIBC_CHECK_ARG(nullptr != pBuf, -1);
    NLIBC_CHECK_ARG(0 < cb, -1);
    return vexa::RetryOnEintr([&] { return write(fd, pBuf, cb); }, [](ssize_t n) { return n == -1; });
}

}  // extern "C"
