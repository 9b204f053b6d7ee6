// The case-insensitive order of two UTF-8 texts: their full upper-case forms under the root collation.
#include <cstdint>

#include <unicode/ucol.h>

#include "internal/error_record.h"
#include "internal/unicode_upper.h"

using namespace vexa::unicode;

extern "C" {

int NLIBCUnicodeUtf8StrCaseCmp(const char *szA, const char *szB) {
    NLIBC_CHECK_ARG(nullptr != szA, -2);
    NLIBC_CHECK_ARG(nullptr != szB, -2);
    // The shared root collator is opened on first use; -2 lies outside the -1/0/1 order, so it
    // marks failure.
    UCollator *pCollator = NLIBCUnicodeOpenCollator();
    if (nullptr == pCollator) return -2;

    const char *texts[2] = {szA, szB};
    Utf16Buffer upper[2];
    // Both texts are compared as their full upper-case forms, so a lower-case and an upper-case
    // spelling of the same word come out equal.
    for (int i = 0; i < 2; ++i) {
        int32_t cchUpper = 0;
        if (int err = Utf8ToUpperUtf16(texts[i], upper[i], cchUpper); 0 != err) {
            // Codes other than kRecorded are recorded here.
            if (kRecorded != err) NLIBC_ERR_SET(err);
            return -2;
        }
    }
    switch (ucol_strcoll(pCollator, upper[0].get(), -1, upper[1].get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_EQUAL:
        return 0;
    // The only other result, UCOL_GREATER.
    default:
        return 1;
    }
}

}  // extern "C"
