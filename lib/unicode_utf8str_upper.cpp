// Full Unicode upper-casing of UTF-8 text, by way of UTF-16.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unicode/ustring.h>

#include "internal/error_record.h"
#include "internal/unicode_upper.h"

using namespace vexa::unicode;

extern "C" {

int NLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int cbDst) {
    NLIBC_CHECK_ARG(nullptr != szSrc, -1);
    NLIBC_CHECK_ARG(cbDst >= 0, -1);
    // A NULL buffer is allowed only with size 0, and the call then just reports the length needed.
    NLIBC_CHECK_ARG(nullptr != szDst || 0 == cbDst, -1);
    if ('\0' == szSrc[0]) {
        if (0 != cbDst) szDst[0] = '\0';
        return 0;
    }

    Utf16Buffer upper;
    int32_t cchUpper = 0;
    if (int err = Utf8ToUpperUtf16(szSrc, upper, cchUpper); 0 != err) {
        if (kRecorded != err) NLIBC_ERR_SET(err);
        return -1;
    }
    // Room is 6 bytes per UTF-16 unit plus the NUL, and the bound keeps that within int32: at
    // 357913941 units it is exactly 2147483647.
    if (cchUpper > (INT32_MAX - 1) / 6) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return -1;
    }
    int32_t cbUtf8 = 6 * cchUpper + 1;
    vexa::UniqueMalloc<char> utf8(static_cast<char *>(std::malloc(static_cast<size_t>(cbUtf8))));
    if (!utf8) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cbResult = 0;
    // cbResult is the byte length without the NUL.
    u_strToUTF8(utf8.get(), cbUtf8, &cbResult, upper.get(), cchUpper, &status);
    if (U_FAILURE(status)) {
        NLIBC_ERR_SET(NLIBC_ERR_UNICODE);
        return -1;
    }
    // A text that does not fit is no error: the caller learns the length it needs.
    if (0 != cbDst) {
        // The NUL needs room too: 5 bytes of text fit only when cbDst is 6 or more, and at 5 szDst
        // gets the empty string.
        if (cbResult < cbDst) {
            std::memcpy(szDst, utf8.get(), static_cast<size_t>(cbResult) + 1);
        } else {
            szDst[0] = '\0';
        }
    }
    // This length is also returned when nothing was copied.
    return cbResult;
}

}  // extern "C"
