// The key table of the service configuration: the string lists that callers read and write by id.
#include <vexa/servicecfg.h>

namespace {

// Each list's write goes to the file that owns it: the custom list is a run-time matter, the rest
// are administrative.
constexpr SERVICECFG_KEY_INFO kKeyTable[] = {
    {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_TYPE_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_vexaservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_vexaservice", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL, "firewall_section_map", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_TYPE_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

}  // namespace

extern "C" {

const SERVICECFG_KEY_INFO *VEXAServiceCfgInfoTableGet(void) { return kKeyTable; }

}  // extern "C"
