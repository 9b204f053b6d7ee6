// Attaching an image file, or a range of it, to a free loop device: for the loop-device holder and
// for the tests that make disks of their own inside a unit.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vexa_testbed {

// The device number of loop device n as the kernel registered it (a module option can space the
// minors out for partitions), read where the kernel publishes it. Inside a unit, which has neither
// /sys nor the host's loop nodes, only the unspaced number is left.
inline dev_t LoopDevNumber(int n) {
    struct stat st;
    const std::string dev_node = "/dev/loop" + std::to_string(n);
    if (0 == stat(dev_node.c_str(), &st) && S_ISBLK(st.st_mode)) return st.st_rdev;
    const std::string sys = "/sys/block/loop" + std::to_string(n) + "/dev";
    if (FILE *fp = std::fopen(sys.c_str(), "re")) {
        unsigned major_no = 0, minor_no = 0;
        const bool ok = 2 == std::fscanf(fp, "%u:%u", &major_no, &minor_no);
        std::fclose(fp);
        if (ok) return makedev(major_no, minor_no);
    }
    return makedev(7, static_cast<unsigned>(n));
}

struct LoopAttachment {
    int fd = -1;       // the configured device; whoever holds it keeps the autoclear device alive
    std::string node;  // the block-device node made for it
    dev_t dev = 0;
    // When fd is -1: the step that failed, on what, and its errno (0 when there is none).
    const char *what = nullptr;
    std::string detail;
    int err = 0;
};

// Takes a free device, makes the block-device node `node` for it ("/dev/loopN" when empty) and
// configures it with autoclear over size bytes of image from byte offset (size 0: to the end of
// image). Another process may take the same device between asking and configuring, and the kernel
// then refuses the configuration with EBUSY: take the next free one.
inline LoopAttachment AttachLoop(int control, const std::string &image, uint64_t offset = 0, uint64_t size = 0,
                                 const std::string &node = {}) {
    LoopAttachment result;
    int backing = -1;
    auto failed = [&](const char *what, const std::string &detail, int err) {
        if (backing >= 0) close(backing);
        result.what = what;
        result.detail = detail;
        result.err = err;
        return result;
    };
    backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) return failed("cannot open", image, errno);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) return failed("no free loop device for", image, errno);
        result.node = node.empty() ? "/dev/loop" + std::to_string(n) : node;
        result.dev = LoopDevNumber(n);
        unlink(result.node.c_str());
        if (0 != mknod(result.node.c_str(), S_IFBLK | 0660, result.dev) || 0 != chmod(result.node.c_str(), 0660))
            return failed("cannot make", result.node, errno);
        const int fd = open(result.node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (ENXIO == errno || ENODEV == errno) continue;  // removed meanwhile
            return failed("cannot open", result.node, errno);
        }
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = size;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::snprintf(reinterpret_cast<char *>(config.info.lo_file_name), LO_NAME_SIZE, "%s", image.c_str());
        if (0 == ioctl(fd, LOOP_CONFIGURE, &config)) {
            close(backing);
            result.fd = fd;
            return result;
        }
        const int err = errno;
        close(fd);
        if (EBUSY != err) return failed("cannot configure a loop device over", image, err);
    }
    return failed("every loop device stayed busy for", image, 0);
}

}  // namespace vexa_testbed
