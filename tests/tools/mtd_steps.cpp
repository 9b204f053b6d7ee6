// Runs the MTD writers' routines step by step inside a testbed unit, for the scenarios of mtd_writer.sh.
//
//   mtd-steps [--without NAME]... [--erasesize-zero mtdN]... PATCHDIR STEP...
//
// It sets up what the update run's flash set-up sets up for a unit with MTD flash (the MTD table,
// the device map, "/dev/mtd5", the patch directory as the current directory), reads the FIS
// directory from /dev/mtd5 as the flash step does, and runs each STEP in turn, printing
// "STEP RESULT" for each:
//   init      UPDTInitPatchInfo           backup    UPDTBackupOldPartition
//   patch     UPDTDoPatch                 rollback  UPDTRollBack
//   rollbackpath   the update run's roll-back path and end step, with the FIS directory read
//   table     prints each row: part start size datalen balance delta fneedupdate
//   rename:ROW:NAME   row ROW and its device-map row take the partition name NAME
//   sh:TEXT   runs TEXT with /bin/sh in the patch directory (changing an image between steps)
//   close-stdin    closes descriptor 0, so that the next file opened gets it
// --without NAME drops the entries of that name from the directory read (a directory without
// it); --erasesize-zero makes MEMGETINFO on that device report an erase size of 0, which the
// testbed's flash never does.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <mtd/mtd-user.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "../lib/libc_names.h"
#include "mtd_flash.h"
#include "updater.h"

namespace {

std::set<std::string> gZeroEraseDevices;

bool IsZeroEraseDevice(int fd) {
    char link[64];
    char target[256] = {};
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof(target) - 1) < 0) return false;
    // The daemon's files are bound over /dev/mtdN; the descriptor names the daemon's file.
    const char *name = std::strrchr(target, '/');
    return nullptr != name && gZeroEraseDevices.count(name + 1) > 0;
}

}  // namespace

// The library reaches the driver through ioctl; this program's own definition comes first.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    using Real = int (*)(int, unsigned long, ...);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, kLibcIoctlName));
    int result = real(fd, request, arg);
    if (0 == result && MEMGETINFO == request && IsZeroEraseDevice(fd)) {
        static_cast<mtd_info_user *>(arg)->erasesize = 0;
    }
    return result;
}

namespace {

void PrintTable() {
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const UpdtPatchInfo &row = gPatchInfo[i];
        std::printf("%s 0x%x 0x%x 0x%x %d %d %d\n", row.part, row.start, row.size, row.datalen, row.balance, row.delta,
                    row.fneedupdate);
    }
}

std::vector<FisImageDesc> ReadDirectory(const std::set<std::string> &without) {
    int cbUsed = 0;
    int count = VEXAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbUsed);
    std::vector<FisImageDesc> entries(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0) {
        count = VEXAMTDGetPartitionInfo(gszDevMtdPartition, entries.data(), cbUsed, &cbUsed);
    }
    std::printf("directory %d\n", count);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const FisImageDesc &e) { return without.count(UPDTFisName(e)) > 0; }),
                  entries.end());
    return entries;
}

}  // namespace

int main(int argc, char **argv) {
    std::set<std::string> without;
    int arg = 1;
    for (; arg < argc && 0 == std::strncmp(argv[arg], "--", 2); ++arg) {
        if (0 == std::strcmp(argv[arg], "--without") && arg + 1 < argc) {
            without.insert(argv[++arg]);
        } else if (0 == std::strcmp(argv[arg], "--erasesize-zero") && arg + 1 < argc) {
            gZeroEraseDevices.insert(argv[++arg]);
        } else {
            std::fprintf(stderr, "mtd-steps: unknown option %s\n", argv[arg]);
            return 2;
        }
    }
    if (arg >= argc) {
        std::fprintf(stderr, "usage: mtd-steps [options] PATCHDIR STEP...\n");
        return 2;
    }
    if (0 != chdir(argv[arg]) || nullptr == getcwd(gszPatchDir, sizeof(gszPatchDir))) {
        std::perror(argv[arg]);
        return 2;
    }
    std::snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", "/dev/mtd5");
    std::copy(std::begin(gMtdPatchInfoTemplate), std::end(gMtdPatchInfoTemplate), gPatchInfo);
    std::copy(std::begin(gMtdDeviceMapTemplate), std::end(gMtdDeviceMapTemplate), gPartitionDeviceMap);
    gPatchInfoCount = UPDT_MTD_TEMPLATE_ROWS;

    std::vector<FisImageDesc> entries = ReadDirectory(without);
    FisImageDesc *pEntries = entries.empty() ? nullptr : entries.data();
    const int count = static_cast<int>(entries.size());

    for (++arg; arg < argc; ++arg) {
        const std::string step = argv[arg];
        std::fflush(stdout);
        if ("init" == step) {
            std::printf("init %d\n", UPDTInitPatchInfo(pEntries, count));
        } else if ("backup" == step) {
            std::printf("backup %d\n", UPDTBackupOldPartition(pEntries, count));
        } else if ("patch" == step) {
            std::printf("patch %d\n", UPDTDoPatch(pEntries, count));
        } else if ("rollback" == step) {
            std::printf("rollback %d\n", UPDTRollBack(pEntries, count));
        } else if ("rollbackpath" == step) {
            // The run holds the directory as the flash step leaves it, a block from malloc that the
            // run owns; like the update run's own state, it lives until the program ends.
            static UpdtRunState run;
            auto *copy = static_cast<FisImageDesc *>(std::malloc(entries.size() * sizeof(FisImageDesc) + 1));
            if (nullptr == copy) return 2;
            std::copy(entries.begin(), entries.end(), copy);
            run.pFis = decltype(run.pFis)(copy);
            run.fisCount = count;
            UPDTRollBackPathAndEnd(run);
            std::printf("rollbackpath\n");
        } else if ("close-stdin" == step) {
            close(0);
        } else if ("table" == step) {
            PrintTable();
        } else if (0 == step.rfind("rename:", 0)) {
            const int row = std::atoi(step.c_str() + 7);
            const char *name = std::strchr(step.c_str() + 7, ':');
            if (row < 0 || row >= gPatchInfoCount || nullptr == name) return 2;
            gPatchInfo[row].part = argv[arg] + (name + 1 - step.c_str());
            gPartitionDeviceMap[row].name = gPatchInfo[row].part;
        } else if (0 == step.rfind("sh:", 0)) {
            std::fflush(stdout);
            std::printf("sh %d\n", std::system(step.c_str() + 3));
        } else {
            std::fprintf(stderr, "mtd-steps: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
