// The flash tool of the testbed and its scenarios: makes flash images, reads their FIS directory,
// cuts out windows, compares images window by window, and makes test data.
//
//   testbed-flash build IMAGE SIZE DIRAT NAME:BASE:SIZE:DATALEN[:FILE]...
//       IMAGE of SIZE bytes of 0xFF, each FILE's bytes at its BASE, the FIS directory of the
//       entries (in the order given) at DIRAT, and one entry's worth of 0xFF after it.
//   testbed-flash fis IMAGE DIRAT
//       the directory at DIRAT: "NAME 0xBASE 0xSIZE 0xDATALEN" per entry.
//   testbed-flash window IMAGE DIRAT NAME
//       the bytes of the entry NAME's partition (its first entry of that name, case ignored).
//   testbed-flash keep IMAGE WINDOWS DIRAT DIR
//       DIR/mtdN.bin for each window of the windows file, DIR/fis.txt: the directory in mtd5's
//       window (at DIRAT when there is none).
//   testbed-flash compare IMAGE-A IMAGE-B DIRAT
//       one line per FIS name of either directory: "NAME same", "NAME differs: ...", "NAME only
//       in A|B"; then "rest same" or "rest differs: from 0xOFFSET" for the bytes outside A's
//       partitions. Exit 0 when all is the same, 1 when not.
//   testbed-flash pattern LENGTH SEED
//       LENGTH bytes that depend on SEED (any text) alone, on standard output.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "flash_layout.h"

namespace {

[[noreturn]] void Fail(const std::string &why, int status = 1) {
    std::fprintf(stderr, "testbed-flash: %s\n", why.c_str());
    std::exit(status);
}

uint64_t Number(std::string_view text, const char *what) {
    std::optional<uint64_t> value = flash::ParseNumber(text);
    if (!value) Fail(std::string("not a number for ") + what + ": " + std::string(text), 2);
    return *value;
}

// An open image, closed on every path.
struct Image {
    explicit Image(const std::string &path, int flags = O_RDONLY) : path(path) {
        fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
        struct stat st;
        if (fd < 0 || 0 != fstat(fd, &st)) Fail(path + ": " + std::strerror(errno));
        size = static_cast<uint64_t>(st.st_size);
    }
    ~Image() { close(fd); }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    std::vector<flash::FisEntry> Directory(uint64_t at) const {
        std::vector<flash::FisEntry> entries;
        if (at >= size || !flash::ReadFisDirectory(fd, at, size - at, &entries)) {
            Fail("no FIS directory at " + flash::Hex(at) + " of " + path);
        }
        return entries;
    }
    // The bytes of [offset, offset + length), cut at the image's end.
    std::string Bytes(uint64_t offset, uint64_t length) const {
        if (offset >= size) return {};
        std::string bytes(static_cast<size_t>(std::min(length, size - offset)), '\0');
        if (pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
            Fail(path + ": " + std::strerror(errno));
        }
        return bytes;
    }

