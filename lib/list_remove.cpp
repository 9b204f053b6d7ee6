// Taking items out of a STR_LIST: their strings stay in the block until it is repacked or reset.
#include <cstring>

#include "internal/error_record.h"
#include "internal/str_list_block.h"

extern "C" {

const char *NLIBCListRemove(STR_LIST *pList, int idx) {
    NLIBC_CHECK_ARG(nullptr != pList, nullptr);
    NLIBC_CHECK_ARG(pList->nItem > 0, nullptr);
    NLIBC_CHECK_ARG(idx >= 0 && idx < pList->nItem, nullptr);

    const char *szItem = pList->slot[idx];
    std::memmove(&pList->slot[idx], &pList->slot[idx + 1],
                 static_cast<size_t>(pList->nItem - idx - 1) * sizeof(pList->slot[0]));
    --pList->nItem;
    pList->cbFree += vexa::strlist::kSlotSize;
    return szItem;
}

const char *NLIBCListRemoveFirst(STR_LIST *pList) {
    NLIBC_CHECK_ARG(nullptr != pList, nullptr);
    return NLIBCListRemove(pList, 0);
}

const char *NLIBCListRemoveLast(STR_LIST *pList) {
    NLIBC_CHECK_ARG(nullptr != pList, nullptr);
    return NLIBCListRemove(pList, pList->nItem - 1);
}

}  // extern "C"
