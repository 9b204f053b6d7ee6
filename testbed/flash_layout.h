// The unit's flash as stored: FIS directory entries, the device map, the window table and the
// numbers of the command lines; shared by the flash daemon and the flash tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flash {

// One RedBoot FIS directory entry is 256 bytes; the fields the unit reads are little-endian.
constexpr size_t kFisEntrySize = 256;
constexpr size_t kFisNameSize = 16;
constexpr size_t kFisBaseAt = 16;
constexpr size_t kFisSizeAt = 24;
constexpr size_t kFisLengthAt = 32;

// The unit's MTD devices, /dev/mtd0 to /dev/mtd5, one per FIS name of the map.
constexpr int kDeviceCount = 6;
constexpr int kFisDirectoryDevice = 5;

struct FisEntry {
    std::string name;  // the stored bytes up to the first NUL, at most 16
    uint32_t flash_base = 0;
    uint32_t size = 0;
    uint32_t data_length = 0;
};

// Where a device's bytes lie in the image, and its erase size.
struct Window {
    int device = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t erase_size = 0;
};

uint32_t LoadLe32(const unsigned char *p);
void StoreLe32(unsigned char *p, uint32_t value);

FisEntry DecodeFisEntry(const unsigned char *entry);
// A whole entry: name (NUL-padded, no NUL when it has 16 bytes), base, size, data length; the
// fields the unit does not read (memory address, entry point, checksums) are zero.
void EncodeFisEntry(const FisEntry &entry, unsigned char *out);

// The device of a FIS name by the unit's map, compared without case; -1 when the map lacks it.
int DeviceOfName(std::string_view name);
const char *MapName(int device);

// The directory at OFFSET of the file: entries until one whose first byte is 0xFF, the end of the
// file, or LIMIT bytes. False when the file cannot be read.
bool ReadFisDirectory(int fd, uint64_t offset, uint64_t limit, std::vector<FisEntry> *entries);

// The windows of the map's devices from a directory: each device takes its first entry.
std::vector<Window> WindowsOfDirectory(const std::vector<FisEntry> &entries);

// "mtdN 0xOFFSET 0xSIZE 0xERASESIZE" per line.
std::string FormatWindows(const std::vector<Window> &windows);
bool ParseWindows(std::string_view text, std::vector<Window> *windows);

// A name as text: printable ASCII as it is, any other byte as \xHH.
std::string PrintableName(std::string_view name);
// "NAME 0xBASE 0xSIZE 0xDATALEN", eight hex digits each.
std::string FormatFisLine(const FisEntry &entry);

// Decimal or 0x-prefixed hexadecimal, no sign, no blanks.
std::optional<uint64_t> ParseNumber(std::string_view text);
// "mtdN" with N from 0 to 5.
std::optional<int> ParseDevice(std::string_view text);
std::string Hex(uint64_t value);

bool ReadWholeFile(const std::string &path, std::string *content);
// Written beside PATH and renamed over it, so that a reader sees the old or the new content.
bool ReplaceFile(const std::string &path, std::string_view content);

}  // namespace flash
