// The unit's NOR flash chip and its MTD driver over one image file.
#include "flash_device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace flash {

namespace {

// MTD_NORFLASH and its capabilities (writeable, bits can be cleared one by one).
constexpr unsigned char kNorType = 3;
constexpr uint32_t kNorFlags = 0x400 | 0x800;

}  // namespace

// Opens the image for reading and writing and records its size. It checks that every window lies
// inside the image. It then picks a lock unit that divides every window's erase size, so each
// erase block covers whole lock units. On failure *error gets the reason and false is returned;
// fd_ may already be open then.
bool Device::Open(const std::string &image_path, std::vector<Window> windows, std::string *error) {
    fd_ = open(image_path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || 0 != fstat(fd_, &st)) {
        *error = image_path + ": " + std::strerror(errno);
        return false;
    }
    image_size_ = static_cast<uint64_t>(st.st_size);
    uint64_t unit = 0;
    for (const Window &w : windows) {
        // Testing size against image_size_ - offset, after offset is known to be in range, avoids
        // the wrap that offset + size could take.
        if (w.offset > image_size_ || w.size > image_size_ - w.offset) {
            *error = "the window of mtd" + std::to_string(w.device) + " (" + Hex(w.offset) + ", " +
                     Hex(w.size) + ") reaches beyond the flash of " + Hex(image_size_) + " bytes";
            return false;
        }
        // For example, erase sizes 0x10000 and 0x40000 give a lock unit of 0x10000. With no
        // windows the unit stays 0 and becomes 1 below.
        unit = std::gcd(unit, uint64_t{w.erase_size});
    }
    windows_ = std::move(windows);
    lock_unit_ = unit ? unit : 1;
    // The extra entry covers an image whose size is no multiple of the unit: a size of 0x18000
    // with a unit of 0x10000 gives two entries, so unit 1 exists for the tail.
    locked_.assign(image_size_ / lock_unit_ + 1, false);
    return true;
}

Device::~Device() {
    if (fd_ >= 0) close(fd_);
}

const Window *Device::WindowOf(int device) const {
    for (const Window &w : windows_) {
        if (w.device == device) return &w;
    }
    return nullptr;
}

