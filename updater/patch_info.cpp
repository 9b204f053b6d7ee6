// The patch-info templates of the two boot layouts, the tables filled from them, and the lookups.
#include <algorithm>
#include <iterator>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "internal/log.h"
#include "patch_info.h"

// Every row starts with zero start, lengths, balance, delta and update flag; only the last field,
// required, differs, and vendor is the one boot row with 0 there.
const UpdtPatchInfo gBootPatchInfoTemplate[UPDT_BOOT_TEMPLATE_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

// Row 0 is the boot loader: compared with the flash before it is written, never shrunk for others.
const UpdtPatchInfo gMtdPatchInfoTemplate[UPDT_MTD_TEMPLATE_ROWS] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

// Lookups stop at the first row with a null name, so the closing {nullptr, nullptr} row must stay
// last.
const UpdtPartitionDevice gMtdDeviceMapTemplate[UPDT_DEVICE_MAP_ROWS] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

// Filled by copying one of the templates; the loops over it use only the first gPatchInfoCount
// rows.
UpdtPatchInfo gPatchInfo[UPDT_PATCH_INFO_ROWS];
int gPatchInfoCount = 0;
UpdtPatchInfo gEmmcPatchInfo[UPDT_PATCH_INFO_ROWS];
int gEmmcPatchInfoCount = 0;
// A zero-initialized global: until a template is copied in, its first name is null and every
// device lookup returns nullptr.
UpdtPartitionDevice gPartitionDeviceMap[UPDT_DEVICE_MAP_ROWS];

const char *SzUPDTGetDeviceByName(const char *szName) {
    if (nullptr == szName) {
        VEXA_LOG_AT(LOG_ERR, "parameter error");
        return nullptr;
    }
    // The first row whose name matches wins, case aside, so "redboot" finds "/dev/mtd0".
    for (const UpdtPartitionDevice *row = gPartitionDeviceMap; nullptr != row->name; ++row) {
        if (0 == strcasecmp(row->name, szName)) return row->device;
    }
    VEXA_LOG_AT(LOG_ERR, "unknown partition name [%s]", szName);
    return nullptr;
}

int UPDTIsReservedPartition(const char *szName) {
    static const char *const kReserved[] = {"vendor", "RedBoot Config", "FIS Directory"};
    if (nullptr == szName) return 0;
    // Returns 1 for any of the three names, case aside; a null name gives 0 and is not logged.
    return std::any_of(std::begin(kReserved), std::end(kReserved),
                       [szName](const char *reserved) { return 0 == strcasecmp(reserved, szName); })
               ? 1
               : 0;
}

int GetIdxByName(const char *szName, const FisImageDesc *pEntries, int count) {
    if (nullptr == szName || nullptr == pEntries) {
        VEXA_LOG_AT(LOG_ERR, "parameter error");
        return -1;
    }
    // A name of 16 characters fills its field with no NUL after it: nothing past the field is read.
    const std::string_view wanted(szName);
    // A count of zero or less falls through to the log and -1.
    for (int i = 0; i < count; ++i) {
        const char *entryName = pEntries[i].name;
        const size_t cbName = strnlen(entryName, sizeof pEntries[i].name);
        // The lengths are checked first: an entry "rd.gz" against "rd" gives 5 against 2 and is
        // refused, where a two-character strncasecmp alone would match.
        if (cbName == wanted.size() && 0 == strncasecmp(entryName, szName, cbName)) return i;
    }
    VEXA_LOG_AT(LOG_ERR, "unknown partition name [%s]", szName);
    return -1;
}
