// The analysis phase: the patch checked against this unit, and the mount helpers of a system root.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vexa/conf.h>
#include <vexa/disk.h>
#include <vexa/error.h>
#include <vexa/fs.h>
#include <vexa/keyvalue.h>
#include <vexa/list.h>
#include <vexa/volume.h>

#include "internal/handles.h"
#include "internal/log.h"
#include "internal/owners.h"
#include "internal/shell.h"
#include "updater.h"

namespace {

// A system partition that can be resized is taken to hold this much.
constexpr uint32_t kResizableCapacityKB = 361431;

// Written by UPDTAnalyzePatch when the system partition cannot hold the extracted patch.
const char *const kSystemVolumeMessage =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

// The user is told how much room the package data need, in MB, rounded up by a whole MB.
void WriteNoRoomMessage(uint64_t needKB) {
    // Integer division comes first, then one whole MB is added: a need of 3000 KB gives 3000 /
    // 1024 = 2, shown as 3.00 MB, and exactly 2048 KB also shows as 3.00.
    char szMessage[256];
    std::snprintf(szMessage, sizeof(szMessage),
                  "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                  static_cast<double>(needKB / 1024 + 1));
    UPDTWriteExtraMessageOrLog(szMessage);
}

// A small update checks only that the patch is made for this model.
bool SmallUpdateFitsUnit() {
    UpdtSysVersion sys = {};
    int error = 0;
    // The record comes from the running root; failing to read it counts as a model mismatch, like
    // every other failure in this check.
    if (0 > UPDTGetSysVersion("/", &sys, &error)) return false;

    char szPath[4096];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", gszPatchDir, "VERSION");
    if (!UPDTIsOwnerReadableFile(szPath)) {
        UPDT_LOG("the file [%s] is not exist", szPath);
        return false;
    }
    // 129 bytes hold the 128 characters that UPDTSameModel compares, plus the terminator.
    char szUnique[129] = {};
    // A return of 0 or below, a missing key or a failed read, rejects the patch.
    if (NLIBCFileGetKeyValue(szPath, "unique", szUnique, sizeof(szUnique), 0) <= 0) {
        UPDT_LOG("Fail to Read Patch Unique");
        return false;
    }
    return UPDTSameModel(sys.unique, szUnique);
}

}  // namespace

// Passes when every listed path under /volume is external or fails to parse, also when none is
// listed; otherwise only when some internal volume's free size, divided by 1024, is strictly above
// twice the package size. A package size of 100 thus needs more than 200. The loop stops at the
// first volume with room; on failure onNoRoom, if given, receives the doubled need.
bool UPDTPackageVolumeTest(const char *szName, long long packageExtractSize, void (*onNoRoom)(uint64_t needKB)) {
    bool pass = false;
    vexa::StrList list(1024);
    if (list) {
        FS_PATH_ENUM_FILTER filter = {"/volume", FS_PATH_ENUM_RW};
        if (VEXAFSPathEnum(&filter, list.address()) < 0) {
            UPDT_LOG("Failed to enumerate file system path, errno=%d \n", NLIBCErrorCodeGet());
        } else {
            // Sizes come from the patch: one too large to double needs more room than any volume has.
            uint64_t need = packageExtractSize > INT64_MAX / 2 ? UINT64_MAX
                                                               : static_cast<uint64_t>(packageExtractSize) * 2;
            int count = list->nItem, external = 0;
            bool found = false;
            for (int i = 0; i < count && !found; ++i) {
                const char *szPath = NLIBCListGet(list.get(), i);
                VOLUME_PARSE_INFO info = {};
                // A path that does not parse, or parses as another type, is counted with the
                // external ones.
                if (nullptr != szPath && 1 == VEXAVolumePathParse(szPath, &info) && VOLUME_TYPE_INTERNAL == info.type) {
                    found = VEXAFSGetFsAvailSize(szPath) / 1024 > need;
                } else {
                    ++external;
                }
            }
            if (external == count) {
                pass = true;
            } else {
                UPDT_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", szName, count, external);
                pass = found;
                if (!found && nullptr != onNoRoom) onNoRoom(need);
            }
        }
    }
    // The verdict is logged as err 0 or -1 on every path, also when the list cannot be made or
    // enumerated, which leave pass false.
    UPDT_LOG("%s, err=%d", szName, pass ? 0 : -1);
    return pass;
}

bool UPDTSameModel(const char *szSysUnique, const char *szPatchUnique) {
    // Case is ignored and at most 128 characters are compared, so uniques that differ only beyond
    // that count as the same model.
    if (0 == strncasecmp(szSysUnique, szPatchUnique, 128)) return true;
    UPDT_LOG("Org Unique = [%s], New Unique=[%s]", szSysUnique, szPatchUnique);
    return false;
}

int UPDTAnalyzeSmallUpdate(void) {
    if (!SmallUpdateFitsUnit()) {
        UPDT_LOG("fail to analyze smallupdate Unique");
        return UPDT_ERR_UNIQUE_MISMATCH;
    }
    return 0;
}

// Returns 0 when partition 3 of /dev/sda cannot be read or does not start beyond sector 1333331;
// otherwise 1 only for the two listed sizes of partition 1, in sectors.
int UPDTIsSysPartitionResizable(long long partition1Sectors) {
    uint64_t start = 0;
    int id = 0;
    if (RCPartitionConfigs(3, "/dev/sda", &start, &id) < 0) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= 1333331) {
        UPDT_LOG("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    return (530082 == partition1Sectors || 273042 == partition1Sectors) ? 1 : 0;
}

int UPDTIsSysPartitionSufficient(long long extractSize) {
    uint32_t capacity = 0;
    if (VEXAConfSupportRaid()) {
        const char *const szDevice = "/dev/md0";
        vexa::UniqueFd fd(open(szDevice, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            UPDT_LOG("Failed to open [%s]", szDevice);
            return 0;
        }
        uint64_t bytes = 0;
        if (0 != ioctl(fd.get(), BLKGETSIZE64, &bytes)) {
            UPDT_LOG("Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        capacity = static_cast<uint32_t>(bytes / 1024);
    } else {
        uint64_t start = 0;
        int id = 0;
        int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &id);
        if (sectors < 0) {
            UPDT_LOG("RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        // The sector count is halved to KB; for a partition judged resizable the fixed capacity
        // stands in place of its current size.
        capacity = UPDTIsSysPartitionResizable(sectors) ? kResizableCapacityKB : static_cast<uint32_t>(sectors / 2);
    }
    // The size comes from the patch: one near the top of the range must not wrap into a small sum.
    long long needed = extractSize > LLONG_MAX - 10240 ? LLONG_MAX : extractSize + 10240;
    // This holds when needed is at most capacity: an extract size of 300000 needs 310240 KB, which
    // a capacity of exactly 310240 passes and 310239 fails.
    if (needed - 1 < static_cast<long long>(capacity)) return 1;
    UPDT_LOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacity), needed);
    return 0;
}

int UPDTMountRootPartition(const char *szDevice) {
    const std::string mkdir = std::string("/bin/mkdir -p ") + UPDT_TMP_ROOT + " > /dev/null 2>&1";
    // The status is the exit status, or 128 plus the signal for a killed shell; it is returned as
    // a failure only when errno also differs from EEXIST.
    int status = UPDTShellStatus(mkdir);
    const int err = errno;
    if (0 != status && EEXIST != err) {
        UPDT_LOG("fail to make directory :%s", UPDT_TMP_ROOT);
        return status;
    }

    // A device already mounted at the temporary root is accepted as it is, so a repeated call does
    // not mount it twice.
    if (UPDTIsMountedAt(szDevice, UPDT_TMP_ROOT)) {
        UPDT_LOG("already mounted. dev=%s, path=%s", szDevice, UPDT_TMP_ROOT);
        return 0;
    }
    status = UPDTShellStatus(std::string("/bin/mount ") + vexa::ShellQuote(szDevice) + " " + UPDT_TMP_ROOT);
    if (0 != status) UPDT_LOG("mount root partition failed. devPath=%s, path=%s", szDevice, UPDT_TMP_ROOT);
    return status;
}

bool UPDTIsMountedAt(const char *szDevice, const char *szMountPoint) {
    FS_INFO *pRaw = nullptr;
    // The return of FSInfoGet is not checked: only a record it set into pRaw counts, and its
    // device string must match exactly.
    FSInfoGet(szMountPoint, &pRaw);
    vexa::UniqueFSInfo mounted(pRaw);
    return mounted && 0 == std::strcmp(mounted->szDevice, szDevice);
}

int UPDTMountDiskRoot(void) {
    char szDevice[32] = {};
    VEXADiskSysDevicePathGet(szDevice, sizeof(szDevice));
    // Any mount failure, whatever its status, becomes -1 here.
    if (0 == UPDTMountRootPartition(szDevice)) return 0;
    UPDT_LOG("fail to mount root partition at %s", UPDT_TMP_ROOT);
    return -1;
}

int UPDTUmount(const char *szMountPoint) {
    // The installer has no reason to keep anything mounted; elsewhere submounts go with the root.
    std::string command = gNetInstall ? "/bin/umount -f " : "/bin/umount -R ";
    return UPDTShellStatus(command + vexa::ShellQuote(szMountPoint));
}

int UPDTAnalyzePatch(int netInstall, UpdtPatchVersion *pPatch) {
    *pPatch = UpdtPatchVersion{};
    int result = 0;
    int error = 0;
    UpdtSysVersion sys = {};

    // The first failing check gives the result, in this order: the patch record, room on the
    // system partition, the system record and its compatibility, the model, then room for package
    // data on systems with a build of 7277 or lower. Codes from the readers and the compatibility
    // check pass through unchanged.
    if (0 != UPDTGetPatchVersion(gszPatchDir, pPatch, &error)) {
        result = error;
    } else if (!UPDTIsSysPartitionSufficient(pPatch->extractsize)) {
        UPDTWriteExtraMessageOrLog(kSystemVolumeMessage);
        result = UPDT_ERR_INSTALL;
    } else if (0 != UPDTGetSysVersion("/", &sys, &error) ||
               0 != UPDTCheckVersionCompatible(&sys, pPatch, netInstall, 0, &error)) {
        result = error;
    } else if (!UPDTSameModel(sys.unique, pPatch->unique)) {
        result = UPDT_ERR_UNIQUE_MISMATCH;
    } else if (sys.build <= 7277 && !UPDTPackageVolumeTest("CheckPackageSize", pPatch->packageextractsize,
                                                           WriteNoRoomMessage)) {
        result = UPDT_ERR_INSTALL;
    } else if (!netInstall) {
        // Without a net install nothing was mounted, so this path leaves before the unmount.
        return 0;
    } else {
        if (0 != UPDTMountDiskRoot()) {
            result = UPDT_ERR_MOUNT_ROOT;
        } else {
            // A disk without a readable system does not block the update.
            UpdtSysVersion onDisk = {};
            // Only a disk system that reads and then proves incompatible fails; error may hold a
            // reader's code afterwards, but result stays 0.
            if (0 == UPDTGetSysVersion(UPDT_TMP_ROOT, &onDisk, &error) &&
                0 != UPDTCheckVersionCompatible(&onDisk, pPatch, netInstall, 1, &error)) {
                result = error;
            }
        }
    }
    // Runs on every net-install path, even where a check failed before the mount was tried; the
    // unmount's status does not change the result.
    if (netInstall) UPDTUmount(UPDT_TMP_ROOT);
    return result;
}
