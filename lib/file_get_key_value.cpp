// NLIBCFileGetKeyValue: the reader of key=value files.
#include <cstring>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "internal/error_record.h"
#include "internal/handles.h"
#include "internal/keyvalue_text.h"

extern "C" {

int NLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf, int flags) {
    NLIBC_CHECK_ARG(nullptr != szFile, -1);
    NLIBC_CHECK_ARG(nullptr != szKey, -1);
    NLIBC_CHECK_ARG(flags >= 0, -1);
    NLIBC_CHECK_ARG(nullptr != szBuf || 0 == cbBuf, -1);

    vexa::UniqueFile fp(std::fopen(szFile, "re"));
    if (!fp) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }

    const bool lastMatch = (flags & NLIBC_KEYVALUE_LAST_MATCH) != 0;
    vexa::LineBuffer line, copy, kept;
    const char *value = nullptr;  // inside `kept` once found
    while (line.Read(fp.get())) {
        if (!copy.CopyFrom(line)) {
            NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
            return -1;
        }
        if (NLIBCFileLineKeyMatch(copy.data(), szKey) != 1) continue;

        char *pos = line.data();
        NLIBCStrSepNonEmpty(&pos, "=");
        const char *found = NLIBCStrSepNonEmpty(&pos, "\n");
        // The latest matching line decides, also when it has no value: the key then counts as
        // having none, unless a still later line gives it one again. The caller's buffer is
        // written only after the whole file was read, so it never holds a value the result
        // does not describe.
        value = found;
        if (found != nullptr) kept.Swap(line);
        if (!lastMatch) break;
    }

    if (value == nullptr) {
        NLIBC_ERR_SET(NLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    const std::string_view trimmed = vexa::KeyValueTrim(value);
    const int result = static_cast<int>(trimmed.size()) + 1;
    if (szBuf != nullptr) {
        if (result > cbBuf) {
            NLIBC_ERR_SET(NLIBC_ERR_BUFFER_SMALL);
            return -1;
        }
        std::memcpy(szBuf, trimmed.data(), trimmed.size());
        szBuf[trimmed.size()] = '\0';
    }
    return result;
}

}  // extern "C"
