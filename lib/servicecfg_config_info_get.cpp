// VEXAServiceCfgConfigInfoGet: one of a service's string lists, as its effective object has it.
#include <vexa/servicecfg.h>

#include "internal/error_record.h"
#include "internal/servicecfg_json.h"

extern "C" {

int VEXAServiceCfgConfigInfoGet(const char *szServ, int id, STR_LIST **ppList) {
    NLIBC_CHECK_ARG(nullptr != szServ, -1);
    NLIBC_CHECK_ARG(nullptr != ppList, -1);
    // Strings are appended to the caller's list as it stands, and one already in it is not added
    // again.
    NLIBC_CHECK_ARG(nullptr != *ppList, -1);
    const SERVICECFG_KEY_INFO *pRow = vexa::servicecfg::KeyRowById(id);
    NLIBC_CHECK_ARG(nullptr != pRow, -1);

    vexa::servicecfg::UniqueJson root(VEXAServiceCfgRootObjectGet(szServ));
    if (!root) return -1;
    json_object *pHolder = root.get();
    // A parent absent from the effective object means there is no list: the result is 0 and the
    // list is unchanged.
    if (nullptr != pRow->szParent && !vexa::servicecfg::GetMember(root.get(), pRow->szParent, &pHolder)) return 0;
    if (!vexa::servicecfg::IsObject(pHolder)) {
        NLIBC_ERR_SET(NLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    // Returns 0, not the list length the helper returns; an absent or non-array key also gives 0.
    return VEXAServiceCfgListGetFromArray(pHolder, pRow->szKey, ppList) < 0 ? -1 : 0;
}

}  // extern "C"
