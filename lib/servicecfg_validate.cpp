// VEXAServiceCfgValidate: whether a service's default file holds what the schema asks of it.
#include <cerrno>
#include <unistd.h>

#include <vexa/servicecfg.h>

#include "internal/error_record.h"
#include "internal/servicecfg_json.h"

namespace {

using vexa::servicecfg::GetMember;
using vexa::servicecfg::IsObject;
using vexa::servicecfg::UniqueJson;

struct SERVICECFG_SCHEMA_ROW {
    const char *szKey;
    const char *szParent;  // the top-level object that holds the member; NULL: top-level itself
    json_type jsonType;
    int optional;          // the member, and its parent, may be absent
};

// The flags are JSON strings: a boolean or a number in a string row fails the type test.
constexpr SERVICECFG_SCHEMA_ROW kSchema[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"ip_sensitive", nullptr, json_type_string, 1},
    {"mtu_sensitive", nullptr, json_type_string, 1},
    {"link_sensitive", nullptr, json_type_string, 1},
    {"hostname_sensitive", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_vexaservice", nullptr, json_type_array, 1},
    {"conflict_vexaservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, json_type_null, 0},
};

// Whether the root satisfies one row; a failing row logs its own line.
bool RowPasses(json_object *pRoot, const SERVICECFG_SCHEMA_ROW &row, const char *szPath) {
    json_object *pHolder = pRoot;
    if (nullptr != row.szParent && !GetMember(pRoot, row.szParent, &pHolder)) {
        if (row.optional) return true;
        VEXA_LOG(LOG_ERR, "required object [%s] is not exist", row.szParent);
        return false;
    }
    if (!IsObject(pHolder)) {
        // A root that is no object has no parent name to show: the file stands in for it.
        VEXA_LOG(LOG_ERR, "[%s] is not a json type object", nullptr != row.szParent ? row.szParent : szPath);
        return false;
    }
    json_object *pMember = nullptr;
    if (!GetMember(pHolder, row.szKey, &pMember)) {
        if (row.optional) return true;
        VEXA_LOG(LOG_ERR, "required key [%s] not exist", row.szKey);
        return false;
    }
    // A member holding JSON null has the null type, so it fails here like any other wrong type.
    if (!json_object_is_type(pMember, row.jsonType)) {
        VEXA_LOG(LOG_ERR, "[%s] json type is not correct", row.szKey);
        return false;
    }
    if (json_type_array == row.jsonType && 0 == json_object_array_length(pMember)) {
        VEXA_LOG(LOG_ERR, "[%s] json array is empty", row.szKey);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int VEXAServiceCfgValidate(const char *szPath) {
    if (nullptr == szPath) {
        VEXA_LOG(LOG_ERR, "Bad Parameters.");
        NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (0 != access(szPath, R_OK)) {
        NLIBC_ERR_SET(ENOENT == errno ? NLIBC_ERR_NO_FILE : NLIBC_ERR_SYSCALL);
        return -1;
    }
    UniqueJson root;
    if (vexa::servicecfg::FileRead::kParsed != vexa::servicecfg::ReadJsonFile(szPath, &root)) {
        VEXA_LOG(LOG_ERR, "[%s] is not a json format file.", szPath);
        NLIBC_ERR_SET(NLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    for (const SERVICECFG_SCHEMA_ROW *pRow = kSchema; nullptr != pRow->szKey; ++pRow) {
        if (!RowPasses(root.get(), *pRow, szPath)) {
            VEXA_LOG(LOG_ERR, "[%s] CheckFromat failed", szPath);
            NLIBC_ERR_SET(NLIBC_ERR_BAD_FORMAT);
            return -1;
        }
    }
    return 0;
}

}  // extern "C"
