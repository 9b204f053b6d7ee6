// The driver library's shared helpers: logs, small files, devices told apart, refusals on demand.
#include "driver_common.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testbed {

namespace {

// Refused reads this file afresh at each call: words split by blanks or newlines, each naming a
// request (such as "K5") to refuse.
constexpr const char *kRefusals = "/.testbed/ioctl.refuse";

}  // namespace

// Opens, appends and closes at each call; with O_APPEND each write lands at the file's end. A log
// that cannot be opened, or a short write, is silently skipped.
void AppendLine(const char *path, const char *text, size_t len) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, text, len);
    (void)n;
    close(fd);
}

bool ReadSmallFile(const char *path, char *buf, size_t cb) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t len = 0;
    // Leaves room for the terminating zero, so cb must be at least 1; a longer file is cut at cb -
    // 1 bytes, and a failed read still returns true with what came before.
    while (len < cb - 1) {
        ssize_t n = read(fd, buf + len, cb - 1 - len);
        if (n < 0 && EINTR == errno) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    buf[len] = '\0';
    return true;
}

// Compares device and inode, so any name or link reaching the same file matches; either stat
// failing gives false.
bool IsOpenOn(int fd, const char *path) {
    struct stat open_file, named;
    if (0 != fstat(fd, &open_file) || 0 != stat(path, &named)) return false;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool Refused(const char *request) {
    char words[1024];
    if (!ReadSmallFile(kRefusals, words, sizeof words)) return false;
    const size_t len = strlen(request);
    for (char *word = words; *word != '\0';) {
        word += strspn(word, " \t\r\n");
        const size_t n = strcspn(word, " \t\r\n");
        // Whole words only: with "K19" in the file, a request "K1" has length 2 against 3 and is
        // not refused.
        if (n == len && 0 == strncmp(word, request, len)) return true;
        word += n;
    }
    return false;
}

// out must hold 2 * cb + 1 characters; a byte 0x3c becomes "3c".
char *Hex(const unsigned char *bytes, size_t cb, char *out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < cb; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    out[2 * cb] = '\0';
    return out;
}

}  // namespace testbed
