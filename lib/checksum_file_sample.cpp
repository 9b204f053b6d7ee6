// VEXAChecksumFileSample: the four-byte sample of a file that a checksum-list line records.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vexa/checksum.h>
#include <vexa/error.h>

#include "internal/handles.h"

namespace {

// Devices and FIFOs are never opened: the format gives each type a fixed sample.
struct FixedSample {
    mode_t type;
    int32_t offset;
    int32_t sum;
};
constexpr FixedSample kFixedSamples[] = {
    {S_IFBLK, 117, 2552},
    {S_IFCHR, 130, 1814},
    {S_IFIFO, 51, 1824},
};
constexpr int32_t kEmptyFileSum = 2767;

// The window of four bytes kept inside the file. An offset this produced passes unchanged, so a
// stored offset plus size samples the same bytes again.
int64_t FitWindow(int64_t offset, int64_t length) {
    if (offset + 3 < length) return offset;
    if (offset > 3) return offset - 4;
    return length > 3 ? length - 4 : 0;
}

// A new position for a file of length bytes. The list records it as offset + length in a 32-bit
// field, so for a file that the field can describe at all a remainder that would carry the sum
// past it is reduced further, into the offsets that still fit; every other remainder stays as the
// generator gave it. (The first value of the unseeded generator, 1804289383, would otherwise put
// every archive from that length on out of the list's reach, on every unit alike.)
int64_t NewOffset(int64_t length) {
    int64_t offset = std::rand() % length;
    const int64_t fitting = int64_t{INT32_MAX} - length + 1;
    if (fitting > 0 && offset >= fitting) offset %= fitting;
    return offset;
}

}  // namespace

extern "C" {

int VEXAChecksumFileSample(const char *szPath, int32_t *pOffset, int32_t *pSum, int32_t *pSize) {
    if (nullptr == szPath || nullptr == pOffset || nullptr == pSum || nullptr == pSize) return NLIBC_ERR_BAD_PARAM;

    struct stat st;
    if (0 != lstat(szPath, &st)) return NLIBC_ERR_STAT;
    for (const FixedSample &fixed : kFixedSamples) {
        if ((st.st_mode & S_IFMT) != fixed.type) continue;
        *pOffset = fixed.offset;
        *pSum = fixed.sum;
        *pSize = 0;
        return 0;
    }
    if (0 == st.st_size) {
        *pOffset = 0;
        *pSum = kEmptyFileSum;
        *pSize = 0;
        return 0;
    }

    const int64_t length = st.st_size;
    // The generator is never seeded: a list made in a fresh process samples where the last did.
    int64_t offset = *pOffset < 0 ? NewOffset(length) : int64_t{*pOffset} - length;
    if (offset < 0) return NLIBC_ERR_OUT_OF_RANGE;
    const int32_t size = static_cast<int32_t>(static_cast<uint32_t>(length));

    if (S_ISLNK(st.st_mode)) {
        *pOffset = static_cast<int32_t>(offset);
        *pSum = static_cast<int32_t>(offset);
        *pSize = size;
        return 0;
    }

    vexa::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return NLIBC_ERR_OPEN;
    offset = FitWindow(offset, length);
    if (lseek(fd.get(), offset, SEEK_SET) < 0) return NLIBC_ERR_SEEK;

    unsigned char window[4] = {};
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(length, sizeof window));
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(fd.get(), window + got, wanted - got);
        if (n < 0 && EINTR == errno) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < wanted) return NLIBC_ERR_READ;

    *pOffset = static_cast<int32_t>(offset);
    *pSum = window[0] + window[1] + window[2] + window[3];
    *pSize = size;
    return 0;
}

}  // extern "C"
