// Runs the boot-partition writer's routines, as the flash phase would, for the scenario tests:
//   boot-steps [-v VOLUME] [-r] [-e] PATCHDIR STEP...
// STEP is init, backup, install, restore or verify:DIR, run in the order given on the boot table
// (the template's three rows), in PATCHDIR, with the partition already mounted at /tmp/bootmnt.
// -v sets the data volume (default /volume1), -r makes the install a small one, -e marks the unit
// as one that boots from eMMC. Prints "STEP RESULT" for each step, and each row after init as
// "part file fneedupdate datalen"; exits 0 unless its own arguments are wrong.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

#include "patch_info.h"
#include "updater.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: boot-steps [-v VOLUME] [-r] [-e] PATCHDIR init|backup|install|restore|verify:DIR...\n");
    return 2;
}

}  // namespace

int main(int argc, char *argv[]) {
    std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
    int small = 0;
    for (int opt; -1 != (opt = getopt(argc, argv, "v:re"));) {
        switch (opt) {
        case 'v': std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", optarg); break;
        case 'r': small = 1; break;
        case 'e': gSupportEmmcBoot = 1; break;
        default: return Usage();
        }
    }
    if (optind + 1 >= argc) return Usage();
    if (0 != chdir(argv[optind]) || nullptr == getcwd(gszPatchDir, sizeof gszPatchDir)) {
        std::perror(argv[optind]);
        return 1;
    }

    std::copy(std::begin(gBootPatchInfoTemplate), std::end(gBootPatchInfoTemplate), gPatchInfo);
    gPatchInfoCount = UPDT_BOOT_TEMPLATE_ROWS;
    for (int i = optind + 1; i < argc; ++i) {
        const std::string step = argv[i];
        int result;
        if ("init" == step) {
            result = VEXABootInitPatch(gPatchInfo, gPatchInfoCount);
        } else if ("backup" == step) {
            result = VEXABootBackupPatch(gPatchInfo, gPatchInfoCount);
        } else if ("install" == step) {
            result = VEXABootInstallPatch(gPatchInfo, gPatchInfoCount, small);
        } else if ("restore" == step) {
            result = VEXABootRestorePatch(gPatchInfo, gPatchInfoCount);
        } else if (0 == step.rfind("verify:", 0)) {
            result = VEXABootVerifyPatch(step.c_str() + std::strlen("verify:"));
        } else {
            return Usage();
        }
        std::printf("%s %d\n", step.c_str(), result);
        if ("init" != step) continue;
        for (int row = 0; row < gPatchInfoCount; ++row) {
            const UpdtPatchInfo &info = gPatchInfo[row];
            std::printf("%s %s %d %u\n", info.part, info.file, info.fneedupdate, info.datalen);
        }
    }
    return 0;
}
