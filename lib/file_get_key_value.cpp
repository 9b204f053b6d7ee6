// NLIBCFileGetKeyValue: the reader of key=value files.
#include <cstdio>
#include <cstring>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "internal/error_record.h"
#include "internal/handles.h"
#include "internal/keyvalue_text.h"
#include "internal/regular_file.h"

extern "C" {

int NLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf, int flags) {
    NLIBC_CHECK_ARG(nullptr != szFile, -1);
    NLIBC_CHECK_ARG(nullptr != szKey, -1);
    NLIBC_CHECK_ARG(flags >= 0, -1);
    NLIBC_CHECK_ARG(nullptr != szBuf || 0 == cbBuf, -1);

    // Whatever is not a regular file (a directory, a FIFO planted in its place) is a file that
    // cannot be opened for reading.
    vexa::RegularOpen why;
    vexa::UniqueFile fp = vexa::OpenRegularFile(szFile, why);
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
    // A read error is no missing key: the key may well stand in the part that could not be
    // read, and a caller would take its default for it. The file counts as one that cannot be
    // read, and the caller's buffer stays as it was.
    if (std::ferror(fp.get())) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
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
