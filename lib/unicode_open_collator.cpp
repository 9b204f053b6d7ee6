// The process-wide root collator behind the case-insensitive order.
#include <atomic>

#include <unicode/ucol.h>
#include <vexa/unicode.h>

#include "internal/error_record.h"

namespace {
// Never closed: it lives as long as the process. Two threads that open it at once may each make
// one, and one of the two is then left unreferenced; atomic only so that the pointer is read whole.
std::atomic<UCollator *> gRootCollator{nullptr};
}  // namespace

extern "C" {

UCollator *NLIBCUnicodeOpenCollator(void) {
    if (UCollator *pCollator = gRootCollator.load(std::memory_order_acquire)) return pCollator;
    // Without ICU's collation data this fails; the next comparison tries again.
    UErrorCode status = U_ZERO_ERROR;
    UCollator *pCollator = ucol_open("", &status);
    gRootCollator.store(pCollator, std::memory_order_release);
    if (nullptr == pCollator) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return nullptr;
    }
    return pCollator;
}

}  // extern "C"
