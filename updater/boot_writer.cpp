// The boot-partition image writer: the kernel, ramdisk and vendor images as files of the partition
// mounted at "/tmp/bootmnt", filled in from the patch, backed up on the data volume, installed with
// the partition's checksum list rebuilt from the patch's, verified, and restored after a failure.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <vexa/checksum.h>

#include "internal/errno_text.h"
#include "internal/handles.h"
#include "internal/log.h"
#include "internal/shell.h"
#include "internal/tmp_file.h"
#include "patch_info.h"
#include "updater.h"

namespace {

constexpr const char *kBackupDir = "vexab@ckup";
constexpr size_t kCommandSize = 4096;

std::string Join(std::string_view dir, std::string_view name) {
    return std::string(dir) + "/" + std::string(name);
}

std::string Quote(std::string_view text) { return vexa::ShellQuote(text); }

// Every command of the writer fits a 4096-byte buffer on the unit; one that would not is refused
// rather than run cut short, which could name another file. The raw wait status, -1 if refused.
int RunShell(const std::string &command) {
    if (command.size() >= kCommandSize) return -1;
    return std::system(command.c_str());
}

// The partition's space for a file: whole 512-byte blocks as the file system holds them.
uint32_t BlockBytes(const struct stat &st) { return static_cast<uint32_t>(st.st_blocks * 512); }

// Files that a patch may name but that never belong in the boot partition.
bool IsRemoval(const char *szFile) {
    return 0 == std::strcmp(szFile, "updater") || 0 == std::strcmp(szFile, "VERSION") ||
           (0 == std::strcmp(szFile, "hda1.tgz") && 0 == gSupportEmmcBoot);
}

// The greps append to the temporary list through the shell, which would follow a link planted at
// that name in /tmp and write wherever it points. So the list is made here first.
bool CreateTmpList(const char *szPath) { return static_cast<bool>(vexa::CreateFreshTmpFile(szPath)); }

}  // namespace

int VEXABootInitPatch(UpdtPatchInfo *pInfo, int count) {
    for (int i = 0; i < count; ++i) {
        UpdtPatchInfo &row = pInfo[i];
        struct stat st;
        if (0 == access(row.file, F_OK)) {
            if (0 != stat(row.file, &st)) {
                VEXA_LOG_AT(LOG_ERR, "failed to stat file %s", row.file);
                return -1;
            }
            row.fneedupdate = 1;
            row.datalen = BlockBytes(st);
            continue;
        }
        row.fneedupdate = 0;
        if (1 == row.required) {
            UPDT_LOG("Lake of %s for upgrade", row.file);
            return -1;
        }
        // An optional image the patch lacks keeps the partition's own, and its space.
        const std::string path = Join(UPDT_BOOT_MOUNT, row.file);
        if (0 == stat(path.c_str(), &st)) {
            row.datalen = BlockBytes(st);
            continue;
        }
        const int err = errno;
        if (ENOENT != err) {
            UPDT_LOG("Failed to stat file %s", path.c_str());
            return -1;
        }
        row.datalen = 0;
    }
    return 0;
}

int VEXABootBackupPatch(UpdtPatchInfo *pInfo, int count) {
    const std::string backupDir = Join(gszVolumePath, kBackupDir);
    if (0 != RunShell("/bin/mkdir -p " + Quote(backupDir))) {
        UPDT_LOG("fail to create %s.", kBackupDir);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const UpdtPatchInfo &row = pInfo[i];
        if (1 != row.fneedupdate) continue;
        const std::string command = "cp -f " + Quote(Join(UPDT_BOOT_MOUNT, row.part)) + " " + Quote(backupDir);
        // An optional image may be missing from the partition: nothing to keep then.
        if (0 != RunShell(command) && 1 == row.required) {
            UPDT_LOG("fail to backup images. %s", command.c_str());
            return -1;
        }
    }
    return 0;
}

