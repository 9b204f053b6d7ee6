// VEXAServiceCfgListGetFromArray: the strings of an object's array, appended to a list once each.
#include <vexa/servicecfg.h>

#include "internal/error_record.h"
#include "internal/servicecfg_json.h"

extern "C" {

int VEXAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, STR_LIST **ppList) {
    NLIBC_CHECK_ARG(nullptr != pObj, -1);
    NLIBC_CHECK_ARG(nullptr != szKey, -1);
    NLIBC_CHECK_ARG(nullptr != ppList, -1);
    NLIBC_CHECK_ARG(nullptr != *ppList, -1);

    json_object *pArray = nullptr;
    if (!vexa::servicecfg::GetMember(pObj, szKey, &pArray) || !json_object_is_type(pArray, json_type_array)) return 0;
    const size_t count = json_object_array_length(pArray);
    for (size_t i = 0; i < count; ++i) {
        json_object *pItem = json_object_array_get_idx(pArray, i);
        if (!json_object_is_type(pItem, json_type_string)) continue;
        const char *szItem = json_object_get_string(pItem);
        // An item that does not fit is left out; the rest of the array still counts.
        if (NLIBCListFind(*ppList, szItem) < 0) NLIBCListAppend(ppList, szItem);
    }
    return (*ppList)->nItem;
}

}  // extern "C"
