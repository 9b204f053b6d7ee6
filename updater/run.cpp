// The update run: directory step, analysis, flash set-up and step, phase C, roll-back, common exit.
#include <algorithm>
#include <iterator>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vexa/proc.h>

#include "internal/log.h"
#include "patch_info.h"
#include "updater.h"

namespace {

// The appliance's kernel call for the MTD driver buffer: 1 reserves it, 0 releases it.
constexpr long kMtdBufferCall = 405;
const char *const kRebootMessage = "Please reboot the system and upgrade immediately.";

enum class Next { Continue, CommonExit, FailureReport };

// Reserves (1) or releases (0) the flash driver's buffer through the kernel. A kernel without the
// call is no failure; any other refusal fails the run, and the user is told to reboot first.
bool MtdBufferCall(long reserve, UpdtRunState &run) {
    if (0 == syscall(kMtdBufferCall, reserve)) return true;
    int err = errno;
    UPDT_LOG("fail to malloc mtd driver buffer, error = %d, %s", err, strerror(err));
    if (ENOSYS == err) return true;
    UPDTWriteExtraMessage(kRebootMessage);
    run.code = UPDT_ERR_MTD_BUFFER;
    return false;
}

// Opens "." as the directory that the common exit returns to. A directory saved before is not
// needed any more once this one is open.
bool SaveDirectory(UpdtRunState &run) {
    vexa::UniqueFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        int err = errno;
        UPDT_LOG("fail to open current directory. errno=%d, %s", err, strerror(err));
        run.code = UPDT_ERR_OPEN_CWD;
        run.letter = UPDT_PHASE_ANALYSIS;
        return false;
    }
    run.savedDir = std::move(dir);
    return true;
}

// Without its absolute name every later "%s/%s" would name a file somewhere else: a patch
// directory we cannot name is one we cannot work in.
bool PatchDirectoryRefused(UpdtRunState &run, int err) {
    UPDT_LOG("fail to chdir, errno = %d, %s", err, strerror(err));
    run.code = UPDT_ERR_CHDIR;
    run.letter = UPDT_PHASE_ANALYSIS;
    return false;
}

bool ChangeIntoPatchDirectory(UpdtRunState &run) {
    if (0 == chdir(gszPatchDir) && nullptr != getcwd(gszPatchDir, sizeof(gszPatchDir))) return true;
    const int err = errno;
    return PatchDirectoryRefused(run, err);
}

// The patch directory is the directory part of the invocation path, or "upd@te" on the volume.
// A directory part too long for the buffer would be cut at an earlier "/", and so name one of its
// ancestors: a directory we cannot name is one we cannot enter.
bool EnterPatchDirectory(UpdtRunState &run, const char *szArgv0) {
    std::memset(gszPatchDir, 0, sizeof(gszPatchDir));
    const char *slash = std::strrchr(szArgv0, '/');
    const int cbNeeded = nullptr != slash
                             ? std::snprintf(gszPatchDir, sizeof(gszPatchDir), "%.*s",
                                             static_cast<int>(slash - szArgv0), szArgv0)
                             : std::snprintf(gszPatchDir, sizeof(gszPatchDir), "%s/upd@te", gszVolumePath);
    if (cbNeeded < 0 || static_cast<size_t>(cbNeeded) >= sizeof(gszPatchDir)) {
        return PatchDirectoryRefused(run, ENAMETOOLONG);
    }
    return ChangeIntoPatchDirectory(run);
}

Next DirectoryStep(UpdtRunState &run, const char *szArgv0) {
    if (!SaveDirectory(run)) return Next::FailureReport;
    if (!EnterPatchDirectory(run, szArgv0)) return Next::CommonExit;
    return Next::Continue;
}

Next AnalysisStep(UpdtRunState &run, const UpdtRunOptions &options) {
    int result = 0;
    if (options.smallUpdate) {
        result = UPDTAnalyzeSmallUpdate();
    } else if (!gGroupUpdate) {
        result = UPDTAnalyzePatch(gNetInstall, &run.patch);
        const int err = errno;
        if (0 != result) UPDT_LOG("fail to analyze, error = %d, %s", result, strerror(err));
    }
    if (0 == result) return Next::Continue;
    run.code = result;
    run.letter = UPDT_PHASE_ANALYSIS;
    return Next::CommonExit;
}

