// What the parts of the driver library share: lines appended to the testbed's logs, small files
// read whole, the unit's devices told apart, and refusals on demand. No C++ runtime: the library
// loads into every program of the unit.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

namespace testbed {

// Appends one line (text ends with its newline) with a single write, so that the lines of
// concurrent processes never interleave.
void AppendLine(const char *path, const char *text, size_t len);

// The file's first cb - 1 bytes as a string; false when it cannot be read.
bool ReadSmallFile(const char *path, char *buf, size_t cb);

// Whether fd is open on the file at path (the same inode of the same file system).
bool IsOpenOn(int fd, const char *path);

// Whether the scenario named the request (as "K19" or "M25") in /.testbed/ioctl.refuse.
bool Refused(const char *request);

// bytes as lower-case hexadecimal into out (room for 2 * cb + 1); returns out.
char *Hex(const unsigned char *bytes, size_t cb, char *out);

// Keeps errno as the caller had it across the testbed's own work.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;
    ~KeepErrno() { errno = saved_; }

private:
    int saved_;
};

// The driver's requests: true when the request was the device's, with *result set (and errno
// when it is -1); false for anything to pass on to the kernel.
bool AnswerBios(int fd, unsigned long request, void *arg, int *result);
bool AnswerMsys(int fd, unsigned long request, void *arg, int *result);
// The flash's requests of a program under the emulator, carried to the flash daemon.
bool ForwardFlash(int fd, unsigned long request, void *arg, int *result);

}  // namespace testbed
