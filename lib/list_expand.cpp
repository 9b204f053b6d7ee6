// Doubling a STR_LIST block, which also repacks its strings.
#include <climits>
#include <cstdlib>

#include "internal/error_record.h"
#include "internal/str_list_block.h"

using namespace vexa::strlist;

extern "C" {

STR_LIST *NLIBCListExpand(STR_LIST *pList) {
    NLIBC_CHECK_ARG(nullptr != pList, nullptr);
    // The size is an int: a block past INT_MAX cannot be described, so it counts as unobtainable.
    if (pList->cbAlloc > INT_MAX / 2) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    int cbAlloc = pList->cbAlloc * 2;
    auto *pNew = static_cast<STR_LIST *>(std::malloc(static_cast<size_t>(cbAlloc)));
    if (nullptr == pNew) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    LayOutEmpty(pNew, cbAlloc, pList->mode);
    pNew->nItem = pList->nItem;
    // Copying in slot order drops the bytes of removed items and keeps gaps as gaps.
    for (int i = 0; i < pList->nItem; ++i) {
        pNew->cbFree -= kSlotSize;
        if (IsGap(pList, i)) {
            pNew->slot[i] = pNew->pEmpty;
            continue;
        }
        size_t len = std::strlen(pList->slot[i]);
        pNew->slot[i] = PlaceCopy(pNew, pList->slot[i], len);
        pNew->cbFree -= static_cast<int>(len + 1);
    }
    std::free(pList);
    return pNew;
}

}  // extern "C"
