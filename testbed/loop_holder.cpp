// The unit's disks: attaches image files (or ranges of them) to loop devices and holds them.
//
// Usage: testbed-loop NODE IMAGE OFFSET SIZE [NODE IMAGE OFFSET SIZE]...
// For each group of four a free loop device is taken, a block-device node NODE is made for it, and it is
// configured over SIZE bytes of IMAGE from byte OFFSET (SIZE 0: to the end of IMAGE). Then the line
// "ready" goes to standard output, standard output and error are closed, and the process waits
// until it is killed.
//
// Every device is configured with autoclear, and this process keeps the only descriptor of it: the
// kernel releases the device as soon as this process has ended and no mount holds it any more. The
// process lives in the unit's PID namespace, so it ends with the unit, however the unit ends
// (SIGKILL of testbed/run included), and the unit's mounts end with its mount namespace.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "loop_attach.h"

namespace {

struct LoopRange {
    std::string node;
    std::string image;
    uint64_t offset = 0;
    uint64_t size = 0;
};

[[noreturn]] void Fail(const char *what, const std::string &detail, int err = 0) {
    std::fprintf(stderr, "testbed-loop: %s %s%s%s\n", what, detail.c_str(), err ? ": " : "",
                 err ? std::strerror(err) : "");
    std::exit(1);
}

bool ParseNumber(const std::string &text, uint64_t &value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return 0 == errno;
}

LoopRange ParseLoopRange(char **args) {
    LoopRange range;
    range.node = args[0];
    range.image = args[1];
    if (range.node.empty() || range.image.empty() || !ParseNumber(args[2], range.offset) ||
        !ParseNumber(args[3], range.size)) {
        Fail("bad arguments for", range.node);
    }
    return range;
}

int Attach(int control, const LoopRange &range) {
    const vexa_testbed::LoopAttachment loop =
        vexa_testbed::AttachLoop(control, range.image, range.offset, range.size, range.node);
    if (loop.fd < 0) Fail(loop.what, loop.detail, loop.err);
    return loop.fd;
}

// A range past the end of the image would give a shorter device than asked: the unit would then
// report a size that nobody chose.
void CheckSize(int fd, const LoopRange &range) {
    uint64_t bytes = 0;
    if (0 != ioctl(fd, BLKGETSIZE64, &bytes)) Fail("cannot read the size of", range.node, errno);
    if (range.size != 0 && bytes != range.size) {
        Fail("image too small for", range.node + " (" + std::to_string(bytes) + " of " + std::to_string(range.size) +
                                        " bytes)");
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 5 || (argc - 1) % 4 != 0) {
        std::fprintf(stderr, "usage: %s NODE IMAGE OFFSET SIZE [NODE IMAGE OFFSET SIZE]...\n", argv[0]);
        return 2;
    }
    std::vector<LoopRange> ranges;
    for (int i = 1; i < argc; i += 4) ranges.push_back(ParseLoopRange(argv + i));

    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) Fail("cannot open", "/dev/loop-control", errno);
    // Each device's descriptor is left open on purpose: it keeps the autoclear device alive until
    // this process ends with the unit.
    for (const LoopRange &range : ranges) CheckSize(Attach(control, range), range);
    close(control);
    std::printf("ready\n");
    std::fflush(stdout);

    // The reader waits for the end of the output, and nothing more is said from here on.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    if (0 != chdir("/")) return 1;
    for (;;) pause();
}
