// Operations whose families are not in the library yet: each answers "no" or fails.
#include <vexa/disk.h>

extern "C" {

int VEXAManutilIsUsbBoot(void) { return 0; }
int VEXADiskSysDevicePathGet(char *, int) { return -1; }

}
