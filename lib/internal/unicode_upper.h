// UTF-8 text upper-cased into a heap buffer of UTF-16: the first half of both case-insensitive operations.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unicode/ustring.h>
#include <vexa/error.h>
#include <vexa/unicode.h>

#include "internal/handles.h"

namespace vexa::unicode {

using Utf16Buffer = UniqueMalloc<UChar>;

// Returned when NLIBCUnicodeUtf16StrUpper has recorded its own failure.
inline constexpr int kRecorded = -1;

inline UChar *AllocUnits(int32_t cch) noexcept {
    return static_cast<UChar *>(std::malloc(static_cast<size_t>(cch) * sizeof(UChar)));
}

// 0; or the error code for the caller to record under its own name; or kRecorded.
inline int Utf8ToUpperUtf16(const char *szSrc, Utf16Buffer &upper, int32_t &cchUpper) noexcept {
    size_t cbSrc = std::strlen(szSrc);
    // ICU counts in int32_t: a text whose buffer it cannot address is one we cannot take.
    if (cbSrc > (INT32_MAX - 1) / 2) return NLIBC_ERR_NO_MEMORY;
    int32_t cchWide = static_cast<int32_t>(2 * cbSrc + 1);
    Utf16Buffer wide(AllocUnits(cchWide));
    if (!wide) return NLIBC_ERR_NO_MEMORY;
    UErrorCode status = U_ZERO_ERROR;
    int32_t cchConverted = 0;
    u_strFromUTF8(wide.get(), cchWide, &cchConverted, szSrc, -1, &status);
    if (U_FAILURE(status)) return NLIBC_ERR_UNICODE;

    int32_t cchUpperAlloc = 2 * cchConverted + 1;
    UChar *pUpper = AllocUnits(cchUpperAlloc);
    if (nullptr == pUpper) return NLIBC_ERR_NO_MEMORY;
    int32_t result = NLIBCUnicodeUtf16StrUpper(wide.get(), &pUpper, cchUpperAlloc);
    upper.reset(pUpper);  // it may have been enlarged, even when the second attempt failed
    if (result < 0) return kRecorded;
    cchUpper = result;
    return 0;
}

}  // namespace vexa::unicode
