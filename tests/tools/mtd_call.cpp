// mtd_call: makes one call of the library's MTD operations and prints its result, for scenarios
// that run it in a unit whose flash has its fault knobs armed.
//
//   mtd_call info DEV CB                 -> RC [SIZE ERASESIZE]
//   mtd_call dir DEV [CB]                -> RC USED   (count only without CB; USED -1 when not stored)
//   mtd_call erase DEV                   -> RC
//   mtd_call range DEV START LENGTH      -> RC
//   mtd_call lock DEV BLOCK              -> RC
//   mtd_call unlock DEV                  -> RC
//   mtd_call partsize DEV OFFSET SIZE    -> RC
//   mtd_call fisentry DEV NAME BASE SIZE DATALEN -> RC
//
// Numbers are decimal or 0x-hexadecimal. Exit status 2 for a command it does not know.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vexa/mtd.h>

namespace {

uint32_t U32(const char *text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }
int Int(const char *text) { return static_cast<int>(std::strtol(text, nullptr, 0)); }

int Usage() {
    std::fprintf(stderr, "usage: mtd_call info|dir|erase|range|lock|unlock|partsize|fisentry DEV ARGS...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return Usage();
    const std::string op = argv[1];
    const char *dev = argv[2];
    const int nArgs = argc - 3;
    char **args = argv + 3;
    if (op == "info" && nArgs == 1) {
        std::vector<unsigned char> info(static_cast<size_t>(std::max(Int(args[0]), 32)));
        const int rc = VEXAMTDGetDeviceInfo(dev, info.data(), Int(args[0]));
        uint32_t size = 0;
        uint32_t erasesize = 0;
        std::memcpy(&size, info.data() + 8, sizeof size);
        std::memcpy(&erasesize, info.data() + 12, sizeof erasesize);
        if (rc == 0) {
            std::printf("%d 0x%x 0x%x\n", rc, size, erasesize);
        } else {
            std::printf("%d\n", rc);
        }
    } else if (op == "dir" && nArgs <= 1) {
        const int cb = nArgs == 1 ? Int(args[0]) : 0;
        std::vector<unsigned char> buffer(static_cast<size_t>(std::max(cb, 1)));
        int used = -1;
        const int rc = VEXAMTDGetPartitionInfo(dev, nArgs == 1 ? buffer.data() : nullptr, cb, &used);
        std::printf("%d %d\n", rc, used);
    } else if (op == "erase" && nArgs == 0) {
        std::printf("%d\n", VEXAMTDErasePartition(dev));
    } else if (op == "range" && nArgs == 2) {
        std::printf("%d\n", VEXAMTDErasePartitionRange(dev, U32(args[0]), U32(args[1])));
    } else if (op == "lock" && nArgs == 1) {
        std::printf("%d\n", VEXAMTDILock(dev, Int(args[0])));
    } else if (op == "unlock" && nArgs == 0) {
        std::printf("%d\n", VEXAMTDUnlock(dev));
    } else if (op == "partsize" && nArgs == 2) {
        std::printf("%d\n", VEXAMTDModifyPartitionSize(dev, U32(args[0]), U32(args[1])));
    } else if (op == "fisentry" && nArgs == 4) {
        MtdFisEntry entry = {};
        std::strncpy(entry.name, args[0], sizeof entry.name - 1);
        entry.flash_base = U32(args[1]);
        entry.size = U32(args[2]);
        entry.data_length = U32(args[3]);
        std::printf("%d\n", VEXAMTDModifyFISEntry(dev, &entry));
    } else {
        return Usage();
    }
    return 0;
}
