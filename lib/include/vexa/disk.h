/* The system partition's device, the boot-device flag and the partition query. */
#ifndef VEXA_DISK_H
#define VEXA_DISK_H

#ifdef __cplusplus
extern "C" {
#endif

int VEXADiskSysDevicePathGet(char *szDevPath, int cbDevPath);
int VEXAManutilIsUsbBoot(void);

#ifdef __cplusplus
}
#endif

#endif
