// The MSys flash layout: one flash that the MTD driver divides into eight partitions by block counts.
#pragma once

#include <cstdint>

#include <vexa/mtd.h>

// The flash as the driver formats it, and its partitions /dev/mtd0 to /dev/mtd7. Table row k,
// entry k and partition k belong together by position.
inline constexpr int UPDT_MSYS_PARTITIONS = 8;
inline constexpr int32_t UPDT_MSYS_FLASH_BLOCKS = 967;
inline constexpr int32_t UPDT_MSYS_BLOCK_SIZE = 16384;

// The driver's partition sizes and data lengths as eight entries named after table rows 0 to 7,
// each based where the partitions before it end: 8, or -1.
int UPDTMSysGetPartitionInfo(FisImageDesc *pEntries);
// Fills the table's rows from the entries and the patch's images: 0, or -1 (also when the images
// and the kept partitions need more than the flash's blocks).
int UPDTMSysInitPatchInfo(FisImageDesc *pEntries, int count);
// Formats the flash and divides it by the eight block counts: 0, or -1.
int UPDTMSysFormat(const int32_t *pBlocks, int count);
// Writes the marked rows, or every row after a re-partition that a partition too small for its
// image made necessary (*pRepartitioned is then 1): 0, or -1.
int UPDTMSysDoPatch(FisImageDesc *pEntries, int count, int32_t *pRepartitioned);
// Puts every partition back from its dump, formatted first with the entries' sizes when the update
// re-partitioned the flash: 0, or -1.
int UPDTMSysRollBack(FisImageDesc *pEntries, int count, int32_t repartitioned);
