// The text helpers of key=value lines: NLIBCStringTrimSpace and NLIBCStrSepNonEmpty.
#include <cstdint>
#include <cstring>

#include <vexa/keyvalue.h>

#include "internal/error_record.h"
#include "internal/keyvalue_text.h"

extern "C" {

int NLIBCStringTrimSpace(char *szStr, char *szOut) {
    NLIBC_CHECK_ARG(nullptr != szStr, -1);
    const size_t len = std::strlen(szStr);
    // An output that starts inside the text after its first byte would overrun what it still has to
    // read; compared as addresses because the two pointers may belong to different objects.
    const auto start = reinterpret_cast<std::uintptr_t>(szStr);
    const auto out = reinterpret_cast<std::uintptr_t>(szOut);
    NLIBC_CHECK_ARG(nullptr == szOut || out <= start || out > start + len, -1);

    const std::string_view trimmed = vexa::KeyValueTrim({szStr, len});
    char *dest = szOut != nullptr ? szOut : szStr;
    std::memmove(dest, trimmed.data(), trimmed.size());
    dest[trimmed.size()] = '\0';
    return static_cast<int>(trimmed.size());
}

char *NLIBCStrSepNonEmpty(char **ppPos, const char *szDelim) {
    if (ppPos == nullptr || *ppPos == nullptr || szDelim == nullptr) return nullptr;
    char *field;
    do {
        field = strsep(ppPos, szDelim);
    } while (field != nullptr && *field == '\0');
    return field;
}

}  // extern "C"
