// Disk images on loop devices inside the unit: made with mke2fs, attached with autoclear, detached
// when the owner goes, also when a test fails half-way.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "loop_attach.h"

namespace vexa_test {

// An image of kib KiB: zeros, or the file system that mke2fs makes with fsType ("ext2", "ext4").
inline void MakeImage(const std::string &path, int kib, const char *fsType = nullptr) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kib) * 1024));
    close(fd);
    if (fsType == nullptr) return;
    const std::string cmd = std::string("mke2fs -q -F -t ") + fsType + " " + path + " >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
}

// A device node made when the unit's /dev lacks it.
inline void MakeNode(const char *path, mode_t kind, dev_t dev) {
    struct stat st;
    if (stat(path, &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_rdev == dev) return;
    unlink(path);
    ASSERT_EQ(0, mknod(path, kind | 0600, dev)) << path << ": " << std::strerror(errno);
}

class LoopDevice {
public:
    explicit LoopDevice(const std::string &image) { Attach(image); }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    ~LoopDevice() {
        // While a mount still holds it, the kernel detaches it at the unmount (autoclear).
        if (fd_ >= 0) {
            ioctl(fd_, LOOP_CLR_FD, 0);
            close(fd_);
        }
    }

    const std::string &path() const { return path_; }
    dev_t dev() const { return dev_; }

private:
    void Attach(const std::string &image) {
        MakeNode("/dev/loop-control", S_IFCHR, makedev(10, 237));
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        ASSERT_GE(control, 0) << std::strerror(errno);
        const vexa_testbed::LoopAttachment loop = vexa_testbed::AttachLoop(control, image);
        close(control);
        ASSERT_GE(loop.fd, 0) << loop.what << " " << loop.detail << (loop.err ? ": " : "")
                              << (loop.err ? std::strerror(loop.err) : "");
        fd_ = loop.fd;
        path_ = loop.node;
        dev_ = loop.dev;
    }

    int fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
};

}  // namespace vexa_test