int VEXABootInstallPatch(UpdtPatchInfo *pInfo, int count, int small) {
    UpdtSysVersion sys = {};
    UpdtPatchVersion patch = {};
    int error = 0;
    // A reader that fails without a code still fails the install.
    if (0 != UPDTGetSysVersion("/", &sys, &error)) {
        UPDT_LOG("Failed to get sys (/) info");
        return 0 != error ? error : -1;
    }
    if (0 != UPDTGetPatchVersion(gszPatchDir, &patch, &error)) {
        UPDT_LOG("Failed to get patch (%s) info", gszPatchDir);
        return 0 != error ? error : -1;
    }

    const std::string tmpList = std::string("/tmp/") + SZ_CHECKSUM_LIST_NAME + ".tmp";
    RunShell("/bin/rm -f " + tmpList);
    bool tmpListMade = false;

    for (int i = 0; i < count; ++i) {
        const UpdtPatchInfo &row = pInfo[i];
        if (1 != row.fneedupdate || 0 == std::strcmp(row.part, SZ_CHECKSUM_LIST_NAME)) continue;

        std::string command;
        if (IsRemoval(row.file)) {
            command = "/bin/rm -f " + Quote(Join(UPDT_BOOT_MOUNT, row.file));
            UPDT_LOG("file [%s/%s] is being removed", UPDT_BOOT_MOUNT, row.file);
        } else {
            if (!small) {
                // part is a pattern: every line of the patch's list that holds it is taken.
                const std::string grep =
                    "/bin/grep -i " + Quote(row.part) + " " + SZ_CHECKSUM_LIST_NAME + " >> " + tmpList;
                if (!tmpListMade) tmpListMade = CreateTmpList(tmpList.c_str());
                if (!tmpListMade || 0 != RunShell(grep)) {
                    UPDT_LOG("Fail to get checksum. [%s]", grep.c_str());
                    return -1;
                }
                UPDT_LOG("checksum generated by [%s]", grep.c_str());
            }
            command = "/bin/cp -f " + Quote(row.file) + " " + UPDT_BOOT_MOUNT;
            UPDT_LOG("file [%s] is being copied to [%s]", row.file, UPDT_BOOT_MOUNT);
        }
        if (0 != RunShell(command)) {
            UPDT_LOG("fail to install patch.");
            return -1;
        }
        UPDT_LOG("file [%s/%s] process done.", UPDT_BOOT_MOUNT, row.file);
    }

    if (!small) {
        // Only now is the partition's old list replaced: a failure above leaves it in place.
        const std::string copy = "/bin/cp -f " + tmpList + " " + Join(UPDT_BOOT_MOUNT, SZ_CHECKSUM_LIST_NAME);
        const int ret = copy.size() < kCommandSize ? UPDTExecute(copy.c_str()) : -1;
        if (ret < 0) {
            const vexa::ErrnoText why(errno);
            UPDT_LOG("Cmd [%s] fail, ret = %d [%s]", copy.c_str(), ret, why.c_str());
            return -1;
        }
        UPDT_LOG("checksum file updated by [%s]", copy.c_str());
    }

    const char *const szSync = "/bin/sync";
    const int status = RunShell(szSync);
    if (0 != status) {
        UPDT_LOG("Cmd [%s] fail, ret = %d", szSync, status);
        return -1;
    }
    return 0;
}

int VEXABootRestorePatch(UpdtPatchInfo *pInfo, int count) {
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const UpdtPatchInfo &row = pInfo[i];
        if (1 != row.fneedupdate) {
            UPDT_LOG("Skip restoring [%s]", row.part);
            continue;
        }
        UPDT_LOG("Restoring [%s]", row.part);
        const std::string backup = Join(Join(gszVolumePath, kBackupDir), row.part);
        const std::string target = Join(UPDT_BOOT_MOUNT, row.part);
        int status;
        if (0 == access(backup.c_str(), F_OK)) {
            status = RunShell("/bin/cp -f " + vexa::ShellDoubleQuote(backup) + " " + vexa::ShellDoubleQuote(target));
            UPDT_LOG("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), status);
        } else {
            // No backup: the image that was not there before the install goes again.
            status = unlink(target.c_str());
            UPDT_LOG("Removing file [%s], result[%d]", target.c_str(), status);
        }
        if (0 != status) {
            UPDT_LOG("Restore [%s] fail, remove it from vexaboot", row.part);
            result = -1;
        }
    }
    return result;
}

int VEXABootVerifyPatch(const char *szDir) {
    if (0 == VEXAChecksumDirVerify(szDir)) return 0;
    VEXA_LOG_AT(LOG_ERR, "fail to copy checksum file.");
    return -1;
}
