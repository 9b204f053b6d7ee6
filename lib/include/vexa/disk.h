/* The system partition's device, the boot-device flag and the partition query. */
#ifndef VEXA_DISK_H
#define VEXA_DISK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when the unit boots from its boot device; the kernel's, only read. */
#define SZF_SYS_HAS_DYN_MODULE "/proc/sys/kernel/vexa_dyn_module"

/* "/dev/md0" on RAID models, else "/dev/sda1", cut to cbDevPath bytes and terminated: 0, or -1. */
int VEXADiskSysDevicePathGet(char *szDevPath, int cbDevPath);
/* 1 when the unit boots from its boot device, else 0 (also when the flag cannot be read). */
int VEXAManutilIsUsbBoot(void);

/* Partition partNo (1 or more) of szDisk ("sda" or "/dev/sda"), from the first line that
 * "/sbin/sfdisk -l -uS -N<partNo> /dev/<disk>" prints: the number of 512-byte sectors, with the
 * start sector in *pStart and the type id in *pId; -1 (and nothing stored) on failure. */
int64_t RCPartitionConfigs(int partNo, const char *szDisk, uint64_t *pStart, int *pId);

#ifdef __cplusplus
}
#endif

#endif
