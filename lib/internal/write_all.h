// Writing a whole buffer to a descriptor.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace vexa {

// Every byte, or false with errno telling why: a write cut by a signal carries on where it
// stopped, and one that takes nothing without an error means there is no room for the rest.
inline bool WriteAll(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && EINTR == errno) continue;
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace vexa
