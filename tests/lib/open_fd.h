// Whether a descriptor is open in this process.
#pragma once

#include <fcntl.h>

namespace vexa_test {

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace vexa_test
