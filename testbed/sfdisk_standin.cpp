// The unit's partition tool, bound over /sbin/sfdisk inside the unit.
//
// Usage: sfdisk -l -uS -N<n> DISK
// Prints the line of partition n of DISK first, as the unit's tool does:
//   DEVICE START END SECTORS ID NAME       e.g. "/dev/sda1 2048 275089 273042 83 Linux"
// in 512-byte sectors. The geometry comes from this machine's own tool (kept at
// /.testbed/bin/sfdisk), which reads the disk's partition table and reports it as JSON. Anything
// else, a disk without that partition included, prints nothing and exits 1.
#include <json-c/json.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *kRealTool = "/.testbed/bin/sfdisk";

// The names the unit's tool gives to the DOS partition types it meets on a unit.
constexpr struct {
    const char *id;
    const char *name;
} kTypeNames[] = {
    {"0", "Empty"},
    {"1", "FAT12"},
    {"4", "FAT16 <32M"},
    {"5", "Extended"},
    {"6", "FAT16"},
    {"7", "HPFS/NTFS/exFAT"},
    {"b", "W95 FAT32"},
    {"c", "W95 FAT32 (LBA)"},
    {"e", "W95 FAT16 (LBA)"},
    {"f", "W95 Ext'd (LBA)"},
    {"82", "Linux swap / Solaris"},
    {"83", "Linux"},
    {"85", "Linux extended"},
    {"8e", "Linux LVM"},
    {"da", "Non-FS data"},
    {"ee", "GPT"},
    {"ef", "EFI (FAT-12/16/32)"},
    {"fd", "Linux raid autodetect"},
};

int Usage(const char *detail) {
    std::fprintf(stderr, "sfdisk: %s (this unit's sfdisk knows only -l -uS -N<n> DISK)\n", detail);
    return 1;
}

const char *TypeName(const char *id) {
    while ('0' == id[0] && '\0' != id[1]) ++id;
    for (const auto &row : kTypeNames)
        if (0 == strcasecmp(row.id, id)) return row.name;
    return "Unknown";
}

bool ParsePartition(const char *text, int &number) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (0 != errno || *end != '\0' || value < 1 || value > 1024) return false;
    number = static_cast<int>(value);
    return true;
}

// The real tool's JSON report of the disk; empty when it fails (it says why on standard error).
std::string ReportOf(const char *disk) {
    int fds[2];
    if (0 != pipe2(fds, O_CLOEXEC)) return {};
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (0 == pid) {
        dup2(fds[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execl(kRealTool, "sfdisk", "--json", disk, static_cast<char *>(nullptr));
        std::fprintf(stderr, "sfdisk: cannot run %s: %s\n", kRealTool, std::strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && EINTR == errno) continue;
        else break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && EINTR == errno) {
    }
    if (!WIFEXITED(status) || 0 != WEXITSTATUS(status)) return {};
    return out;
}

json_object *Member(json_object *object, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

}  // namespace

int main(int argc, char *argv[]) {
    bool list = false, sectors = false;
    int number = 0;
    const char *disk = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (0 == std::strcmp(arg, "-l")) list = true;
        else if (0 == std::strcmp(arg, "-uS")) sectors = true;
        else if (0 == std::strncmp(arg, "-N", 2)) {
            const char *value = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : "");
            if (!ParsePartition(value, number)) return Usage("bad partition number");
        } else if (arg[0] != '-' && nullptr == disk) disk = arg;
        else return Usage((std::string("unsupported argument ") + arg).c_str());
    }
    if (!list || !sectors || 0 == number || nullptr == disk) return Usage("unsupported arguments");

    const std::string report = ReportOf(disk);
    if (report.empty()) return 1;
    json_object *root = json_tokener_parse(report.c_str());
    if (nullptr == root) {
        std::fprintf(stderr, "sfdisk: cannot read the partition table of %s\n", disk);
        return 1;
    }
    // The tool names partition n of /dev/sda "/dev/sda<n>", of /dev/md0 "/dev/md0p<n>".
    std::string node = disk;
    if (!node.empty() && std::isdigit(static_cast<unsigned char>(node.back()))) node += 'p';
    node += std::to_string(number);

    int status = 1;
    json_object *partitions = Member(Member(root, "partitiontable"), "partitions");
    const size_t count = json_object_is_type(partitions, json_type_array) ? json_object_array_length(partitions) : 0;
    for (size_t i = 0; i < count; ++i) {
        json_object *part = json_object_array_get_idx(partitions, i);
        json_object *name = Member(part, "node");
        json_object *start = Member(part, "start");
        json_object *size = Member(part, "size");
        json_object *type = Member(part, "type");
        if (nullptr == name || nullptr == start || nullptr == size || nullptr == type) continue;
        if (node != json_object_get_string(name)) continue;
        const int64_t first = json_object_get_int64(start);
        const int64_t sectors_count = json_object_get_int64(size);
        const char *id = json_object_get_string(type);
        std::printf("%s %" PRId64 " %" PRId64 " %" PRId64 " %s %s\n", json_object_get_string(name), first,
                    first + sectors_count - 1, sectors_count, id, TypeName(id));
        status = 0;
        break;
    }
    if (0 != status) std::fprintf(stderr, "sfdisk: %s: no partition %d\n", disk, number);
    json_object_put(root);
    return status;
}
