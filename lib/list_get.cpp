// Reading one item of a STR_LIST.
#include "internal/error_record.h"
#include "internal/str_list_block.h"

extern "C" {

const char *NLIBCListGet(const STR_LIST *pList, int idx) {
    NLIBC_CHECK_ARG(nullptr != pList, nullptr);
    NLIBC_CHECK_ARG(idx >= 0 && idx < pList->nItem, nullptr);
    return pList->slot[idx];
}

}  // extern "C"
