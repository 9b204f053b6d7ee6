/* The MTD flash devices: their information, the FIS directory, erase, lock, and the two requests
 * that the unit's MTD driver adds (moving a partition, rewriting one FIS directory entry). */
#ifndef VEXA_MTD_H
#define VEXA_MTD_H

#include <stddef.h>
#include <stdint.h>

#include <linux/ioctl.h>
#include <mtd/mtd-user.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the boot loader's FIS directory, as the flash holds it (little-endian on the unit).
 * The directory is a run of these from the start of its partition; an entry whose first name byte
 * is 0xFF (erased flash) ends it. The name need not end in a NUL: a name of 16 characters fills
 * the field, so never read more than 16 bytes of it. */
typedef struct FisImageDesc {
    char name[16];
    uint32_t flash_base;   /* flash address of the partition */
    uint32_t mem_base;     /* where the image runs; not read here */
    uint32_t size;         /* the partition's size in bytes */
    uint32_t entry_point;  /* not read here */
    uint32_t data_length;  /* the image's length in bytes */
    uint8_t reserved[212];
    uint32_t desc_cksum;   /* not read here */
    uint32_t file_cksum;   /* not read here */
} FisImageDesc;

#define VEXA_FIS_DESC_SIZE 256
#define VEXA_FIS_NAME_SIZE 16

/* The argument of the FIS-entry request: the entry called `name` takes the other three values.
 * Callers copy at most 15 characters of the name and leave the rest zero. */
typedef struct MtdFisEntry {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
} MtdFisEntry;

/* The argument of the partition-size request: the device's partition moves to `offset` and takes
 * `size`, both in bytes, for every later open. */
typedef struct _MTD_PART_SIZE_INFO {
    uint32_t offset;
    uint32_t size;
} MTD_PART_SIZE_INFO;

/* The unit driver's own requests, group 'M', with their direction and argument size. 24 to 26 act
 * on the MSys flash and take the values or addresses noted. */
#define VEXA_MTD_REQ_PART_SIZE   0x40084D16u /* 'M' 22, write, MTD_PART_SIZE_INFO */
#define VEXA_MTD_REQ_FIS_ENTRY   0x401C4D17u /* 'M' 23, write, MtdFisEntry */
#define VEXA_MTD_REQ_MSYS_FORMAT 0x40044D18u /* 'M' 24, write, the block count itself */
#define VEXA_MTD_REQ_MSYS_PART   0x40044D19u /* 'M' 25, write, address of 8 int32_t block counts */
#define VEXA_MTD_REQ_MSYS_INFO   0x80044D1Au /* 'M' 26, read, address of 8 {size, data length} */

/* Every call opens szMtd itself and closes it again; failures are logged and give -1. None of them
 * touches the library's error record. */

/* Zeroes cbInfo (at least 32) bytes at pInfo, then the driver fills the first 32 with its
 * struct mtd_info_user: 0, or -1. */
int VEXAMTDGetDeviceInfo(const char *szMtd, void *pInfo, int cbInfo);
/* The number of FIS directory entries on szMtd, or -1. With pBuf NULL and cbBuf 0 it only counts;
 * with a buffer of cbBuf bytes it also copies the entries there. On success *pcbUsed = entries ×
 * 256; on failure *pcbUsed is left alone. */
int VEXAMTDGetPartitionInfo(const char *szMtd, void *pBuf, int cbBuf, int *pcbUsed);
/* Erases the whole device: 0, or -1. */
int VEXAMTDErasePartition(const char *szMtd);
/* Erases length bytes from start (both within the device, length above 0): 0, or -1. */
int VEXAMTDErasePartitionRange(const char *szMtd, uint32_t start, uint32_t length);
/* bLock 1 write-protects the whole device, any other value lifts the protection: 0, or -1. */
int VEXAMTDILock(const char *szMtd, int bLock);
/* VEXAMTDILock(szMtd, 0). */
int VEXAMTDUnlock(const char *szMtd);
/* The device's partition takes the flash offset and size given: 0, or -1. */
int VEXAMTDModifyPartitionSize(const char *szMtd, uint32_t offset, uint32_t size);
/* szMtd is the FIS directory's device; the entry named in *pEntry takes its values: 0, or -1. */
int VEXAMTDModifyFISEntry(const char *szMtd, const MtdFisEntry *pEntry);

#ifdef __cplusplus
}
#endif

/* The records are device and driver formats: their layout is fixed to the byte. */
#if defined(__cplusplus)
#define VEXA_MTD_ASSERT(cond, what) static_assert(cond, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VEXA_MTD_ASSERT(cond, what) _Static_assert(cond, what)
#endif

