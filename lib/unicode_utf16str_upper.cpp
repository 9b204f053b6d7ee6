// Full Unicode upper-casing of UTF-16 text into the caller's growable heap buffer.
#include <cstdint>
#include <cstdlib>

#include <unicode/ustring.h>
#include <vexa/unicode.h>

#include "internal/error_record.h"

extern "C" {

int NLIBCUnicodeUtf16StrUpper(const UChar *pSrc, UChar **ppDst, int cchDst) {
    NLIBC_CHECK_ARG(nullptr != ppDst, -1);
    NLIBC_CHECK_ARG(nullptr != pSrc, -1);
    NLIBC_CHECK_ARG(cchDst > 0, -1);

    // The empty locale id is the root locale: no language's rules (no Turkish dotted capital I).
    UErrorCode status = U_ZERO_ERROR;
    int32_t cchResult = u_strToUpper(*ppDst, cchDst, pSrc, -1, "", &status);
    if (cchResult < cchDst && U_SUCCESS(status)) return cchResult;
    if (cchResult >= cchDst) {
        // One unit can upper-case to three, so the result may outgrow the buffer; room for its NUL too.
        if (INT32_MAX == cchResult) {
            NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
            return -1;
        }
        auto *pBigger = static_cast<UChar *>(
            std::realloc(*ppDst, (static_cast<size_t>(cchResult) + 1) * sizeof(UChar)));
        if (nullptr == pBigger) {
            NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
            return -1;
        }
        *ppDst = pBigger;
        status = U_ZERO_ERROR;
        cchResult = u_strToUpper(pBigger, cchResult + 1, pSrc, -1, "", &status);
        if (U_FAILURE(status)) {
            NLIBC_ERR_SET(NLIBC_ERR_UNICODE);
            return -1;
        }
        return cchResult;
    }
    NLIBC_ERR_SET(NLIBC_ERR_UNICODE);
    return -1;
}

}  // extern "C"
