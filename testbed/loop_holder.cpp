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
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

struct Spec {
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

Spec ParseSpec(char **args) {
    Spec spec;
    spec.node = args[0];
    spec.image = args[1];
    if (spec.node.empty() || spec.image.empty() || !ParseNumber(args[2], spec.offset) || !ParseNumber(args[3], spec.size))
        Fail("bad arguments for", spec.node);
    return spec;
}

// The device number of loop device n as the kernel registered it (a module option can space the
// minors out for partitions), read where the kernel publishes it.
dev_t LoopDevNumber(int n) {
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

// Takes a free device and configures it; another process may take the same device between the
// two steps, and the kernel then refuses the configuration with EBUSY: take the next free one.
int Attach(int control, const Spec &spec) {
    const int backing = open(spec.image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) Fail("cannot open", spec.image, errno);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) Fail("no free loop device for", spec.image, errno);
        unlink(spec.node.c_str());
        if (0 != mknod(spec.node.c_str(), S_IFBLK | 0660, LoopDevNumber(n)) || 0 != chmod(spec.node.c_str(), 0660))
            Fail("cannot make", spec.node, errno);
        const int fd = open(spec.node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (ENXIO == errno || ENODEV == errno) continue;  // removed meanwhile
            Fail("cannot open", spec.node, errno);
        }
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_offset = spec.offset;
        config.info.lo_sizelimit = spec.size;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::snprintf(reinterpret_cast<char *>(config.info.lo_file_name), LO_NAME_SIZE, "%s", spec.image.c_str());
        if (0 == ioctl(fd, LOOP_CONFIGURE, &config)) {
            close(backing);
            return fd;
        }
        const int err = errno;
        close(fd);
        if (EBUSY != err) Fail("cannot configure a loop device over", spec.image, err);
    }
    Fail("every loop device stayed busy for", spec.image);
}

// A range past the end of the image would give a shorter device than asked: the unit would then
// report a size that nobody chose.
void CheckSize(int fd, const Spec &spec) {
    uint64_t bytes = 0;
    if (0 != ioctl(fd, BLKGETSIZE64, &bytes)) Fail("cannot read the size of", spec.node, errno);
    if (spec.size != 0 && bytes != spec.size) {
        Fail("image too small for", spec.node + " (" + std::to_string(bytes) + " of " + std::to_string(spec.size) +
                                        " bytes)");
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 5 || (argc - 1) % 4 != 0) {
        std::fprintf(stderr, "usage: %s NODE IMAGE OFFSET SIZE [NODE IMAGE OFFSET SIZE]...\n", argv[0]);
        return 2;
    }
    std::vector<Spec> specs;
    for (int i = 1; i < argc; i += 4) specs.push_back(ParseSpec(argv + i));

    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) Fail("cannot open", "/dev/loop-control", errno);
    // Each device's descriptor is left open on purpose: it keeps the autoclear device alive until
    // this process ends with the unit.
    for (const Spec &spec : specs) CheckSize(Attach(control, spec), spec);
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
