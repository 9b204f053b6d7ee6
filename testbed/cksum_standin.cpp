// The unit's checksum tool, bound over /usr/bin/cksum inside the unit.
//
// Usage: cksum [-o 3] PATH...
// For each PATH it prints "CRC SIZE PATH": with -o 3 the CRC-32 of zlib's polynomial, without an
// option the POSIX cksum CRC (so a caller that drops "-o 3" meets different numbers). SIZE is the
// number of bytes read, so a device or a flash window gives its length too. A path that cannot
// be read, any other option or -o value, and a call without a path say why on standard error
// and exit 1.
//
// Every call is logged, one line appended to /.testbed/cksum.log:
//   ARGV0 ARG1 ... ARGn<TAB>STATUS<TAB>FIRST OUTPUT LINE (without its newline; empty for none)
// and the knobs in /.testbed/cksum.knobs (one a line, the first that matches a path wins) make
// it misbehave on demand:
//   lie N GLOB       the next N calls for a path matching GLOB print a CRC that is one too high
//                    (N is counted down in the file itself)
//   fail STATUS GLOB a path matching GLOB prints nothing and the call exits STATUS
//   silent GLOB      a path matching GLOB prints nothing and the call exits 0
// GLOB is an fnmatch(3) pattern (no flags: "*" also matches "/") over the path as given.
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kLog = "/.testbed/cksum.log";
constexpr const char *kKnobs = "/.testbed/cksum.knobs";

// The POSIX cksum CRC: polynomial 0x04C11DB7, most significant bit first, the length appended
// in as few bytes as it needs, the result complemented.
class PosixCrc {
public:
    PosixCrc() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table_[i] = c;
        }
    }
    void Add(const unsigned char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) crc_ = (crc_ << 8) ^ table_[((crc_ >> 24) ^ p[i]) & 0xFF];
    }
    uint32_t Finish(uint64_t length) {
        for (; length != 0; length >>= 8) {
            const unsigned char byte = static_cast<unsigned char>(length & 0xFF);
            Add(&byte, 1);
        }
        return ~crc_;
    }

private:
    uint32_t table_[256] = {};
    uint32_t crc_ = 0;
};

struct Sum {
    uint32_t crc = 0;
    uint64_t size = 0;
};

bool Checksum(const char *path, bool zlibCrc, Sum &sum, std::string &why) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    PosixCrc posix;
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && EINTR == errno) continue;
        if (n < 0) {
            why = std::strerror(errno);
            close(fd);
            return false;
        }
        if (0 == n) break;
        if (zlibCrc) crc = crc32(crc, buf, static_cast<uInt>(n));
        else posix.Add(buf, static_cast<size_t>(n));
        sum.size += static_cast<uint64_t>(n);
    }
    close(fd);
    sum.crc = zlibCrc ? static_cast<uint32_t>(crc) : posix.Finish(sum.size);
    return true;
}

enum class Knob { None, Lie, Fail, Silent };

// The first knob that matches path; a "lie" line that matches has its count lowered in the file.
// The file is locked meanwhile, so parallel calls each take their own turn of a lie.
Knob KnobFor(const char *path, int &status) {
    const int fd = open(kKnobs, O_RDWR | O_CLOEXEC);
    if (fd < 0) return Knob::None;
    while (flock(fd, LOCK_EX) != 0 && EINTR == errno) {
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));

    Knob knob = Knob::None;
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool rewrite = false;
    for (std::string line; std::getline(in, line);) {
        if (Knob::None == knob) {
            std::istringstream words(line);
            std::string kind;
            long number = 0;
            words >> kind;
            if ("lie" == kind || "fail" == kind) words >> number;
            std::string glob;
            std::getline(words >> std::ws, glob);
            if (!glob.empty() && 0 == fnmatch(glob.c_str(), path, 0)) {
                if ("lie" == kind && number > 0) {
                    knob = Knob::Lie;
                    line = "lie " + std::to_string(number - 1) + " " + glob;
                    rewrite = true;
                } else if ("fail" == kind) {
                    knob = Knob::Fail;
                    status = static_cast<int>(number);
                } else if ("silent" == kind) {
                    knob = Knob::Silent;
                }
            }
        }
        lines.push_back(line);
    }
    if (rewrite) {
        std::string out;
        for (const std::string &line : lines) out += line + "\n";
        if (0 == ftruncate(fd, 0) && 0 == lseek(fd, 0, SEEK_SET)) {
            if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
                std::fprintf(stderr, "cksum: cannot count down the knob in %s\n", kKnobs);
            }
        }
    }
    close(fd);
    return knob;
}

void LogCall(int argc, char *argv[], int status, const std::string &output) {
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
    const size_t newline = output.find('\n');
    line += "\t" + std::to_string(status) + "\t" + output.substr(0, newline) + "\n";
    const int fd = open(kLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;  // a caller outside a unit, such as a fixture on the host, is not logged
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "cksum: cannot log to %s\n", kLog);
    }
    close(fd);
}

int Finish(int argc, char *argv[], int status, const std::string &output) {
    if (!output.empty() && std::fwrite(output.data(), 1, output.size(), stdout) != output.size()) status = 1;
    if (0 != std::fflush(stdout)) status = 1;
    LogCall(argc, argv, status, output);
    return status;
}

}  // namespace

int main(int argc, char *argv[]) {
    bool zlibCrc = false;
    int first = 1;
    for (; first < argc && '-' == argv[first][0] && '\0' != argv[first][1]; ++first) {
        const char *option = argv[first];
        const char *value = nullptr;
        if (0 == std::strcmp(option, "--")) {
            ++first;
            break;
        }
        if (0 == std::strcmp(option, "-o")) {
            value = first + 1 < argc ? argv[++first] : "";
        } else if (0 == std::strncmp(option, "-o", 2)) {
            value = option + 2;
        }
        if (nullptr == value || 0 != std::strcmp(value, "3")) {
            std::fprintf(stderr, "cksum: unsupported option %s%s%s (this unit's cksum knows -o 3)\n", option,
                         value && option[2] == '\0' ? " " : "", value && option[2] == '\0' ? value : "");
            return Finish(argc, argv, 1, "");
        }
        zlibCrc = true;
    }
    if (first >= argc) {
        std::fprintf(stderr, "cksum: no file given\n");
        return Finish(argc, argv, 1, "");
    }

    int status = 0;
    std::string output;
    for (int i = first; i < argc; ++i) {
        const char *path = argv[i];
        int failStatus = 1;
        const Knob knob = KnobFor(path, failStatus);
        if (Knob::Fail == knob) {
            std::fprintf(stderr, "cksum: %s: failing as the knob says\n", path);
            status = failStatus;
            continue;
        }
        if (Knob::Silent == knob) continue;
        Sum sum;
        std::string why;
        if (!Checksum(path, zlibCrc, sum, why)) {
            std::fprintf(stderr, "cksum: %s: %s\n", path, why.c_str());
            if (0 == status) status = 1;
            continue;
        }
        if (Knob::Lie == knob) sum.crc += 1;
        char line[64];
        std::snprintf(line, sizeof line, "%" PRIu32 " %" PRIu64 " ", sum.crc, sum.size);
        output += line + std::string(path) + "\n";
    }
    return Finish(argc, argv, status, output);
}