    std::string path;
    int fd = -1;
    uint64_t size = 0;
};

void WriteAll(int fd, const void *data, size_t length, uint64_t at, const std::string &what) {
    if (pwrite(fd, data, length, static_cast<off_t>(at)) != static_cast<ssize_t>(length)) {
        Fail(what + ": " + std::strerror(errno));
    }
}

void WriteFile(const std::string &path, std::string_view content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail(path + ": " + std::strerror(errno));
    WriteAll(fd, content.data(), content.size(), 0, path);
    close(fd);
}

int Build(int argc, char **argv) {
    if (argc < 3) Fail("usage: build IMAGE SIZE DIRAT ENTRY...", 2);
    std::string path = argv[0];
    uint64_t size = Number(argv[1], "SIZE"), dir_at = Number(argv[2], "DIRAT");
    std::vector<flash::FisEntry> entries;
    std::vector<std::string> files;
    for (int i = 3; i < argc; ++i) {
        // NAME:BASE:SIZE:DATALEN[:FILE]; the file's path may hold colons of its own.
        std::string_view spec = argv[i], fields[4];
        for (std::string_view &field : fields) {
            size_t colon = spec.find(':');
            field = spec.substr(0, colon);
            spec = colon == std::string_view::npos ? std::string_view() : spec.substr(colon + 1);
            if (colon == std::string_view::npos && &field != &fields[3]) Fail("not NAME:BASE:SIZE:DATALEN[:FILE]: " + std::string(argv[i]), 2);
        }
        if (fields[0].empty() || fields[0].size() > flash::kFisNameSize) Fail("a FIS name has 1 to 16 bytes: " + std::string(fields[0]), 2);
        entries.push_back({std::string(fields[0]), static_cast<uint32_t>(Number(fields[1], "BASE")),
                           static_cast<uint32_t>(Number(fields[2], "SIZE")), static_cast<uint32_t>(Number(fields[3], "DATALEN"))});
        files.emplace_back(spec);
    }
    if (dir_at + entries.size() * flash::kFisEntrySize > size) Fail("the FIS directory does not fit at " + flash::Hex(dir_at), 2);

    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail(path + ": " + std::strerror(errno));
    std::vector<char> erased(1 << 20, static_cast<char>(0xFF));
    for (uint64_t at = 0; at < size; at += erased.size()) {
        WriteAll(fd, erased.data(), static_cast<size_t>(std::min<uint64_t>(erased.size(), size - at)), at, path);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (files[i].empty()) continue;
        std::string content;
        if (!flash::ReadWholeFile(files[i], &content)) Fail(files[i] + ": " + std::strerror(errno));
        const flash::FisEntry &e = entries[i];
        if (content.size() > e.size || e.flash_base + uint64_t{e.size} > size) {
            Fail(files[i] + " does not fit in " + e.name + " (" + flash::Hex(e.flash_base) + ", " + flash::Hex(e.size) + ")", 2);
        }
        WriteAll(fd, content.data(), content.size(), e.flash_base, path);
    }
    unsigned char entry[flash::kFisEntrySize];
    for (size_t i = 0; i < entries.size(); ++i) {
        flash::EncodeFisEntry(entries[i], entry);
        WriteAll(fd, entry, sizeof(entry), dir_at + i * flash::kFisEntrySize, path);
    }
    // Erased flash after the last entry ends the directory, whatever content lay there.
    uint64_t end = dir_at + entries.size() * flash::kFisEntrySize;
    std::memset(entry, 0xFF, sizeof(entry));
    WriteAll(fd, entry, static_cast<size_t>(std::min<uint64_t>(sizeof(entry), size - end)), end, path);
    if (0 != close(fd)) Fail(path + ": " + std::strerror(errno));
    return 0;
}

int Fis(int argc, char **argv) {
    if (argc != 2) Fail("usage: fis IMAGE DIRAT", 2);
    Image image(argv[0]);
    for (const flash::FisEntry &entry : image.Directory(Number(argv[1], "DIRAT"))) {
        std::printf("%s\n", flash::FormatFisLine(entry).c_str());
    }
    return 0;
}

const flash::FisEntry *Find(const std::vector<flash::FisEntry> &entries, std::string_view name) {
    for (const flash::FisEntry &entry : entries) {
        if (entry.name.size() == name.size() && 0 == strncasecmp(entry.name.data(), name.data(), name.size())) {
            return &entry;
        }
    }
    return nullptr;
}

int Window(int argc, char **argv) {
    if (argc != 3) Fail("usage: window IMAGE DIRAT NAME", 2);
    Image image(argv[0]);
    std::vector<flash::FisEntry> entries = image.Directory(Number(argv[1], "DIRAT"));
    const flash::FisEntry *entry = Find(entries, argv[2]);
    if (nullptr == entry) Fail(std::string("no FIS entry ") + argv[2]);
    std::string bytes = image.Bytes(entry->flash_base, entry->size);
    return fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}

int Keep(int argc, char **argv) {
    if (argc != 4) Fail("usage: keep IMAGE WINDOWS DIRAT DIR", 2);
    Image image(argv[0]);
    std::string text, dir = argv[3];
    std::vector<flash::Window> windows;
    if (!flash::ReadWholeFile(argv[1], &text) || !flash::ParseWindows(text, &windows)) {
        Fail(std::string("cannot read the windows in ") + argv[1]);
    }
    uint64_t dir_at = Number(argv[2], "DIRAT"), dir_limit = image.size > dir_at ? image.size - dir_at : 0;
    for (const flash::Window &w : windows) {
        WriteFile(dir + "/mtd" + std::to_string(w.device) + ".bin", image.Bytes(w.offset, w.size));
        if (w.device == flash::kFisDirectoryDevice) {
            dir_at = w.offset;
            dir_limit = w.size;
        }
    }
    std::vector<flash::FisEntry> entries;
    if (!flash::ReadFisDirectory(image.fd, dir_at, dir_limit, &entries)) Fail("cannot read the FIS directory");
    std::string lines;
    for (const flash::FisEntry &entry : entries) lines += flash::FormatFisLine(entry) + "\n";
    WriteFile(dir + "/fis.txt", lines);
    return 0;
}

// The first offset at which two byte strings differ (the shorter one ends there), or npos.
size_t FirstDifference(const std::string &a, const std::string &b) {
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return ia == a.end() && ib == b.end() ? std::string::npos : static_cast<size_t>(ia - a.begin());
}

int Compare(int argc, char **argv) {
    if (argc != 3) Fail("usage: compare IMAGE-A IMAGE-B DIRAT", 2);
    Image a(argv[0]), b(argv[1]);
    uint64_t dir_at = Number(argv[2], "DIRAT");
    std::vector<flash::FisEntry> da = a.Directory(dir_at), db = b.Directory(dir_at);
    bool same = true;
    // A's names in its order, then those only B has; a name once, whatever its case.
    std::vector<flash::FisEntry> names;
    for (const auto *dir : {&da, &db}) {
        for (const flash::FisEntry &entry : *dir) {
            if (nullptr == Find(names, entry.name)) names.push_back(entry);
        }
    }
    std::vector<bool> inside(static_cast<size_t>(a.size), false);
    for (const flash::FisEntry &named : names) {
        const flash::FisEntry *ea = Find(da, named.name), *eb = Find(db, named.name);
        std::string shown = flash::PrintableName(named.name);
        if (nullptr == ea || nullptr == eb) {
            std::printf("%s only in %s\n", shown.c_str(), ea ? "A" : "B");
            same = false;
            continue;
        }
        for (uint64_t at = ea->flash_base; at < std::min<uint64_t>(a.size, ea->flash_base + uint64_t{ea->size}); ++at) {
            inside[static_cast<size_t>(at)] = true;
        }
        std::string why;
        if (ea->flash_base != eb->flash_base || ea->size != eb->size || ea->data_length != eb->data_length) {
            why = "entry " + flash::FormatFisLine(*ea).substr(shown.size() + 1) + " ->" +
                  flash::FormatFisLine(*eb).substr(shown.size());
        }
        size_t at = FirstDifference(a.Bytes(ea->flash_base, ea->size), b.Bytes(eb->flash_base, eb->size));
        if (at != std::string::npos) why += (why.empty() ? "bytes from " : "; bytes from ") + flash::Hex(at);
        std::printf("%s %s\n", shown.c_str(), why.empty() ? "same" : ("differs: " + why).c_str());
        same = same && why.empty();
    }
    std::string all_a = a.Bytes(0, a.size), all_b = b.Bytes(0, b.size);
    size_t rest = std::string::npos;
    for (size_t at = 0; at < std::max(all_a.size(), all_b.size()) && rest == std::string::npos; ++at) {
        bool in = at < inside.size() && inside[at];
        if (!in && (at >= all_a.size() || at >= all_b.size() || all_a[at] != all_b[at])) rest = at;
    }
    if (rest == std::string::npos) {
        std::printf("rest same\n");
    } else {
        std::printf("rest differs: from %s\n", flash::Hex(rest).c_str());
        same = false;
    }
    return same ? 0 : 1;
}

// xorshift64*, seeded by FNV-1a of the seed's text.
int Pattern(int argc, char **argv) {
    if (argc != 2) Fail("usage: pattern LENGTH SEED", 2);
    uint64_t length = Number(argv[0], "LENGTH"), state = 0xcbf29ce484222325ull;
    for (const char *p = argv[1]; *p; ++p) state = (state ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
    std::vector<unsigned char> chunk(1 << 16);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
        for (size_t i = 0; i < n; ++i) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            chunk[i] = static_cast<unsigned char>((state * 0x2545F4914F6CDD1Dull) >> 56);
        }
        if (fwrite(chunk.data(), 1, n, stdout) != n) return 1;
        length -= n;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2) {
        std::string_view command = argv[1];
        if (command == "build") return Build(argc - 2, argv + 2);
        if (command == "fis") return Fis(argc - 2, argv + 2);
        if (command == "window") return Window(argc - 2, argv + 2);
        if (command == "keep") return Keep(argc - 2, argv + 2);
        if (command == "compare") return Compare(argc - 2, argv + 2);
        if (command == "pattern") return Pattern(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "usage: testbed-flash build|fis|window|keep|compare|pattern ...\n");
    return 2;
}
