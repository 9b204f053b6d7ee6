// Operations whose families are not in the library yet: each answers "no" or fails.
#include <vexa/conf.h>
#include <vexa/disk.h>

extern "C" {

int VEXAConfKeyIsYes(const char *) { return 0; }
int VEXAConfSupportUsbdockbay(void) { return 0; }
int VEXAConfSupportRaid(void) { return 0; }
int VEXAConfSupportUart2(void) { return 0; }
int VEXAConfSupportDualHead(void) { return 0; }
int VEXAManutilIsUsbBoot(void) { return 0; }
int VEXADiskSysDevicePathGet(char *, int) { return -1; }

}
