// VEXAServiceCfgObjectMerge: the top-level members of one object put in place of another's.
#include <vexa/servicecfg.h>

#include "internal/servicecfg_json.h"

extern "C" {

void VEXAServiceCfgObjectMerge(json_object *pSrc, json_object *pDst) {
    using vexa::servicecfg::IsObject;
    // Merging an object into itself would delete the very member the walk stands on.
    if (!IsObject(pSrc) || !IsObject(pDst) || pSrc == pDst) return;
    // Members are replaced whole, not merged member by member; deleting first moves the replaced
    // member to the end, where a newly added one goes too.
    for (lh_entry *pEntry = lh_table_head(json_object_get_object(pSrc)); nullptr != pEntry;
         pEntry = lh_entry_next(pEntry)) {
        const char *szKey = static_cast<const char *>(lh_entry_k(pEntry));
        json_object *pValue = static_cast<json_object *>(lh_entry_v(pEntry));
        json_object_object_del(pDst, szKey);
        // Shared, not copied: the value outlives the caller's release of pSrc.
        if (0 != json_object_object_add(pDst, szKey, json_object_get(pValue))) json_object_put(pValue);
    }
}

}  // extern "C"
