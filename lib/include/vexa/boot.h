/* The boot-device lock, shared by every process of the unit, and the boot partitions' mounts. */
#ifndef VEXA_BOOT_H
#define VEXA_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The System V key of the lock: a set of one semaphore, 1 while the boot device is free. */
#define VEXA_BOOT_SEM_KEY 0x09335808

/* The kernel's count of installers at work on the boot device: "1" raises it, "0" lowers it. */
#define SZF_SYS_INSTALL_FLAG "/proc/sys/kernel/vexa_install_flag"

/* 1 with the set's identifier in *pSemId (the set made, with the value 1, when there is none), or 0. */
int VEXABootSemGet(int *pSemId);
/* Gives the lock back: 1, or 0. */
int VEXABootSemSignal(void);

/* Waits for the lock, then raises the install count on a unit that boots from its boot device:
 * 1, or 0 with the lock not held. */
int VEXABootLock(void);
/* Lowers the install count there, then gives the lock back: 1, or 0 when the count could not be
 * lowered (the lock is given back all the same). */
int VEXABootUnlock(void);

/* Mounts szDev at szDir (made first), as ext2 or else vfat: 0, or -1. */
int VEXABootMountDevice(const char *szDev, const char *szDir);
/* bMount 1: takes the lock and mounts szDev (NULL: "/dev/vexaboot2") at "/tmp/bootmnt": 0, or -1
 * with the lock given back. Any other bMount: unmounts "/tmp/bootmnt" and gives the lock back: 0. */
int VEXABootDevMount(const char *szDev, int bMount);
/* VEXABootDevMount of "/dev/vexaboot2". Pair each successful mount with one release. */
int VEXABootPartitionMount(void);
int VEXABootPartitionUmount(void);
/* The same for "/dev/vexaboot1" at "/boot/efi". */
int VEXAEfiPartitionMount(int bMount);

#ifdef __cplusplus
}
#endif

#endif
