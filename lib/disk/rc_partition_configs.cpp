// RCPartitionConfigs: a partition's start, size and type id, from the first line the partition
// tool prints for it.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <vexa/disk.h>
#include <vexa/proc.h>

namespace {

struct PipeCloser {
    void operator()(FILE *fp) const noexcept { NLIBCProcPclose(fp); }
};

constexpr std::string_view kBlanks = " \t";

// The digits at the start of a field; 0 when it does not begin with a number, or overflows.
template <typename T>
T Number(std::string_view field, int base) {
    T value = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), value, base).ec != std::errc()) return 0;
    return value;
}

// Fields 1 to 4 of the line; false unless each of them ends at a blank or tab. The newline is no
// separator, so a line that ends right after field 4 is refused.
bool SplitFields(std::string_view line, std::string_view (&fields)[5]) {
    size_t end = line.find_first_of(kBlanks);
    if (end == std::string_view::npos) return false;
    fields[0] = line.substr(0, end);
    for (int i = 1; i <= 4; ++i) {
        const size_t begin = line.find_first_not_of(kBlanks, end);
        if (begin == std::string_view::npos) return false;
        end = line.find_first_of(kBlanks, begin);
        if (end == std::string_view::npos) return false;
        fields[i] = line.substr(begin, end - begin);
    }
    return true;
}

}  // namespace

extern "C" {

int64_t RCPartitionConfigs(int partNo, const char *szDisk, uint64_t *pStart, int *pId) {
    if (nullptr == szDisk || partNo <= 0 || nullptr == pStart || nullptr == pId) return -1;

    char szPart[64];
    char szDev[64];
    std::snprintf(szPart, sizeof szPart, "-N%d", partNo);
    if (0 == std::strncmp(szDisk, "/dev/", 5)) szDisk += 5;
    // A name cut to fit would ask about another disk.
    if (std::snprintf(szDev, sizeof szDev, "/dev/%s", szDisk) >= static_cast<int>(sizeof szDev)) return -1;

    std::unique_ptr<FILE, PipeCloser> pipe(NLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", szPart, szDev, nullptr));
    if (!pipe) return -1;
    char line[256];
    if (nullptr == NLIBCProcFgets(line, sizeof line, pipe.get())) return -1;

    // The tool's exit status is not asked: a line that parses is the answer.
    std::string_view fields[5];
    if (!SplitFields(line, fields)) return -1;
    *pStart = Number<uint64_t>(fields[1], 10);
    *pId = Number<int>(fields[4], 16);
    return Number<int64_t>(fields[3], 10);
}

}  // extern "C"
