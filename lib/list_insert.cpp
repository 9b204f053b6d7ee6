// Putting an item into a STR_LIST, growing the block through the caller's pointer when it is full.
#include <climits>
#include <cstdint>
#include <cstring>

#include "internal/error_record.h"
#include "internal/handles.h"
#include "internal/str_list_block.h"

using namespace vexa::strlist;

namespace {

bool InBlock(const STR_LIST *pList, const char *sz) {
    auto begin = reinterpret_cast<std::uintptr_t>(pList);
    auto at = reinterpret_cast<std::uintptr_t>(sz);
    return at >= begin && at - begin < static_cast<std::uintptr_t>(pList->cbAlloc);
}

}  // namespace

extern "C" {

int NLIBCListInsert(STR_LIST **ppList, int idx, const char *szItem) {
    NLIBC_CHECK_ARG(nullptr != ppList, -1);
    NLIBC_CHECK_ARG(nullptr != *ppList, -1);
    NLIBC_CHECK_ARG(nullptr != szItem, -1);
    NLIBC_CHECK_ARG(idx >= 0, -1);

    STR_LIST *pList = *ppList;
    size_t len = std::strlen(szItem);
    int pos = idx;
    if (STR_LIST_SORTED == pList->mode || STR_LIST_SORTED_NOCASE == pList->mode) {
        int found = NLIBCListBinarySearch(pList, pList->nItem - 1, 0, szItem,
                                          STR_LIST_SORTED_NOCASE == pList->mode);
        pos = found >= 0 ? found : ~found;
    }
    // Past the end, the slots between the last item and the position become gaps.
    long long slots = pos < pList->nItem ? 1 : static_cast<long long>(pos) - pList->nItem + 1;
    long long cost = static_cast<long long>(len) + 1 + slots * kSlotSize;
    // No block whose size is an int can hold this much: fail before doubling towards it.
    if (cost > INT_MAX - kHeaderSize) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return -1;
    }

    vexa::UniqueMalloc<char> ownCopy;
    if (cost > pList->cbFree && InBlock(pList, szItem)) {
        // The item is one of this list's own strings, and growth frees the block it lives in.
        ownCopy.reset(strdup(szItem));
        if (!ownCopy) {
            NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
            return -1;
        }
        szItem = ownCopy.get();
    }
    while (cost > pList->cbFree) {
        STR_LIST *pGrown = NLIBCListExpand(pList);
        if (nullptr == pGrown) {
            NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
            return -1;
        }
        *ppList = pList = pGrown;
    }

    char *pCopy = PlaceCopy(pList, szItem, len);
    if (pos < pList->nItem) {
        std::memmove(&pList->slot[pos + 1], &pList->slot[pos],
                     static_cast<size_t>(pList->nItem - pos) * sizeof(pList->slot[0]));
        ++pList->nItem;
    } else {
        for (int i = pList->nItem; i < pos; ++i) pList->slot[i] = pList->pEmpty;
        pList->nItem = pos + 1;
    }
    pList->slot[pos] = pCopy;
    pList->cbFree -= static_cast<int>(cost);
    return pos;
}

int NLIBCListAppend(STR_LIST **ppList, const char *szItem) {
    NLIBC_CHECK_ARG(nullptr != ppList, -1);
    NLIBC_CHECK_ARG(nullptr != *ppList, -1);
    NLIBC_CHECK_ARG(nullptr != szItem, -1);
    return NLIBCListInsert(ppList, (*ppList)->nItem, szItem);
}

int NLIBCListPrepend(STR_LIST **ppList, const char *szItem) {
    NLIBC_CHECK_ARG(nullptr != ppList, -1);
    NLIBC_CHECK_ARG(nullptr != *ppList, -1);
    NLIBC_CHECK_ARG(nullptr != szItem, -1);
    return NLIBCListInsert(ppList, 0, szItem);
}

}  // extern "C"
