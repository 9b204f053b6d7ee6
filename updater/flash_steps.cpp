// The flash steps of the update run: the new boot images written on a unit with the boot device,
// on the eMMC boot partition, and into the MTD flash, with their progress, retries and restores.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <vexa/boot.h>
#include <vexa/mtd.h>

#include "internal/errno_text.h"
#include "internal/log.h"
#include "mtd_flash.h"
#include "patch_info.h"
#include "updater.h"

namespace {

// Install and verification rounds on a unit with the boot device, numbered 0 to 4.
constexpr int kBootAttempts = 5;
// The boot partition is given back for this long before each verification, so that whatever else
// waits for the boot device gets its turn and the check reads the partition as mounted afresh.
constexpr unsigned kVerifyPauseSeconds = 5;
const char *const kEmmcBootPartition = "/dev/sda4";

// The progress value of the MTD step: the eMMC step before it has used the lower values.
int MtdProgress(int plain, int emmc) { return 1 == gSupportEmmcBoot ? emmc : plain; }

// The step that failed asks for the roll-back path of the run.
int FailIntoRollBack(UpdtRunState &run, int code) {
    run.flashSkipped = 0;
    run.rollBack = true;
    return code;
}

int FinishFlash(UpdtRunState &run) {
    UPDTSetProgress(UPDT_PHASE_FLASH, 100);
    UPDT_LOG("==== Finish flash update ====");
    run.flashSkipped = 0;
    return 0;
}

// Attempts of install and verification; 0 once the partition holds the new images, else the code.
// The partition is mounted (and the lock held) on entry, and on return exactly when it is 0 or
// the verification still failed after the last attempt.
int InstallAndVerify(int smallUpdate, bool &mountedOnFailure) {
    mountedOnFailure = false;
    for (int attempt = 0; attempt < kBootAttempts; ++attempt) {
        int installed = VEXABootInstallPatch(gPatchInfo, gPatchInfoCount, smallUpdate);
        if (0 != installed) {
            UPDT_LOG("failed to install images");
            if (!gGroupUpdate) VEXABootRestorePatch(gPatchInfo, gPatchInfoCount);
            VEXABootPartitionUmount();
            return UPDT_ERR_INSTALL;
        }
        UPDTSetProgress(UPDT_PHASE_FLASH, 60);
        // A small update leaves the partition's checksum list as it was: there is nothing to check
        // the new images against.
        if (smallUpdate) return 0;

        VEXABootPartitionUmount();
        sleep(kVerifyPauseSeconds);
        if (0 != VEXABootPartitionMount()) {
            UPDT_LOG("fail to unlock boot partition");
            return UPDT_ERR_BOOT_PARTITION;
        }
        if (0 == VEXABootVerifyPatch(UPDT_BOOT_MOUNT)) return 0;
        UPDT_LOG("failed to verify images, retry %d", attempt);
        if (gGroupUpdate) {
            VEXABootPartitionUmount();
            return UPDT_ERR_BOOT_PARTITION;
        }
    }
    mountedOnFailure = true;
    return UPDT_ERR_BOOT_PARTITION;
}

// The eMMC step and the restores of the eMMC table end with the partition unmounted.
void UnmountEmmc() { UPDTUmount(UPDT_BOOT_MOUNT); }

// On an eMMC unit the MTD step follows an eMMC step that already wrote its new images. A failure
// that goes to the common exit would leave the unit with new eMMC images and the old flash, a mix
// that was never released together; the old eMMC images are put back first, as the roll-back path
// does. A group update keeps no backup to put back.
int FailMtdStep(int code) {
    if (1 == gSupportEmmcBoot && !gGroupUpdate) UPDTRestoreEmmcBoot();
    return code;
}

// Two entries of the directory that claim the same flash. A healthy directory has none; one that
// a power cut left between the rewrites of a re-balancing has, and writing its plan would erase
// part of one verified image while writing the next, and still report success.
bool EntriesOverlap(const FisImageDesc *pEntries, int count) {
    for (int i = 0; i < count; ++i) {
        const FisImageDesc &a = pEntries[i];
        for (int j = i + 1; j < count; ++j) {
            const FisImageDesc &b = pEntries[j];
            if (0 == a.size || 0 == b.size) continue;
            const uint64_t aEnd = uint64_t{a.flash_base} + a.size;
            const uint64_t bEnd = uint64_t{b.flash_base} + b.size;
            if (a.flash_base < bEnd && b.flash_base < aEnd) {
                UPDT_LOG("FIS entries [%s] and [%s] overlap", UPDTFisName(a).c_str(), UPDTFisName(b).c_str());
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int UPDTMountEmmcBootPartition(void) {
    char szCmd[1024];
    std::snprintf(szCmd, sizeof(szCmd), "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_BOOT_MOUNT);
    if (0 != std::system(szCmd)) {
        UPDT_LOG("Fail to make directory [%s]", UPDT_BOOT_MOUNT);
        return -1;
    }
    if (UPDTIsMountedAt(kEmmcBootPartition, UPDT_BOOT_MOUNT)) {
        UPDT_LOG("root [%s] is already mounted on [%s]", kEmmcBootPartition, UPDT_BOOT_MOUNT);
        return 0;
    }
    std::snprintf(szCmd, sizeof(szCmd), "/bin/mount %s %s %s", "", kEmmcBootPartition, UPDT_BOOT_MOUNT);
    if (0 != std::system(szCmd)) {
        UPDT_LOG("Fail to mount volume [%s] on [%s]", kEmmcBootPartition, UPDT_BOOT_MOUNT);
        return -1;
    }
    return 0;
}

void UPDTRestoreEmmcBoot(void) {
    // Without the partition at the mount point the restore would copy the old images into a plain
    // directory and report them restored.
    if (0 != UPDTMountEmmcBootPartition()) {
        UPDT_LOG("the eMMC boot images are not restored: [%s] is not mounted on [%s]", kEmmcBootPartition,
                 UPDT_BOOT_MOUNT);
        return;
    }
    VEXABootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
    UnmountEmmc();
}

int UPDTUpdateVexaBoot(UpdtRunState &run, int smallUpdate) {
    if (0 != VEXABootPartitionMount()) {
        UPDT_LOG("fail to unlock boot partition");
        return UPDT_ERR_BOOT_PARTITION;
    }
    UPDTSetProgress(UPDT_PHASE_FLASH, 10);
    if (0 != VEXABootInitPatch(gPatchInfo, gPatchInfoCount)) {
        UPDT_LOG("fail to initialize patch info");
        VEXABootPartitionUmount();
        return UPDT_ERR_INIT_PATCH;
    }
    UPDTSetProgress(UPDT_PHASE_FLASH, 30);
    if (!gGroupUpdate && 0 != VEXABootBackupPatch(gPatchInfo, gPatchInfoCount)) {
        UPDT_LOG("failed to backup images");
        VEXABootPartitionUmount();
        return UPDT_ERR_BACKUP;
    }
    UPDTSetProgress(UPDT_PHASE_FLASH, 40);

    bool stillMounted = false;
    int code = InstallAndVerify(smallUpdate, stillMounted);
    if (stillMounted) {
        // The images that failed every verification are not left to boot from: the backup made
        // above goes back while the partition is still held. (A group update has left already.)
        VEXABootRestorePatch(gPatchInfo, gPatchInfoCount);
        VEXABootPartitionUmount();
        run.fisCount = 0;
        return FailIntoRollBack(run, code);
    }
    if (0 != code) return code;

    UPDTSetProgress(UPDT_PHASE_FLASH, 70);
    VEXABootPartitionUmount();
    UPDTSetProgress(UPDT_PHASE_FLASH, 80);
    return FinishFlash(run);
}

int UPDTUpdateEmmcBoot(UpdtRunState &, int smallUpdate) {
    // The images go nowhere else: a step that went on without the partition would write a plain
    // directory and report the eMMC updated.
    if (0 != UPDTMountEmmcBootPartition()) return UPDT_ERR_BOOT_PARTITION;

    UPDTSetProgress(UPDT_PHASE_FLASH, 10);
    if (VEXABootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) < 0) {
        UPDT_LOG("Fail to initialize patch info");
        UnmountEmmc();
        return UPDT_ERR_INIT_PATCH;
    }
    UPDTSetProgress(UPDT_PHASE_FLASH, 20);
    if (!gGroupUpdate && VEXABootBackupPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) < 0) {
        UPDT_LOG("failed to backup images");
        UnmountEmmc();
        return UPDT_ERR_BACKUP;
    }
    UPDTSetProgress(UPDT_PHASE_FLASH, 30);

    int code = 0;
    if (0 != VEXABootInstallPatch(gEmmcPatchInfo, gEmmcPatchInfoCount, smallUpdate)) {
        UPDT_LOG("failed to install images");
        code = UPDT_ERR_INSTALL;
    } else {
        UPDTSetProgress(UPDT_PHASE_FLASH, 40);
        if (0 != VEXABootVerifyPatch(UPDT_BOOT_MOUNT)) {
            UPDT_LOG("failed to verify images");
            code = UPDT_ERR_BOOT_PARTITION;
        } else {
            UPDTSetProgress(UPDT_PHASE_FLASH, 50);
            UnmountEmmc();
            return 0;
        }
    }
    if (!gGroupUpdate) VEXABootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
    UnmountEmmc();
    return code;
}

int UPDTUpdateMtdFlash(UpdtRunState &run) {
    int cbDirectory = 0;
    if (VEXAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbDirectory) < 0) {
        UPDT_LOG("fail to get partition info");
        return FailMtdStep(UPDT_ERR_PARTITION_INFO);
    }
    // A directory without entries describes no partition to write, and a buffer of no bytes is
    // one that the copying read refuses.
    if (cbDirectory <= 0) {
        UPDT_LOG("fail to get partition info");
        return FailMtdStep(UPDT_ERR_PARTITION_INFO);
    }
    run.pFis.reset(static_cast<FisImageDesc *>(std::malloc(static_cast<size_t>(cbDirectory))));
    if (!run.pFis) {
        const int err = errno;
        const vexa::ErrnoText why(err);
        UPDT_LOG("malloc fail, errno = %d, %s", err, why.c_str());
        return FailMtdStep(UPDT_ERR_BOOT_PARTITION);
    }
    FisImageDesc *pEntries = run.pFis.get();
    run.fisCount = VEXAMTDGetPartitionInfo(gszDevMtdPartition, pEntries, cbDirectory, &cbDirectory);
    if (run.fisCount < 0) {
        run.fisCount = 0;
        UPDT_LOG("fail to get partition info");
        return FailMtdStep(UPDT_ERR_PARTITION_INFO);
    }

    UPDT_LOG("number of partitions = [%d]", run.fisCount);
    for (int i = 0; i < run.fisCount; ++i) {
        const FisImageDesc &entry = pEntries[i];
        UPDT_LOG("[%s]  0x%08X  0x%08X  0x%08X\n", UPDTFisName(entry).c_str(), entry.flash_base, entry.size,
                 entry.data_length);
    }

    if (EntriesOverlap(pEntries, run.fisCount)) return FailMtdStep(UPDT_ERR_PARTITION_INFO);

    UPDTSetProgress(UPDT_PHASE_FLASH, MtdProgress(10, 60));
    if (UPDTInitPatchInfo(pEntries, run.fisCount) < 0) {
        UPDT_LOG("fail to initialize patch info ");
        return FailMtdStep(UPDT_ERR_INIT_PATCH);
    }
    UPDTSetProgress(UPDT_PHASE_FLASH, MtdProgress(20, 70));
    if (!gGroupUpdate && UPDTBackupOldPartition(pEntries, run.fisCount) < 0) {
        UPDT_LOG("fail to backup old patch info ");
        return FailMtdStep(UPDT_ERR_BACKUP);
    }
    UPDTSetProgress(UPDT_PHASE_FLASH, MtdProgress(60, 80));
    if (UPDTDoPatch(pEntries, run.fisCount) < 0) {
        UPDT_LOG("fail to patch new binaries!!");
        return FailIntoRollBack(run, UPDT_ERR_PATCH);
    }
    return FinishFlash(run);
}
