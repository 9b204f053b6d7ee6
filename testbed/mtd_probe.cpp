// Test helper for the flash's self-test: issues one MTD request inside a unit, as the product does,
// and prints the answer: "0" (with what MEMGETINFO filled in) or "-1 ERRNO".
//
//   testbed-mtdprobe getinfo DEVICE
//   testbed-mtdprobe erase|lock|unlock DEVICE START LENGTH
//   testbed-mtdprobe partsize DEVICE OFFSET SIZE
//   testbed-mtdprobe fisentry DEVICE NAME BASE SIZE DATALEN     (NAME: at most 16 bytes)
//   testbed-mtdprobe request DEVICE NUMBER                       (any request, a zeroed area)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include "flash_device.h"

namespace {

uint32_t Number(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

int Answer(int result, int err) {
    if (0 == result) {
        std::printf("0\n");
    } else {
        std::printf("%d %s\n", result, strerrorname_np(err));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s getinfo|erase|lock|unlock|partsize|fisentry|request DEVICE ...\n", argv[0]);
        return 2;
    }
    std::string_view what = argv[1];
    int fd = open(argv[2], ("getinfo" == what ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        std::printf("open: %s\n", strerrorname_np(errno));
        return 1;
    }
    int result = -1, err = 0;
    if ("getinfo" == what && 3 == argc) {
        mtd_info_user info{};
        result = ioctl(fd, MEMGETINFO, &info);
        err = errno;
        if (0 == result) {
            std::printf("type=%u flags=0x%x size=0x%x erasesize=0x%x writesize=%u oobsize=%u ", info.type, info.flags,
                        info.size, info.erasesize, info.writesize, info.oobsize);
        }
    } else if (("erase" == what || "lock" == what || "unlock" == what) && 5 == argc) {
        erase_info_user range{Number(argv[3]), Number(argv[4])};
        result = ioctl(fd, "erase" == what ? MEMERASE : "lock" == what ? MEMLOCK : MEMUNLOCK, &range);
        err = errno;
    } else if ("partsize" == what && 5 == argc) {
        flash::PartitionSizeRequest place{Number(argv[3]), Number(argv[4])};
        result = ioctl(fd, flash::kPartitionSizeRequest, &place);
        err = errno;
    } else if ("fisentry" == what && 7 == argc) {
        flash::FisEntryRequest entry{};
        // A name of 16 bytes fills the field without a NUL, as the directory may hold it.
        std::memcpy(entry.name, argv[3], strnlen(argv[3], sizeof(entry.name)));
        entry.flash_base = Number(argv[4]);
        entry.size = Number(argv[5]);
        entry.data_length = Number(argv[6]);
        result = ioctl(fd, flash::kFisEntryRequest, &entry);
        err = errno;
    } else if ("request" == what && 4 == argc) {
        // Room for whatever the request's number says it carries.
        char area[64] = {};
        result = ioctl(fd, static_cast<unsigned long>(Number(argv[3])), area);
        err = errno;
    } else {
        std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
        close(fd);
        return 2;
    }
    close(fd);
    return Answer(result, err);
}
