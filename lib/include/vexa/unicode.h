/* Letter case across all of Unicode: upper-casing and the case-insensitive order, over ICU. */
#ifndef VEXA_UNICODE_H
#define VEXA_UNICODE_H

#include <unicode/ucol.h> /* UChar, UCollator */

#ifdef __cplusplus
extern "C" {
#endif

/* The UTF-8 length of szSrc upper-cased, -1 on failure. The text goes to szDst only when it fits
 * with its NUL; otherwise szDst becomes the empty text. cbDst 0 asks for the length alone. */
int NLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int cbDst);

/* Upper-cases pSrc into the heap buffer *ppDst of cchDst units, enlarging it (realloc, the new
 * address stored at ppDst) when the result and its NUL need more: the result's length, or -1. */
int NLIBCUnicodeUtf16StrUpper(const UChar *pSrc, UChar **ppDst, int cchDst);

/* -1, 0 or 1 as szA sorts before, equal to or after szB, ignoring case; -2 on failure. */
int NLIBCUnicodeUtf8StrCaseCmp(const char *szA, const char *szB);

/* The process-wide root collator: opened at first use, tried again after a failure, never closed. */
UCollator *NLIBCUnicodeOpenCollator(void);

#ifdef __cplusplus
}
#endif

#endif
