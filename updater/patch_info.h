// The patch-info tables of the flash phase, their templates and the MTD device map.
#pragma once

#include <cstdint>

#include <vexa/mtd.h>

// One image to write.
struct UpdtPatchInfo {
    const char *part;
    const char *file;
    uint32_t start;
    uint32_t datalen;
    uint32_t size;
    int32_t balance;
    int32_t delta;
    int32_t fneedupdate;
    int32_t required;
};

// One row of the map from partition name to MTD device; the end row holds nulls.
struct UpdtPartitionDevice {
    const char *name;
    const char *device;
};

inline constexpr int UPDT_PATCH_INFO_ROWS = 32;
inline constexpr int UPDT_BOOT_TEMPLATE_ROWS = 3;
inline constexpr int UPDT_MTD_TEMPLATE_ROWS = 6;
inline constexpr int UPDT_DEVICE_MAP_ROWS = 7;

extern const UpdtPatchInfo gBootPatchInfoTemplate[UPDT_BOOT_TEMPLATE_ROWS];
extern const UpdtPatchInfo gMtdPatchInfoTemplate[UPDT_MTD_TEMPLATE_ROWS];
extern const UpdtPartitionDevice gMtdDeviceMapTemplate[UPDT_DEVICE_MAP_ROWS];

extern UpdtPatchInfo gPatchInfo[UPDT_PATCH_INFO_ROWS];
extern int gPatchInfoCount;
extern UpdtPatchInfo gEmmcPatchInfo[UPDT_PATCH_INFO_ROWS];
extern int gEmmcPatchInfoCount;
extern UpdtPartitionDevice gPartitionDeviceMap[UPDT_DEVICE_MAP_ROWS];

const char *SzUPDTGetDeviceByName(const char *szName);
int UPDTIsReservedPartition(const char *szName);
// The index of the first of the count entries whose name equals szName, case aside, or -1.
int GetIdxByName(const char *szName, const FisImageDesc *pEntries, int count);
