// VEXAMTDUnlock: lifts the write protection of a whole MTD device.
#include <vexa/mtd.h>

extern "C" {

int VEXAMTDUnlock(const char *szMtd) { return VEXAMTDILock(szMtd, 0); }

}  // extern "C"
