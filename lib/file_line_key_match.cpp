// NLIBCFileLineKeyMatch: whether a line of a key=value file holds a given key.
#include <cstring>

#include <vexa/keyvalue.h>

#include "internal/error_record.h"
#include "internal/keyvalue_text.h"

extern "C" {

int NLIBCFileLineKeyMatch(char *szLine, const char *szKey) {
    NLIBC_CHECK_ARG(nullptr != szLine, 0);
    NLIBC_CHECK_ARG(nullptr != szKey, 0);
    // Only the very first byte marks a comment: " #k=1" is the key "#k".
    if (szLine[0] == '#' || szLine[0] == ';') return 0;

    // Cutting at the "=" that ends the key leaves szLine reading as the key's own text, which the
    // writer puts back as it stands; the trimmed form is only compared, so a view is enough.
    char *pos = szLine;
    const char *key = NLIBCStrSepNonEmpty(&pos, "=");
    return key != nullptr && vexa::KeyValueTrim(key) == szKey ? 1 : 0;
}

}  // extern "C"
