// The System Migration copy: the patch's small files kept in the installed system partition.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <vexa/checksum.h>
#include <vexa/proc.h>
#include <vexa/system.h>

#include "internal/log.h"
#include "internal/shell.h"
#include "staging.h"

namespace {

constexpr const char *kTarget = "/tmpRoot/.vexa/patch";
constexpr const char *kGathered = "/tmp/checksum.vexa.recover";
// The children keep the working directory, so the patch's names resolve in the patch directory.
constexpr unsigned kCopyFlags = NLIBC_FORK_PRIORITY_ZERO | NLIBC_FORK_SETSID | NLIBC_FORK_ENV_PATH_ONLY |
                                NLIBC_FORK_CLOSE_LOCKS | NLIBC_FORK_NULL_STDIO;
constexpr int kRows = 32;

// Only a warning: the copy is tried whatever the estimate says.
void EstimateRoom(const char (*rgszNames)[VEXA_PATCH_FILE_ROW], int count, const struct statfs &fs) {
    long long room = static_cast<long long>(fs.f_bsize) * static_cast<long long>(fs.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (0 != stat(rgszNames[i], &st)) {
            UPDT_LOG("can't stat file %s", rgszNames[i]);
            return;
        }
        room -= static_cast<long long>(st.st_blocks) * 512;
    }
    if (room < 0) UPDT_LOG("not enough space.");
}

// Each file into the target, with its lines of the patch's list gathered for the copy's own list.
bool CopyFiles(const char (*rgszNames)[VEXA_PATCH_FILE_ROW], int count) {
    for (int i = 0; i < count; ++i) {
        const char *szName = rgszNames[i];
        if (0 != NLIBCProcExecl("/bin/cp", kCopyFlags, "-f", "--", szName, kTarget, nullptr)) {
            UPDT_LOG("fail to backup image files. file(%s), to path(%s)", szName, kTarget);
            return false;
        }
        // The name is text to find, not a pattern: "rd.bin" must not find "rdxbin".
        const int status = UPDTShellStatus("/bin/grep -i -F -- " + vexa::ShellQuote(szName) + " " +
                                       SZ_CHECKSUM_LIST_NAME + " >> " + kGathered);
        if (0 != status) {
            UPDT_LOG("failed to get checksum, file(%s), Error[%d]", szName, status);
            return false;
        }
    }
    const std::string list = std::string(kTarget) + "/" + SZ_CHECKSUM_LIST_NAME;
    if (0 != NLIBCProcExecl("/bin/cp", kCopyFlags, "-af", kGathered, list.c_str(), nullptr)) {
        UPDT_LOG("failed to update recover patch checksum");
        return false;
    }
    UPDT_LOG("successfully backup image for System Migration in path (%s).", kTarget);
    return true;
}

// Everything after the listing and the mount; the caller unmounts whatever this returns.
bool CopyIntoMountedRoot(const char (*rgszNames)[VEXA_PATCH_FILE_ROW], int count) {
    struct statfs fs;
    if (0 != statfs(UPDT_TMP_ROOT, &fs)) {
        UPDT_LOG("failed to statfs %s", UPDT_TMP_ROOT);
        UPDT_LOG("not enough space for backup vexa image.");
        return false;
    }
    EstimateRoom(rgszNames, count, fs);

    int status = UPDTShellStatus(std::string("/bin/rm -rf ") + kTarget);
    if (0 != status) UPDT_LOG("fail to clear vexa boot folder (%s). WEXITSTATUS()=%d", kTarget, status);
    status = UPDTShellStatus(std::string("/bin/mkdir -p ") + kTarget);
    if (0 != status) {
        UPDT_LOG("fail to create vexa boot folder (%s). WEXITSTATUS()=%d", kTarget, status);
        UPDT_LOG("fail to make vexa boot folder (%s).", kTarget);
        return false;
    }
    unlink(kGathered);
    if (CopyFiles(rgszNames, count)) return true;
    UPDT_LOG("fail to back up image to %s", kTarget);
    return false;
}

}  // namespace

bool UPDTBackupImageForMigration(void) {
    char rgszNames[kRows][VEXA_PATCH_FILE_ROW] = {};
    int count = 0;
    bool ok = false;
    if (VEXASystemPatchFileGet(".", rgszNames, sizeof(rgszNames), &count) < 0) {
        UPDT_LOG("fail to get system patch file names");
    } else if (0 == UPDTMountDiskRoot()) {
        ok = CopyIntoMountedRoot(rgszNames, count);
    }
    // Also when nothing was mounted: the unmount is harmless then.
    UPDTUmount(UPDT_TMP_ROOT);
    return ok;
}