// True only for a whole transfer; a short or failed pread counts as failure.
bool Device::ReadImage(uint64_t at, size_t length, unsigned char *out) const {
    return pread(fd_, out, length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
}

bool Device::WriteImage(uint64_t at, size_t length, const unsigned char *data) {
    return pwrite(fd_, data, length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
}

bool Device::AnyLocked(uint64_t begin, uint64_t end) const {
    // Visits every lock unit that overlaps [begin, end), starting from the unit that holds begin.
    for (uint64_t unit = begin / lock_unit_; unit * lock_unit_ < end; ++unit) {
        if (locked_[unit]) return true;
    }
    return false;
}

// An erase or a raw rewrite sets bytes that a stuck bit must keep at 0, so each stuck bit inside
// the range is cleared again afterwards. Write needs no such pass, because its AND already leaves
// a 0 as 0.
void Device::ClearStuckBits(uint64_t begin, uint64_t end) {
    for (const auto &[at, mask] : stuck_) {
        unsigned char byte;
        if (at < begin || at >= end || !ReadImage(at, 1, &byte)) continue;
        byte = static_cast<unsigned char>(byte & ~mask);
        WriteImage(at, 1, &byte);
    }
}

// As the MTD character device reads: nothing at or past the end, a short read across it.
ssize_t Device::Read(int device, uint64_t offset, size_t length, char *out) {
    const Window *w = WindowOf(device);
    if (nullptr == w) return -ENODEV;
    if (offset >= w->size) return 0;
    // For a window of 0x1000 bytes, offset 0xF00 and length 0x200 give a read of 0x100 bytes.
    length = static_cast<size_t>(std::min<uint64_t>(length, w->size - offset));
    ssize_t n = pread(fd_, out, length, static_cast<off_t>(w->offset + offset));
    return n < 0 ? -errno : n;
}

// As the MTD character device writes: ENOSPC at or past the end, a short write across it.
ssize_t Device::Write(int device, uint64_t offset, const char *data, size_t length, bool corrupt) {
    const Window *w = WindowOf(device);
    if (nullptr == w) return -ENODEV;
    if (offset >= w->size) return -ENOSPC;
    length = static_cast<size_t>(std::min<uint64_t>(length, w->size - offset));
    uint64_t at = w->offset + offset;
    // The lock check runs on the clamped range, so a write cut short at the window's end is
    // refused only for the units it really reaches.
    if (AnyLocked(at, at + length)) return -EACCES;
    std::vector<unsigned char> cells(length);
    if (!ReadImage(at, length, cells.data())) return -EIO;
    // Programming NOR can only clear bits. A cell of 0xF0 written with 0x3C becomes 0x30. A
    // corrupt write inverts the first byte's bits before they are ANDed in.
    for (size_t i = 0; i < length; ++i) {
        unsigned char bits = static_cast<unsigned char>(data[i]);
        if (corrupt && 0 == i) bits = static_cast<unsigned char>(~bits);
        cells[i] &= bits;
    }
    if (!WriteImage(at, length, cells.data())) return -EIO;
    return static_cast<ssize_t>(length);
}

int Device::GetInfo(int device, mtd_info_user *info) const {
    const Window *w = WindowOf(device);
    if (nullptr == w) return -ENODEV;
    std::memset(info, 0, sizeof(*info));
    info->type = kNorType;
    info->flags = kNorFlags;
    // The window size is reported in 32 bits, as the MTD info struct holds it.
    info->size = static_cast<uint32_t>(w->size);
    info->erasesize = w->erase_size;
    info->writesize = 1;
    return 0;
}

int Device::Erase(int device, uint32_t start, uint32_t length) {
    const Window *w = WindowOf(device);
    if (nullptr == w) return -ENODEV;
    // Like Write, the range is checked by subtraction so start + length cannot wrap.
    if (start >= w->size || length > w->size - start) return -EINVAL;
    // With an erase size of 0x10000, a start of 0x8000 gives EINVAL.
    if (0 != start % w->erase_size || 0 != length % w->erase_size) return -EINVAL;
    uint64_t at = w->offset + start;
    if (AnyLocked(at, at + length)) return -EACCES;
    std::vector<unsigned char> erased(length, 0xFF);
    if (!WriteImage(at, length, erased.data())) return -EIO;
    ClearStuckBits(at, at + length);
    return 0;
}

// Whole lock units: every unit that the range touches.
int Device::SetLock(int device, uint32_t start, uint32_t length, bool lock) {
    const Window *w = WindowOf(device);
    if (nullptr == w) return -ENODEV;
    if (start >= w->size || length > w->size - start) return -EINVAL;
    uint64_t at = w->offset + start;
    // Any range is accepted, with no alignment needed. With a unit of 0x10000, start 0x18000 and
    // length 0x10000 mark units 1 and 2.
    for (uint64_t unit = at / lock_unit_; unit * lock_unit_ < at + length; ++unit) locked_[unit] = lock;
    return 0;
}

// Only the window moves: no byte of the image changes. The new place is checked against the
// image's bounds alone.
int Device::MovePartition(int device, uint32_t offset, uint32_t size) {
    for (Window &w : windows_) {
        if (w.device != device) continue;
        if (0 == size || offset > image_size_ || size > image_size_ - offset) return -EINVAL;
        w.offset = offset;
        w.size = size;
        return 0;
    }
    return -ENODEV;
}

// The entry of that name (the first, compared as the stored bytes up to 16) in the directory in
// mtd5's window takes the new base, size and data length; no other byte changes.
int Device::RewriteFisEntry(const FisEntryRequest &request) {
    const Window *w = WindowOf(kFisDirectoryDevice);
    if (nullptr == w) return -ENODEV;
    unsigned char entry[kFisEntrySize];
    // Entries are read in kFisEntrySize steps. The first entry whose first byte is 0xFF, an erased
    // slot, ends the search.
    for (uint64_t at = 0; at + kFisEntrySize <= w->size; at += kFisEntrySize) {
        if (!ReadImage(w->offset + at, sizeof(entry), entry)) return -EIO;
        if (0xFF == entry[0]) break;
        if (0 != strncmp(reinterpret_cast<const char *>(entry), request.name, kFisNameSize)) continue;
        StoreLe32(entry + kFisBaseAt, request.flash_base);
        StoreLe32(entry + kFisSizeAt, request.size);
        StoreLe32(entry + kFisLengthAt, request.data_length);
        uint64_t from = w->offset + at + kFisBaseAt;
        // These bytes are written directly rather than ANDed in like Write, so stuck bits are
        // cleared afterwards.
        if (!WriteImage(from, kFisLengthAt + 4 - kFisBaseAt, entry + kFisBaseAt)) return -EIO;
        ClearStuckBits(from, from + kFisLengthAt + 4 - kFisBaseAt);
        return 0;
    }
    return -EINVAL;
}

void Device::LockAll() { locked_.assign(locked_.size(), true); }

// The bit is held as a mask, so bit 3 is stored as 0x08. It is cleared in the image at once, so
// reads see it before any erase.
bool Device::AddStuckBit(uint64_t offset, int bit) {
    if (offset >= image_size_ || bit < 0 || bit > 7) return false;
    stuck_.emplace_back(offset, static_cast<unsigned char>(1u << bit));
    ClearStuckBits(offset, offset + 1);
    return true;
}

}  // namespace flash
