// VEXABiosOpen: the hardware driver's device, opened for one request and closed after it.
#include <fcntl.h>

#include <vexa/external.h>

extern "C" {

int VEXABiosOpen(void) { return open(SZ_VEXABIOS_DEVICE, O_RDWR | O_CLOEXEC); }

}  // extern "C"
