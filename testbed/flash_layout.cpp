// The unit's flash as stored: FIS entries, the device map, the window table, numbers.
#include "flash_layout.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace flash {

namespace {

// The unit's map of FIS names to devices, in device order.
constexpr std::array<const char *, kDeviceCount> kMap = {
    "RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};

}  // namespace

// Byte 0 is the least significant: the bytes 78 56 34 12 give 0x12345678.
uint32_t LoadLe32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of LoadLe32, writing the least significant byte first.
void StoreLe32(unsigned char *p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// entry must point to kFisEntrySize readable bytes. The name ends at the first NUL or after 16
// bytes.
FisEntry DecodeFisEntry(const unsigned char *entry) {
    FisEntry out;
    const char *name = reinterpret_cast<const char *>(entry);
    out.name.assign(name, strnlen(name, kFisNameSize));
    out.flash_base = LoadLe32(entry + kFisBaseAt);
    out.size = LoadLe32(entry + kFisSizeAt);
    out.data_length = LoadLe32(entry + kFisLengthAt);
    return out;
}

void EncodeFisEntry(const FisEntry &entry, unsigned char *out) {
    // Zeroing first leaves the name padding and the unread fields zero. A name longer than 16
    // bytes is cut short.
    std::memset(out, 0, kFisEntrySize);
    std::memcpy(out, entry.name.data(), std::min(entry.name.size(), kFisNameSize));
    StoreLe32(out + kFisBaseAt, entry.flash_base);
    StoreLe32(out + kFisSizeAt, entry.size);
    StoreLe32(out + kFisLengthAt, entry.data_length);
}

int DeviceOfName(std::string_view name) {
    for (int device = 0; device < kDeviceCount; ++device) {
        std::string_view mapped = kMap[static_cast<size_t>(device)];
        // Lengths are compared first, so strncasecmp over name.size() compares the whole names:
        // "redboot" gives 0, and "RedBootX" gives -1.
        if (mapped.size() == name.size() && 0 == strncasecmp(mapped.data(), name.data(), name.size())) {
            return device;
        }
    }
    return -1;
}

const char *MapName(int device) {
    // Out of range gives an empty string.
    return device >= 0 && device < kDeviceCount ? kMap[static_cast<size_t>(device)] : "";
}

bool ReadFisDirectory(int fd, uint64_t offset, uint64_t limit, std::vector<FisEntry> *entries) {
    entries->clear();
    unsigned char entry[kFisEntrySize];
    // Only whole entries within limit are read: a limit of 600 reads the entries at 0 and 256 but
    // not the one at 512.
    for (uint64_t at = 0; at + kFisEntrySize <= limit; at += kFisEntrySize) {
        ssize_t n = pread(fd, entry, sizeof(entry), static_cast<off_t>(offset + at));
        if (n < 0) return false;
        // A short read at the file's end, or 0xFF as an entry's first byte, ends the directory
        // with a true result. A read error returns false with the entries read so far left in
        // place.
        if (static_cast<size_t>(n) < sizeof(entry) || 0xFF == entry[0]) break;
        entries->push_back(DecodeFisEntry(entry));
    }
    return true;
}

std::vector<Window> WindowsOfDirectory(const std::vector<FisEntry> &entries) {
    std::vector<Window> windows;
    for (const FisEntry &entry : entries) {
        int device = DeviceOfName(entry.name);
        if (device < 0) continue;
        bool taken = false;
        for (const Window &window : windows) taken = taken || window.device == device;
        // The windows follow the directory's order, and erase_size stays 0. When a name appears
        // twice, only its first entry counts.
        if (!taken) windows.push_back({device, entry.flash_base, entry.size, 0});
    }
    return windows;
}

std::string FormatWindows(const std::vector<Window> &windows) {
    std::string text;
    char line[96];
    for (const Window &w : windows) {
        std::snprintf(line, sizeof(line), "mtd%d 0x%08llx 0x%08llx 0x%08x\n", w.device,
                      static_cast<unsigned long long>(w.offset), static_cast<unsigned long long>(w.size),
                      w.erase_size);
        text += line;
    }
    return text;
}

// Blank lines are skipped, and every other line needs exactly four space-separated fields. The
// first bad line returns false, leaving the windows parsed before it; the erase size is cut to 32
// bits.
bool ParseWindows(std::string_view text, std::vector<Window> *windows) {
    windows->clear();
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty()) continue;
        std::string_view fields[4];
        for (std::string_view &field : fields) {
            size_t blank = line.find(' ');
            field = line.substr(0, blank);
            line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        }
        std::optional<int> device = ParseDevice(fields[0]);
        std::optional<uint64_t> offset = ParseNumber(fields[1]), size = ParseNumber(fields[2]),
                                erase = ParseNumber(fields[3]);
        // Anything left after the fourth field, such as a fifth field, makes the line bad.
        if (!device || !offset || !size || !erase || !line.empty()) return false;
        windows->push_back({*device, *offset, *size, static_cast<uint32_t>(*erase)});
    }
    return true;
}

std::string PrintableName(std::string_view name) {
    std::string text;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so "\x41" in output always means an escaped byte, never a
        // literal backslash.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

std::string FormatFisLine(const FisEntry &entry) {
    char numbers[48];
    std::snprintf(numbers, sizeof(numbers), " 0x%08x 0x%08x 0x%08x", entry.flash_base, entry.size,
                  entry.data_length);
    return PrintableName(entry.name) + numbers;
}

std::optional<uint64_t> ParseNumber(std::string_view text) {
    int base = 10;
    // "0x1F" gives 31. A bare "0x" stays base 10 and fails the end check. "12a" fails, and
    // overflow makes from_chars report an error.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Signs are refused explicitly, including a sign after "0x".
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int> ParseDevice(std::string_view text) {
    // Only a single digit from 0 to 5 is accepted, so "mtd6" and "mtd10" are refused.
    if (text.size() != 4 || text.substr(0, 3) != "mtd" || text[3] < '0' || text[3] >= '0' + kDeviceCount) {
        return std::nullopt;
    }
    return text[3] - '0';
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool ReadWholeFile(const std::string &path, std::string *content) {
    content->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) content->append(buffer, static_cast<size_t>(n));
    int err = n < 0 ? errno : 0;
    close(fd);
    return 0 == err;
}

bool ReplaceFile(const std::string &path, std::string_view content) {
    // The temporary file is PATH.new. After a short write, a close error or a failed rename it
    // returns false, and PATH keeps its old content.
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = 0 == close(fd) && ok;
    return ok && 0 == rename(temporary.c_str(), path.c_str());
}

}  // namespace flash
