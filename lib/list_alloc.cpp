// Making, emptying and freeing a STR_LIST block.
#include <cstdlib>

#include "internal/error_record.h"
#include "internal/str_list_block.h"

using namespace vexa::strlist;

extern "C" {

STR_LIST *NLIBCListAlloc(int cbSize) {
    int cbAlloc = cbSize < kMinBlockSize ? kMinBlockSize : cbSize;
    auto *pList = static_cast<STR_LIST *>(std::malloc(static_cast<size_t>(cbAlloc)));
    if (nullptr == pList) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    LayOutEmpty(pList, cbAlloc, STR_LIST_UNSORTED);
    return pList;
}

void NLIBCListFree(STR_LIST *pList) { std::free(pList); }

// Gives no memory back: a list that was grown once is likely to be filled as far again.
STR_LIST *NLIBCListReset(STR_LIST *pList) {
    if (nullptr == pList) return nullptr;
    LayOutEmpty(pList, pList->cbAlloc, pList->mode);
    return pList;
}

}  // extern "C"
