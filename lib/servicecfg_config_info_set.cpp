// VEXAServiceCfgConfigInfoSet: one of a service's string lists written into the file that owns it.
#include <vexa/servicecfg.h>

#include "internal/error_record.h"
#include "internal/servicecfg_json.h"

namespace {

using vexa::servicecfg::UniqueJson;

// The list as a new JSON array of strings, gaps as empty strings; NULL when memory runs out.
json_object *NewStringArray(const STR_LIST *pList) {
    UniqueJson array(json_object_new_array());
    if (!array) return nullptr;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *szItem = NLIBCListGet(pList, i);
        json_object *pString = json_object_new_string(nullptr != szItem ? szItem : "");
        if (nullptr == pString || 0 != json_object_array_add(array.get(), pString)) {
            json_object_put(pString);
            return nullptr;
        }
    }
    return array.release();
}

}  // namespace

extern "C" {

int VEXAServiceCfgConfigInfoSet(const char *szServ, int id, const STR_LIST *pList) {
    NLIBC_CHECK_ARG(nullptr != szServ, -1);
    const SERVICECFG_KEY_INFO *pRow = vexa::servicecfg::KeyRowById(id);
    NLIBC_CHECK_ARG(nullptr != pRow, -1);

    // Only the row's own file is rewritten, so only that file is read. A file that exists but
    // cannot be read is refused: starting from an empty object would throw its other members away.
    UniqueJson root(vexa::servicecfg::LoadServiceFile(szServ, pRow->fileType, true));
    if (!root) {
        VEXA_LOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }

    json_object *pHolder = root.get();
    if (nullptr != pRow->szParent && (!vexa::servicecfg::GetMember(root.get(), pRow->szParent, &pHolder) ||
                                      !vexa::servicecfg::IsObject(pHolder))) {
        json_object_object_del(root.get(), pRow->szParent);
        pHolder = json_object_new_object();
        if (nullptr == pHolder || 0 != json_object_object_add(root.get(), pRow->szParent, pHolder)) {
            json_object_put(pHolder);
            NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
            return -1;
        }
    }
    // Removed first, so that the new list ends up as the holder's last member.
    json_object_object_del(pHolder, pRow->szKey);
    if (nullptr != pList && pList->nItem > 0) {
        json_object *pArray = NewStringArray(pList);
        if (nullptr == pArray || 0 != json_object_object_add(pHolder, pRow->szKey, pArray)) {
            json_object_put(pArray);
            NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
            return -1;
        }
    }
    return 0 == VEXAServiceCfgRootObjectSet(szServ, root.get(), pRow->fileType) ? 0 : -1;
}

}  // extern "C"
