// main: start-up, the options, the installer test and the dispatch; the -d and -a modes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include <vexa/conf.h>
#include <vexa/disk.h>

#include "internal/log.h"
#include "updater.h"

namespace {

// Printed by -h ahead of the usage lines.
const char *const kBanner = "updater: applies a firmware update to this unit";

const char *const kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to VexaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

const char *const kNcqScript = "/usr/vexa/etc/rc.d/J30DisableNCQ.sh";

// Writes the option-error number as an analysis-phase progress record, so a reader of the progress
// file sees the failure before the program exits.
int OptionError() {
    UPDTSetProgress(UPDT_PHASE_ANALYSIS, UPDT_PROGRESS_OPTION_ERROR);
    return UPDT_ERR_PARAM;
}

// An absent script is skipped silently, and only success is logged; a failing script is not
// reported.
void DisableNcq() {
    if (0 != access(kNcqScript, F_OK)) return;
    char szCmd[4096];
    std::snprintf(szCmd, sizeof(szCmd), "%s", kNcqScript);
    if (0 == std::system(szCmd)) UPDT_LOG("Disable NCQ done");
}

}  // namespace

// Checks the system on the disk against the VERSION in gszVolumePath; installer environment only.
int UPDTDoDiskCheck(void) {
    // gNetInstall is set by main only when "/initrd" is absent, so the disk check runs only in the
    // installer environment.
    if (!gNetInstall) {
        UPDT_LOG("Bad parameters: is network install: %d", 0);
        return UPDT_ERR_PARAM;
    }

    int result = 0;
    if (0 != UPDTMountDiskRoot()) {
        result = UPDT_ERR_MOUNT_ROOT;
    } else {
        UpdtSysVersion sys = {};
        UpdtPatchVersion patch = {};
        int error = 0;
        if (0 != UPDTGetSysVersion(UPDT_TMP_ROOT, &sys, &error)) {
            // An on-disk system without a readable record is one that any patch may replace.
            result = 0;
        } else if (0 != UPDTGetPatchVersion(gszVolumePath, &patch, &error)) {
            result = error;
        } else if (0 != UPDTCheckVersionCompatible(&sys, &patch, gNetInstall, 1, &error)) {
            result = error;
        }
    }
    // The unmount runs even after a failed mount, so every path leaves UPDT_TMP_ROOT handled the
    // same way.
    UPDTUmount(UPDT_TMP_ROOT);
    return result;
}

// Checks the recovery copy of the patch kept under a system root.
int UPDTDoRecoverCheck(const char *szRoot) {
    char szDir[1024];
    // For example, "-a /tmpRoot" checks "/tmpRoot/.vexa/patch".
    std::snprintf(szDir, sizeof(szDir), "%s%s", szRoot, "/.vexa/patch");
    if (0 == VEXABootVerifyPatch(szDir)) return 0;
    UPDT_LOG("fail to verify recover patch at %s", szDir);
    return UPDT_ERR_PARAM;
}

int main(int argc, char *argv[]) {
    UpdtRunOptions run = {};
    run.szArgv0 = argv[0];
    run.bootDevice = VEXAManutilIsUsbBoot();
    gSupportEmmcBoot = VEXAConfKeyIsYes("support_emmc_boot");

    UPDT_LOG("Start of the updater...");
    UPDTWriteLog("Start of the update...");
    // The defaults are set again before the options are read, so every option below overrides
    // them.
    std::snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", "/volume1");
    std::snprintf(gszLanguage, sizeof(gszLanguage), "%s", "enu");

    bool diskCheck = false, recoverCheck = false, softCheck = false, hookPre = false, hookPost = false;
    char szRecoverRoot[32] = {};

    int opt;
    // -b and -f take an argument but reach the default branch, so they fail like unknown letters.
    while (-1 != (opt = getopt(argc, argv, "hgxspv:r:d:a:f:b:k:l:"))) {
        switch (opt) {
        case 'h':
            std::puts(kBanner);
            for (const char *line : kUsage) std::puts(line);
            return 0;
        case 'g':
            gGroupUpdate = 1;
            // The options are handled in order, so a -v after -g replaces "/tmp", and a -g after
            // -v overwrites the -v path.
            if (gSupportEmmcBoot) std::snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", "/tmp");
            break;
        case 'x':
            run.decompress = 1;
            break;
        case 's':
            run.finalLetterS = 1;
            break;
        case 'p':
            softCheck = true;
            std::snprintf(gszUpdaterPath, sizeof(gszUpdaterPath), "%s", argv[0]);
            break;
        case 'v':
            std::snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", optarg);
            break;
        case 'r':
            run.smallUpdate = 1;
            // -r both marks a small update and names the volume.
            std::snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", optarg);
            break;
        case 'd':
            diskCheck = true;
            std::snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", optarg);
            break;
        case 'a':
            recoverCheck = true;
            // szRecoverRoot holds 32 bytes; a longer root is cut short by snprintf.
            std::snprintf(szRecoverRoot, sizeof(szRecoverRoot), "%s", optarg);
            break;
        case 'k':
            if (0 == std::strcmp(optarg, "pre")) {
                hookPre = true;
            } else if (0 == std::strcmp(optarg, "post")) {
                hookPost = true;
            } else {
                UPDT_LOG("updater: invalid option for -k [pre/post]");
                return OptionError();
            }
            break;
        case 'l':
            // An empty -l keeps "enu".
            if ('\0' != optarg[0]) std::snprintf(gszLanguage, sizeof(gszLanguage), "%s", optarg);
            break;
        default:  // -b, -f, and getopt's '?' for anything else
            UPDT_LOG("updater: invalid option [%c]", opt);
            return OptionError();
        }
    }

    // The absence of "/initrd" marks the installer environment; DisableNcq runs only there.
    if (0 != access("/initrd", F_OK)) gNetInstall = 1;
    if (gNetInstall) DisableNcq();

    // The disk and recover checks win in any environment. The soft check and hooks run only on an
    // installed system, in the order shown. In the installer, -p and -k fall through to the full
    // update run.
    if (diskCheck) return UPDTDoDiskCheck();
    if (recoverCheck) return UPDTDoRecoverCheck(szRecoverRoot);
    if (!gNetInstall) {
        if (softCheck) return UPDTDoSoftCheck();
        if (hookPre) return UPDTRunHookTable(1);
        if (hookPost) return UPDTRunHookTable(0);
    }
    return UPDTRunUpdate(run);
}