#ifdef VEXA_MTD_ASSERT
VEXA_MTD_ASSERT(sizeof(FisImageDesc) == VEXA_FIS_DESC_SIZE, "FisImageDesc is 256 bytes");
VEXA_MTD_ASSERT(offsetof(FisImageDesc, name) == 0, "FisImageDesc.name");
VEXA_MTD_ASSERT(offsetof(FisImageDesc, flash_base) == 16, "FisImageDesc.flash_base");
VEXA_MTD_ASSERT(offsetof(FisImageDesc, mem_base) == 20, "FisImageDesc.mem_base");
VEXA_MTD_ASSERT(offsetof(FisImageDesc, size) == 24, "FisImageDesc.size");
VEXA_MTD_ASSERT(offsetof(FisImageDesc, entry_point) == 28, "FisImageDesc.entry_point");
VEXA_MTD_ASSERT(offsetof(FisImageDesc, data_length) == 32, "FisImageDesc.data_length");
VEXA_MTD_ASSERT(offsetof(FisImageDesc, reserved) == 36, "FisImageDesc.reserved");
VEXA_MTD_ASSERT(offsetof(FisImageDesc, desc_cksum) == 248, "FisImageDesc.desc_cksum");
VEXA_MTD_ASSERT(offsetof(FisImageDesc, file_cksum) == 252, "FisImageDesc.file_cksum");
VEXA_MTD_ASSERT(sizeof(((FisImageDesc *)0)->name) == VEXA_FIS_NAME_SIZE, "FisImageDesc.name is 16 bytes");

VEXA_MTD_ASSERT(sizeof(MtdFisEntry) == 28, "MtdFisEntry is 28 bytes");
VEXA_MTD_ASSERT(offsetof(MtdFisEntry, name) == 0, "MtdFisEntry.name");
VEXA_MTD_ASSERT(offsetof(MtdFisEntry, flash_base) == 16, "MtdFisEntry.flash_base");
VEXA_MTD_ASSERT(offsetof(MtdFisEntry, size) == 20, "MtdFisEntry.size");
VEXA_MTD_ASSERT(offsetof(MtdFisEntry, data_length) == 24, "MtdFisEntry.data_length");

VEXA_MTD_ASSERT(sizeof(MTD_PART_SIZE_INFO) == 8, "MTD_PART_SIZE_INFO is 8 bytes");
VEXA_MTD_ASSERT(offsetof(MTD_PART_SIZE_INFO, offset) == 0, "MTD_PART_SIZE_INFO.offset");
VEXA_MTD_ASSERT(offsetof(MTD_PART_SIZE_INFO, size) == 4, "MTD_PART_SIZE_INFO.size");

VEXA_MTD_ASSERT(sizeof(struct mtd_info_user) == 32, "mtd_info_user is 32 bytes");
VEXA_MTD_ASSERT(offsetof(struct mtd_info_user, size) == 8, "mtd_info_user.size");
VEXA_MTD_ASSERT(offsetof(struct mtd_info_user, erasesize) == 12, "mtd_info_user.erasesize");
VEXA_MTD_ASSERT(sizeof(struct erase_info_user) == 8, "erase_info_user is 8 bytes");

/* The request numbers carry their argument's size: the records and the numbers must agree. */
VEXA_MTD_ASSERT(MEMGETINFO == 0x80204D01u, "MEMGETINFO");
VEXA_MTD_ASSERT(MEMERASE == 0x40084D02u, "MEMERASE");
VEXA_MTD_ASSERT(MEMLOCK == 0x40084D05u, "MEMLOCK");
VEXA_MTD_ASSERT(MEMUNLOCK == 0x40084D06u, "MEMUNLOCK");
VEXA_MTD_ASSERT(VEXA_MTD_REQ_PART_SIZE == _IOW('M', 22, MTD_PART_SIZE_INFO), "partition-size request");
VEXA_MTD_ASSERT(VEXA_MTD_REQ_FIS_ENTRY == _IOW('M', 23, MtdFisEntry), "FIS-entry request");
VEXA_MTD_ASSERT(VEXA_MTD_REQ_MSYS_FORMAT == _IOW('M', 24, int32_t), "MSys format request");
VEXA_MTD_ASSERT(VEXA_MTD_REQ_MSYS_PART == _IOW('M', 25, int32_t), "MSys partition request");
VEXA_MTD_ASSERT(VEXA_MTD_REQ_MSYS_INFO == _IOR('M', 26, int32_t), "MSys information request");
#undef VEXA_MTD_ASSERT
#endif

#endif
