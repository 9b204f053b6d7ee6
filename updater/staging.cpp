// Phase C: the System Migration copy, the system archive and the package data staged on the volume.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <vexa/conf.h>
#include <vexa/proc.h>

#include "internal/log.h"
#include "staging.h"
#include "updater.h"

namespace {

// The one closing line of a successful run, written both to the program log and, time-stamped, to
// the update log.
const char *const kCongratulations = "Congratulations!! The update has been completed!!";

// access() follows links, so a link whose target is gone reads as absent.
bool Exists(const char *szPath) { return 0 == access(szPath, F_OK); }

// Takes a bare name under gszVolumePath. An absent name is not an error, and a failed unlink is
// only logged, so callers never stop on it.
void RemoveIfPresent(const char *szName) {
    char szPath[4096];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", gszVolumePath, szName);
    if (!Exists(szPath)) return;
    const int result = unlink(szPath);
    // errno is read at once, before anything else can change it, so the logged reason is unlink's
    // own.
    const int err = errno;
    if (0 != result) UPDT_LOG("unlink %s fail [%s]", szPath, strerror(err));
}

// The archive with its checksum line on the volume; -1 when either failed, with what was staged
// of it removed again and a moved archive back in the patch, its only other copy.
int StageArchive(int decompress, const UpdtPatchVersion &patch) {
    char szArchive[4096] = {};
    if (0 != UPDTStageSystemArchive(decompress, &patch, szArchive, sizeof(szArchive))) return -1;
    if (0 == UPDTWriteArchiveChecksum(szArchive)) return 0;
    UPDT_LOG("Failed to write checksum of %s under %s", szArchive, gszVolumePath);
    const size_t cch = std::strlen(szArchive);
    const char *const szMoved = "/VexaUpgrade.tar.gz";
    // Only a moved archive is put back. For example, "/volume1/VexaUpgrade.tar.gz" is 27
    // characters and the suffix is 19, so the compare starts at offset 8. A decompressed
    // "VexaUpgrade.tar" fails the test. The length guard keeps the offset inside shorter paths.
    if (cch >= std::strlen(szMoved) && 0 == std::strcmp(szArchive + cch - std::strlen(szMoved), szMoved)) {
        // szMoved + 1 drops the leading slash, so the name joins gszVolumePath as a bare file
        // name.
        const std::string command = UPDTMoveCommand(gszVolumePath, szMoved + 1, gszPatchDir, "hda1.tgz");
        // A failed move back is only logged; the result stays -1 either way.
        if (-1 == UPDTExecute(command.c_str())) UPDT_LOG("UPDTExecute(%s) fail.", command.c_str());
    }
    return -1;
}

}  // namespace

int UPDTStageForNextBoot(UpdtRunState &run, const UpdtRunOptions &options) {
    // The backup runs whenever the dock-bay key is not 1. Its failure stops the staging only when
    // the dual-head key is 1; otherwise the result is ignored.
    if (1 != VEXAConfSupportUsbdockbay() && !UPDTBackupImageForMigration() && 1 == VEXAConfSupportDualHead()) {
        UPDT_LOG("Failed to backup image");
        return UPDT_ERR_MIGRATION_BACKUP;
    }

    char szArchive[4096];
    std::snprintf(szArchive, sizeof(szArchive), "%s/hda1.tgz", gszPatchDir);
    // A patch without hda1.tgz skips the archive and goes straight to the package data. On
    // failure, every staged name on the volume is removed.
    if (Exists(szArchive) && 0 != StageArchive(options.decompress, run.patch)) {
        UPDTRemoveStagedFiles();
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_STAGE;
    }

    // Package-data moves only log their failures, so once the archive has passed the staging
    // returns 0.
    UPDTSetProgress(UPDT_PHASE_COPY, 70);
    UPDTStagePackageData();
    return 0;
}

int UPDTRunPhaseC(UpdtRunState &run, const UpdtRunOptions &options) {
    UPDTSetProgress(UPDT_PHASE_COPY, 0);

    // A group update or a small update stages nothing and goes straight to the finished records.
    if (!gGroupUpdate && !options.smallUpdate) {
        int code = UPDTStageForNextBoot(run, options);
        if (0 != code) {
            // The letter is set to C so that the final progress record names the failing phase.
            run.letter = UPDT_PHASE_COPY;
            return code;
        }
    }

    UPDTSetProgress(UPDT_PHASE_COPY, 100);
    UPDT_LOG("==== Finish updater post-action ====");
    // -s chooses S over R as the finished letter.
    run.letter = options.finalLetterS ? UPDT_PHASE_FINISHED_S : UPDT_PHASE_FINISHED;
    UPDTSetProgress(run.letter, 0);
    UPDT_LOG("%s", kCongratulations);
    UPDTWriteLog(kCongratulations);
    return 0;
}

void UPDTStagePackageData(void) {
    static const struct {
        const char *source;
        const char *staged;
    } kPackageData[] = {
        {"packages", "VexaUpgradePackages"},
        {"indexdb.txz", "VexaUpgradeIndexdb.txz"},
        {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"},
    };
    // Each row maps a name in the patch directory to its staged name on the volume. A missing
    // source is skipped, and a failed move is logged without stopping the later rows.
    for (const auto &data : kPackageData) {
        char szSource[4096];
        std::snprintf(szSource, sizeof(szSource), "%s/%s", gszPatchDir, data.source);
        if (!Exists(szSource)) continue;
        if (-1 == UPDTExecute(UPDTMoveCommand(gszPatchDir, data.source, gszVolumePath, data.staged).c_str())) {
            UPDT_LOG("mv %s to %s/%s fail.", data.source, gszVolumePath, data.staged);
        }
    }
}

// Clears every name that the archive and package staging can leave on the volume, whether or not
// it was created in this run.
void UPDTRemoveStagedFiles(void) {
    RemoveIfPresent("VexaUpgrade.tar");
    RemoveIfPresent("VexaUpgrade.tar.gz");
    char szPath[4096];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", gszVolumePath, "VexaUpgradePackages");
    if (Exists(szPath)) {
        // The packages entry is removed with "rm -rf" rather than unlink, which cannot remove a
        // directory tree.
        const int result = NLIBCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr);
        const int err = errno;
        if (0 != result) UPDT_LOG("remove %s fail [%s]", szPath, strerror(err));
    }
    RemoveIfPresent("VexaUpgradeIndexdb.txz");
    RemoveIfPresent("VexaUpgradeVexahdpackImg.txz");
}
