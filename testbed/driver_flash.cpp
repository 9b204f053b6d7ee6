// The flash's requests of a program that runs under the emulator, carried to the flash daemon
// through its requests file (flash_requests.h): qemu-user cannot pass them to the kernel. In the
// library built for this machine's own programs the kernel carries them, and nothing here acts.
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "driver_common.h"
#include "flash_layout.h"
#include "flash_requests.h"

namespace testbed {

#ifdef TESTBED_EMULATED_PROGRAM

namespace {

constexpr const char *kRequestsFile = "/.testbed/mtd/requests";

// N of the /dev/mtdN that fd is open on; -1 for any other file.
int MtdDevice(int fd) {
    char path[] = "/dev/mtd0";
    for (int n = 0; n < flash::kDeviceCount; ++n) {
        path[sizeof(path) - 2] = static_cast<char>('0' + n);
        if (IsOpenOn(fd, path)) return n;
    }
    return -1;
}

bool WholeTransfer(ssize_t done, size_t wanted) { return done >= 0 && static_cast<size_t>(done) == wanted; }

}  // namespace

bool ForwardFlash(int fd, unsigned long request, void *arg, int *result) {
    const int device = MtdDevice(fd);
    if (device < 0) return false;
    flash::ForwardedRequest forwarded{};
    forwarded.device = static_cast<uint32_t>(device);
    forwarded.request = static_cast<uint32_t>(request);
    size_t size = _IOC_SIZE(request);
    if (size > sizeof(forwarded.argument)) size = sizeof(forwarded.argument);
    if (nullptr != arg && (_IOC_DIR(request) & _IOC_WRITE)) std::memcpy(forwarded.argument, arg, size);

    flash::ForwardedAnswer answer{};
    const int carrier = open(kRequestsFile, O_RDWR | O_CLOEXEC);
    if (carrier < 0) return false;
    const bool served = WholeTransfer(pwrite(carrier, &forwarded, sizeof(forwarded), 0), sizeof(forwarded)) &&
                        WholeTransfer(pread(carrier, &answer, sizeof(answer), 0), sizeof(answer));
    const int err = errno;
    close(carrier);
    if (!served) {
        errno = err;
        *result = -1;
        return true;
    }
    if (answer.result < 0) {
        errno = -answer.result;
        *result = -1;
        return true;
    }
    if (nullptr != arg && (_IOC_DIR(request) & _IOC_READ)) std::memcpy(arg, answer.argument, size);
    *result = answer.result;
    return true;
}

#else

bool ForwardFlash(int, unsigned long, void *, int *) { return false; }

#endif

}  // namespace testbed
