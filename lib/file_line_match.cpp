// Matching a line or a name against a pattern: prefix, suffix or anywhere, with or without case.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <vexa/file.h>
#include <vexa/unicode.h>

#include "internal/error_record.h"
#include "internal/handles.h"

namespace {

using vexa::UniqueMalloc;

// The text as it is compared: a plain copy, or its upper-case form. NULL once the failure is recorded.
UniqueMalloc<char> WorkingCopy(const char *sz, bool bNoCase) {
    size_t cb = std::strlen(sz) + 1;
    UniqueMalloc<char> copy(static_cast<char *>(std::malloc(cb)));
    if (!copy) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    if (!bNoCase) {
        std::memcpy(copy.get(), sz, cb);
        return copy;
    }
    int len = NLIBCUnicodeUtf8StrUpper(sz, copy.get(), static_cast<int>(cb));
    if (len < 0) return nullptr;
    if (static_cast<size_t>(len) >= cb) {
        // Some upper-case forms are longer in bytes (U+0390 grows from 2 to 6): left empty, the
        // text would match nothing and the pattern everything.
        auto *pBigger = static_cast<char *>(std::realloc(copy.get(), static_cast<size_t>(len) + 1));
        if (nullptr == pBigger) {
            NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
            return nullptr;
        }
        copy.release();
        copy.reset(pBigger);
        if (NLIBCUnicodeUtf8StrUpper(sz, copy.get(), len + 1) < 0) return nullptr;
    }
    return copy;
}

}  // namespace

extern "C" {

int NLIBCFileLineMatch(const char *szText, const char *szPattern, int flags) {
    NLIBC_CHECK_ARG(nullptr != szText, 0);
    NLIBC_CHECK_ARG(nullptr != szPattern, 0);
    NLIBC_CHECK_ARG(flags >= 0, 0);
    if ('#' == szText[0] || ';' == szText[0]) return 0;

    bool bNoCase = 0 != (flags & NLIBC_MATCH_NOCASE);
    UniqueMalloc<char> textCopy = WorkingCopy(szText, bNoCase);
    if (!textCopy) return 0;
    UniqueMalloc<char> patternCopy = WorkingCopy(szPattern, bNoCase);
    if (!patternCopy) return 0;

    std::string_view text(textCopy.get());
    std::string_view pattern(patternCopy.get());
    if (flags & NLIBC_MATCH_PREFIX) return text.starts_with(pattern) ? 1 : 0;
    if (flags & NLIBC_MATCH_SUFFIX) {
        // A line read with its newline still matches by what stands before it.
        size_t end = text.rfind('\n');
        if (std::string_view::npos != end) text = text.substr(0, end);
        return text.ends_with(pattern) ? 1 : 0;
    }
    return std::string_view::npos != text.find(pattern) ? 1 : 0;
}

}  // extern "C"
