// Looking an item up in a STR_LIST: the scan, and the halving search that sorted lists use.
#include <cstring>

#include <vexa/unicode.h>

#include "internal/error_record.h"
#include "internal/str_list_block.h"

extern "C" {

int NLIBCListBinarySearch(const STR_LIST *pList, int hi, int lo, const char *szItem, int bNoCase) {
    if (-1 == hi) return -1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = bNoCase ? NLIBCUnicodeUtf8StrCaseCmp(szItem, pList->slot[mid])
                          : std::strcmp(szItem, pList->slot[mid]);
        // A failed comparison gives no order at all, so the search stops where it stands.
        if (bNoCase && -2 == cmp) break;
        if (cmp < 0) {
            hi = mid - 1;
        } else if (cmp > 0) {
            lo = mid + 1;
        } else {
            return mid;
        }
    }
    return ~lo;
}

int NLIBCListFind(const STR_LIST *pList, const char *szItem) {
    NLIBC_CHECK_ARG(nullptr != pList, -1);
    NLIBC_CHECK_ARG(nullptr != szItem, -1);
    NLIBC_CHECK_ARG(STR_LIST_SORTED_NOCASE != pList->mode, -1);

    if (STR_LIST_SORTED == pList->mode) {
        int found = NLIBCListBinarySearch(pList, pList->nItem - 1, 0, szItem, 0);
        return found >= 0 ? found : -1;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        if (!vexa::strlist::IsGap(pList, i) && 0 == std::strcmp(pList->slot[i], szItem)) return i;
    }
    return -1;
}

}  // extern "C"
