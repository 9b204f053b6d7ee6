// Phase C: the System Migration copy, the system archive and the package data staged on the volume.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <vexa/proc.h>

#include "internal/log.h"
#include "internal/shell.h"
#include "updater.h"

namespace {

const char *const kCongratulations = "Congratulations!! The update has been completed!!";

bool Exists(const char *szPath) { return 0 == access(szPath, F_OK); }

// "/bin/mv -f DIR/NAME VOLUME/STAGED" with both directories quoted for the shell when they need it.
std::string MoveCommand(const char *szName, const char *szStaged) {
    return "/bin/mv -f " + vexa::ShellQuote(std::string(gszPatchDir) + "/" + szName) + " " +
           vexa::ShellQuote(std::string(gszVolumePath) + "/" + szStaged);
}

void RemoveIfPresent(const char *szName) {
    char szPath[4096];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", gszVolumePath, szName);
    if (!Exists(szPath)) return;
    const int result = unlink(szPath);
    const int err = errno;
    if (0 != result) UPDT_LOG("unlink %s fail [%s]", szPath, strerror(err));
}

}  // namespace

int UPDTRunPhaseC(UpdtRunState &run, const UpdtRunOptions &options) {
    UPDTSetProgress(UPDT_PHASE_COPY, 0);

    if (!gGroupUpdate && !options.smallUpdate) {
        int code = UPDTStageForNextBoot(run, options);
        if (0 != code) {
            run.letter = UPDT_PHASE_COPY;
            return code;
        }
    }

    UPDTSetProgress(UPDT_PHASE_COPY, 100);
    UPDT_LOG("==== Finish updater post-action ====");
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
    for (const auto &data : kPackageData) {
        char szSource[4096];
        std::snprintf(szSource, sizeof(szSource), "%s/%s", gszPatchDir, data.source);
        if (!Exists(szSource)) continue;
        if (-1 == UPDTExecute(MoveCommand(data.source, data.staged).c_str())) {
            UPDT_LOG("mv %s to %s/%s fail.", data.source, gszVolumePath, data.staged);
        }
    }
}

void UPDTRemoveStagedFiles(void) {
    RemoveIfPresent("VexaUpgrade.tar");
    RemoveIfPresent("VexaUpgrade.tar.gz");
    char szPath[4096];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", gszVolumePath, "VexaUpgradePackages");
    if (Exists(szPath)) {
        const int result = NLIBCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr);
        const int err = errno;
        if (0 != result) UPDT_LOG("remove %s fail [%s]", szPath, strerror(err));
    }
    RemoveIfPresent("VexaUpgradeIndexdb.txz");
    RemoveIfPresent("VexaUpgradeVexahdpackImg.txz");
}
