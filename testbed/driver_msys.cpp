// The MSys requests of the appliance's MTD driver on /dev/mtd0: format ('M' 24, the block count
// as the value itself), partition ('M' 25, eight signed 32-bit block counts) and partition
// information ('M' 26, eight pairs of size and data length). Their arguments are addresses, which
// the flash daemon cannot be handed, so the driver library answers them, keeping the flash's
// layout in /.testbed/msys and logging every request in /.testbed/msys.log.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <sys/file.h>
#include <unistd.h>

#include "driver_common.h"

namespace testbed {

namespace {

constexpr const char *kDevice = "/dev/mtd0";
constexpr const char *kState = "/.testbed/msys";
constexpr const char *kLog = "/.testbed/msys.log";
constexpr unsigned long kFormat = _IOW('M', 24, int);
constexpr unsigned long kPartition = _IOW('M', 25, int);
constexpr unsigned long kInformation = _IOR('M', 26, int);

// The MSys flash: 967 erase blocks of 16 KiB, divided into 8 partitions.
constexpr int kFlashBlocks = 967;
constexpr uint32_t kBlockSize = 16384;
constexpr int kPartitions = 8;

// The layout as the file holds it: "blocks N", then "mtdK SIZE LENGTH" for each partition, in
// bytes. No file: a flash formatted whole with no partition made yet.
struct Layout {
    int blocks = kFlashBlocks;
    uint32_t size[kPartitions] = {};
    uint32_t length[kPartitions] = {};
};

void Parse(const char *text, Layout &layout) {
    int n = 0;
    int blocks = 0;
    if (1 == sscanf(text, " blocks %d%n", &blocks, &n)) {
        layout.blocks = blocks;
        text += n;
    }
    int k = 0;
    unsigned size = 0, length = 0;
    while (3 == sscanf(text, " mtd%d %u %u%n", &k, &size, &length, &n)) {
        if (k >= 0 && k < kPartitions) {
            layout.size[k] = size;
            layout.length[k] = length;
        }
        text += n;
    }
}

bool Load(int fd, Layout &layout) {
    char text[1024];
    size_t len = 0;
    while (len < sizeof text - 1) {
        ssize_t n = pread(fd, text + len, sizeof text - 1 - len, static_cast<off_t>(len));
        if (n < 0 && EINTR == errno) continue;
        if (n < 0) return false;
        if (0 == n) break;
        len += static_cast<size_t>(n);
    }
    text[len] = '\0';
    Parse(text, layout);
    return true;
}

void Store(int fd, const Layout &layout) {
    char text[1024];
    int len = snprintf(text, sizeof text, "blocks %d\n", layout.blocks);
    for (int k = 0; k < kPartitions && len > 0; ++k) {
        len += snprintf(text + len, sizeof text - static_cast<size_t>(len), "mtd%d %u %u\n", k, layout.size[k],
                        layout.length[k]);
    }
    if (len <= 0 || 0 != ftruncate(fd, 0)) return;
    ssize_t n = pwrite(fd, text, static_cast<size_t>(len), 0);
    (void)n;
}

// One request on the layout: 0 or an errno value; the log's words for the argument in `said`.
int Apply(unsigned long request, void *arg, Layout &layout, char *said, size_t cb) {
    if (kFormat == request) {
        // The value itself, not an address: the low 32 bits of the argument.
        const int blocks = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
        snprintf(said, cb, "%d", blocks);
        if (Refused("M24")) return EIO;
        if (blocks < 1 || blocks > kFlashBlocks) return EINVAL;
        layout = Layout();
        layout.blocks = blocks;
        return 0;
    }
    if (nullptr == arg) {
        snprintf(said, cb, "NULL");
        return EFAULT;
    }
    if (kPartition == request) {
        int32_t counts[kPartitions];
        memcpy(counts, arg, sizeof counts);
        int len = 0;
        long long total = 0;
        bool negative = false;
        for (int k = 0; k < kPartitions; ++k) {
            len += snprintf(said + len, cb - static_cast<size_t>(len), "%s%d", 0 == k ? "" : " ", counts[k]);
            total += counts[k];
            negative = negative || counts[k] < 0;
        }
        if (Refused("M25")) return EIO;
        if (negative || total > layout.blocks) return EINVAL;
        // A partition made afresh holds no data yet.
        for (int k = 0; k < kPartitions; ++k) {
            layout.size[k] = static_cast<uint32_t>(counts[k]) * kBlockSize;
            layout.length[k] = 0;
        }
        return 0;
    }
    said[0] = '\0';
    if (Refused("M26")) return EIO;
    uint32_t records[2 * kPartitions];
    for (int k = 0; k < kPartitions; ++k) {
        records[2 * k] = layout.size[k];
        records[2 * k + 1] = layout.length[k];
    }
    memcpy(arg, records, sizeof records);
    return 0;
}

}  // namespace

bool AnswerMsys(int fd, unsigned long request, void *arg, int *result) {
    if (kFormat != request && kPartition != request && kInformation != request) return false;
    int err = 0;
    {
        KeepErrno keep;
        if (!IsOpenOn(fd, kDevice)) return false;
        char said[256] = "";
        // One request at a time across the unit's processes: the layout is read, changed and
        // written under the file's lock.
        int state = open(kState, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        Layout layout;
        if (state < 0 || 0 != flock(state, LOCK_EX) || !Load(state, layout)) {
            err = EIO;
        } else {
            err = Apply(request, arg, layout, said, sizeof said);
            if (0 == err && kInformation != request) Store(state, layout);
        }
        if (state >= 0) close(state);

        const int which = static_cast<int>(request & 0xFF);
        char line[512];
        int len = 0;
        if (0 != err) {
            len = snprintf(line, sizeof line, "M %d%s%s -> -1 %s\n", which, '\0' == said[0] ? "" : " ", said,
                           strerrorname_np(err));
        } else if (kInformation == request) {
            len = snprintf(line, sizeof line, "M %d -> 0", which);
            for (int k = 0; k < kPartitions; ++k) {
                len += snprintf(line + len, sizeof line - static_cast<size_t>(len), " %u %u", layout.size[k],
                                layout.length[k]);
            }
            len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "\n");
        } else {
            len = snprintf(line, sizeof line, "M %d %s -> 0\n", which, said);
        }
        if (len > 0) AppendLine(kLog, line, static_cast<size_t>(len));
    }
    *result = 0 == err ? 0 : -1;
    if (0 != err) errno = err;
    return true;
}

}  // namespace testbed