bool PatchHolds(const char *szName, char *szPath, size_t cbPath) {
    // A path cut to the buffer would name some other file.
    int cbNeeded = std::snprintf(szPath, cbPath, "%s/%s", gszPatchDir, szName);
    if (cbNeeded < 0 || static_cast<size_t>(cbNeeded) >= cbPath) return false;
    return 0 == access(szPath, F_OK);
}

void ChooseLayout(const UpdtRunOptions &options) {
    if (options.bootDevice) {
        std::copy(std::begin(gBootPatchInfoTemplate), std::end(gBootPatchInfoTemplate), gPatchInfo);
        gPatchInfoCount = UPDT_BOOT_TEMPLATE_ROWS;
        UPDT_LOG("The VexaBoot partitions exist.");
        return;
    }
    if (1 == gSupportEmmcBoot) {
        std::copy(std::begin(gBootPatchInfoTemplate), std::end(gBootPatchInfoTemplate), gEmmcPatchInfo);
        gEmmcPatchInfoCount = UPDT_BOOT_TEMPLATE_ROWS;
        UPDT_LOG("The Emmc exist.");
    }
    std::snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", "/dev/mtd5");
    std::copy(std::begin(gMtdPatchInfoTemplate), std::end(gMtdPatchInfoTemplate), gPatchInfo);
    std::copy(std::begin(gMtdDeviceMapTemplate), std::end(gMtdDeviceMapTemplate), gPartitionDeviceMap);
    gPatchInfoCount = UPDT_MTD_TEMPLATE_ROWS;
    UPDT_LOG("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

enum class FlashEnd { PhaseC, CommonExit, RollBack, FailureReport };

FlashEnd FlashStep(UpdtRunState &run, const UpdtRunOptions &options) {
    char szPath[256];
    if (PatchHolds("updater_manutil", szPath, sizeof(szPath))) {
        UPDT_LOG("%s exist, execute %s", szPath, szPath);
        if (0 != NLIBCProcExec(szPath, gszPatchDir, gszVolumePath, nullptr, nullptr)) {
            UPDT_LOG("Fail to execute %s", szPath);
        }
    }
    if (PatchHolds("noflashupdate", szPath, sizeof(szPath))) {
        UPDT_LOG("==== Skip flash update ====");
        run.flashSkipped = 1;
        return FlashEnd::PhaseC;
    }

    UPDT_LOG("==== Start flash update ====");
    ChooseLayout(options);

    // The common exit returns to the patch directory from now on. The patch directory is entered
    // again by the absolute name it was given on the first entry: a relative invocation path, taken
    // again from inside the patch directory, would name a directory below it that does not exist.
    if (!SaveDirectory(run)) return FlashEnd::FailureReport;
    if (!ChangeIntoPatchDirectory(run)) return FlashEnd::CommonExit;

    UPDTSetProgress(UPDT_PHASE_ANALYSIS, 10);
    if (!MtdBufferCall(1, run)) {
        run.letter = UPDT_PHASE_ANALYSIS;
        return FlashEnd::CommonExit;
    }
    UPDTSetProgress(UPDT_PHASE_FLASH, 0);

    if (0 != VEXARedBootUpdCheckAndApply()) {
        UPDT_LOG("fail to check if the uboot update is needed");
        run.code = UPDT_ERR_INIT_PATCH;
        run.letter = UPDT_PHASE_FLASH;
        return FlashEnd::CommonExit;
    }

    if (options.bootDevice) {
        run.code = UPDTUpdateVexaBoot(run, options.smallUpdate);
    } else {
        if (1 == gSupportEmmcBoot) run.code = UPDTUpdateEmmcBoot(run, options.smallUpdate);
        if (0 == run.code) run.code = UPDTUpdateMtdFlash(run);
    }
    if (0 == run.code) return FlashEnd::PhaseC;
    run.letter = UPDT_PHASE_FLASH;
    return run.rollBack ? FlashEnd::RollBack : FlashEnd::CommonExit;
}

// Returns false when the flash roll-back began and did not finish: the flash is then half restored.
bool RollBackPath(UpdtRunState &run) {
    if (0 != run.flashSkipped || gGroupUpdate) return true;
    if (1 == gSupportEmmcBoot) UPDTRestoreEmmcBoot();
    bool restored = true;
    if (UPDTRollBack(run.pFis.get(), run.fisCount) < 0) {
        UPDT_LOG("UPDTRollBack() fail");
        // Without a FIS directory (a unit with the boot device) nothing was touched.
        restored = nullptr == run.pFis || run.fisCount <= 0;
    }
    UPDTRemoveStagedFiles();
    return restored;
}

void EndStep(bool keepBackup) {
    char szBackup[4096];
    std::snprintf(szBackup, sizeof(szBackup), "%s/%s", gszPatchDir, "b@ckup");
    // After a roll-back that stopped half way the dumps are the only copy of the old partitions.
    if (keepBackup) {
        UPDT_LOG("keep %s: the old partitions in it were not all restored", szBackup);
        return;
    }
    int result = NLIBCProcExec("/bin/rm", "-rf", szBackup, nullptr, nullptr);
    if (0 != result) UPDT_LOG("fail to remove %s [%d]", szBackup, result);
}

void CommonExit(UpdtRunState &run) {
    // Asked for on every way out, also when nothing was reserved.
    MtdBufferCall(0, run);
    run.pFis.reset();
    run.fisCount = 0;
    if (0 != fchdir(run.savedDir.get())) run.code = UPDT_ERR_RESTORE_CWD;
    run.savedDir.reset();
}

void FailureReport(const UpdtRunState &run) {
    UPDTResetUpgradeReason();
    char szLine[64];
    std::snprintf(szLine, sizeof(szLine), "Failed to accomplish the update! (errno = %d)", run.code);
    UPDT_LOG("%s", szLine);
    UPDTWriteLog(szLine);
}

}  // namespace

void UPDTRollBackPathAndEnd(UpdtRunState &run) { EndStep(!RollBackPath(run)); }

int VEXARedBootUpdCheckAndApply(void) {
    const char *const szScript = "uboot_do_upd.sh";
    if (0 != access(szScript, F_OK)) {
        UPDT_LOG_FN("Skip bootloader update, no %s exists", szScript);
        return 0;
    }
    char szCmd[256];
    std::snprintf(szCmd, sizeof(szCmd), "/bin/sh %s", szScript);
    // Only a script that could not be started fails the run; what it reports is its own business.
    if (std::system(szCmd) < 0) {
        UPDT_LOG("%s(%d):Execute %s Error", __func__, __LINE__, szCmd);
        return UPDT_ERR_INIT_PATCH;
    }
    return 0;
}

int UPDTRunUpdate(const UpdtRunOptions &options) {
    UpdtRunState run;

    Next next = DirectoryStep(run, options.szArgv0);
    if (Next::Continue == next) next = AnalysisStep(run, options);
    if (Next::Continue == next) {
        switch (FlashStep(run, options)) {
        case FlashEnd::PhaseC:
            run.code = UPDTRunPhaseC(run, options);
            if (0 != run.code) {
                UPDTRollBackPathAndEnd(run);
            } else {
                EndStep(false);
            }
            next = Next::CommonExit;
            break;
        case FlashEnd::RollBack:
            UPDTRollBackPathAndEnd(run);
            next = Next::CommonExit;
            break;
        case FlashEnd::CommonExit:
            next = Next::CommonExit;
            break;
        case FlashEnd::FailureReport:
            next = Next::FailureReport;
            break;
        }
    }
    if (Next::CommonExit == next) CommonExit(run);
    if (0 != run.code) FailureReport(run);

    UPDTSetProgress(run.letter, -run.code);
    return run.code;
}
