// The run's shared state and the routines that cross the program's files.
#pragma once

#include <cstdint>
#include <string>

#include <vexa/list.h>

#include "internal/handles.h"
#include "updt_error.h"

// The progress letter of the phase in force.
enum UpdtPhase : char {
    UPDT_PHASE_ANALYSIS = 'A',
    UPDT_PHASE_FLASH = 'P',
    UPDT_PHASE_COPY = 'C',
    UPDT_PHASE_FINISHED = 'R',
    UPDT_PHASE_FINISHED_S = 'S',
};

// The run's global state, filled before the dispatch and never reset.
extern int gNetInstall;
extern int gSupportEmmcBoot;
extern int gGroupUpdate;
extern char gszVolumePath[32];
extern char gszLanguage[8];
extern char gszUpdaterPath[1024];
extern char gszPatchDir[256];
extern char gszDevMtdPartition[32];

// What main learned from the command line that the update run needs.
struct UpdtRunOptions {
    const char *szArgv0;   // the invocation path: the patch directory is its directory part
    int bootDevice;        // the unit boots from its boot device
    int smallUpdate;       // -r
    int decompress;        // -x
    int finalLetterS;      // -s
};

// Status files and shell commands.
inline constexpr const char *UPDT_PROGRESS_FILE = "/tmp/update.progress";
inline constexpr const char *UPDT_MESSAGE_FILE = "/tmp/update.message";
inline constexpr const char *UPDT_UPDATE_LOG = "/var/log/vexaupdate.log";

int UPDTExecute(const char *szCmd);
// The exit status of a shell command; a shell that cannot be started reads as 255.
int UPDTShellStatus(const std::string &command);
void UPDTWriteLog(const char *szText);
int UPDTWriteStatusFile(const char *szPath, const char *szText, int wait);
void UPDTSetProgress(UpdtPhase letter, int number);
void UPDTSetMessage(const char *szKey, const char *szText);
// The one message for the user, "extramsg" in the message file, replaced atomically: 1, or -1.
int UPDTWriteExtraMessage(const char *szText);
// The same, with a failed write logged with the library's error record.
void UPDTWriteExtraMessageOrLog(const char *szText);

// The modes that main dispatches to.
int UPDTRunUpdate(const UpdtRunOptions &options);
int UPDTDoSoftCheck(void);
int UPDTRunHookTable(int pre);
int UPDTDoDiskCheck(void);
int UPDTDoRecoverCheck(const char *szRoot);

// The installed system's version file, under its root.
inline constexpr const char *UPDT_SYS_VERSION_FILE = "/etc.defaults/VERSION";

// The version record of an installed system, read from its root.
struct UpdtSysVersion {
    int major;
    int minor;
    int version;      // major * 100 + minor % 100
    int build;
    int buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

// The version record of a patch; the sizes are the unpacked sizes in KB.
struct UpdtPatchVersion {
    char unique[129];
    char productversion[33];
    int major;
    int minor;
    int buildphase;
    int build;
    int version;
    long long extractsize;
    long long packageextractsize;
    long long indexdbextractsize;
    long long vexahdpackimgextractsize;
};

int UPDTGetSysVersion(const char *szRoot, UpdtSysVersion *pSys, int *pError);
int UPDTGetPatchVersion(const char *szDir, UpdtPatchVersion *pPatch, int *pError);
// A VERSION worth reading: a regular file, not empty, that its owner may read.
bool UPDTIsOwnerReadableFile(const char *szPath);
int UPDTCheckVersionCompatible(const UpdtSysVersion *pSys, const UpdtPatchVersion *pPatch, int netInstall,
                               int onDisk, int *pError);

// The on-disk system root and the unmount helper of the analysis.
inline constexpr const char *UPDT_TMP_ROOT = "/tmpRoot";
int UPDTMountRootPartition(const char *szDevice);
// The unit's system partition at UPDT_TMP_ROOT; -1, logged, when it cannot be mounted.
int UPDTMountDiskRoot(void);
int UPDTIsSysPartitionSufficient(long long extractSize);
int UPDTIsSysPartitionResizable(long long partition1Sectors);
int UPDTUmount(const char *szMountPoint);
// Whether the file system mounted at szMountPoint is szDevice's, so that mounting it there again can be
// skipped.
bool UPDTIsMountedAt(const char *szDevice, const char *szMountPoint);

// The boot-partition writer's check of a directory against its checksum list.
int VEXABootVerifyPatch(const char *szDir);

// The boot-partition writer: the images of the boot table's rows, in the partition mounted here.
inline constexpr const char *UPDT_BOOT_MOUNT = "/tmp/bootmnt";
struct UpdtPatchInfo;
int VEXABootInitPatch(UpdtPatchInfo *pInfo, int count);
int VEXABootBackupPatch(UpdtPatchInfo *pInfo, int count);
// 0, -1, or the positive code of a version record that cannot be read.
int VEXABootInstallPatch(UpdtPatchInfo *pInfo, int count, int small);

struct FisImageDesc;

// The state of one update run, held by the run from its directory step to its final record.
struct UpdtRunState {
    int code = 0;                                // the result; 0 until a step fails
    UpdtPhase letter = UPDT_PHASE_ANALYSIS;      // the letter of the final progress record
    int flashSkipped = 0;                        // 1 when the patch holds "noflashupdate"
    bool rollBack = false;                       // the step that failed asks for the roll-back path
    vexa::UniqueMalloc<FisImageDesc> pFis;       // the FIS directory read by the MTD step (malloc)
    int fisCount = 0;
    UpdtPatchVersion patch = {};                 // filled by the analysis
    vexa::UniqueFd savedDir;                     // the directory the common exit returns to
};

// The analysis of a small update (-r): the model identifier alone.
int UPDTAnalyzeSmallUpdate(void);
// Whether the two model identifiers name one model (case aside); logs them when they do not.
bool UPDTSameModel(const char *szSysUnique, const char *szPatchUnique);
int UPDTAnalyzePatch(int netInstall, UpdtPatchVersion *pPatch);

// The boot-loader script of the patch.
int VEXARedBootUpdCheckAndApply(void);

// The flash steps: each returns the code, and sets run.rollBack when it failed into the roll-back path.
int UPDTUpdateVexaBoot(UpdtRunState &run, int smallUpdate);
int UPDTUpdateEmmcBoot(UpdtRunState &run, int smallUpdate);
int UPDTUpdateMtdFlash(UpdtRunState &run);
// The eMMC boot partition mounted at "/tmp/bootmnt" unless it is already: 0 when it is there, -1
// (logged) when not.
int UPDTMountEmmcBootPartition(void);
// The eMMC table's old images put back from their backup, the partition mounted for it and
// unmounted after; nothing is copied when the partition cannot be mounted.
void UPDTRestoreEmmcBoot(void);

// Phase C: returns 0 (the final letter set to R or S) or the code, with the letter C.
int UPDTRunPhaseC(UpdtRunState &run, const UpdtRunOptions &options);
void UPDTRemoveStagedFiles(void);

// The roll-back path of a failed flash step or phase C, then the end step that removes "b@ckup"
// (kept when the roll-back of the flash stopped half way).
void UPDTRollBackPathAndEnd(UpdtRunState &run);

// The roll-back helpers of the flash writers.
int UPDTRollBack(FisImageDesc *pFis, int fisCount);
int VEXABootRestorePatch(UpdtPatchInfo *pInfo, int count);

// After a failed run on build 7135, the upgrade reason is taken out of the package services.
void UPDTResetUpgradeReason(void);

// The steps of phase C. The staging proper (the System Migration copy, the archive with its
// checksum line and the package data) returns 0, or the code of its failure.
int UPDTStageForNextBoot(UpdtRunState &run, const UpdtRunOptions &options);
void UPDTStagePackageData(void);

// A package that blocks the upgrade while it is enabled.
struct UpdtBlockingPackage {
    const char *id;       // the directory under /var/packages
    const char *name;     // the name the user knows
    const char *warning;  // a paragraph of its own for the message, or NULL
};
inline constexpr int UPDT_BLOCKING_PACKAGE_ROWS = 13;
extern const UpdtBlockingPackage gBlockingPackageTable[UPDT_BLOCKING_PACKAGE_ROWS];

// A package that the soft pre-check tells the user about; a row with a NULL id ends its table.
struct UpdtPackageName {
    const char *id;    // the directory under /var/packages
    const char *name;  // the name the user knows
};
inline constexpr int UPDT_INCOMPATIBLE_PACKAGE_ROWS = 10;
inline constexpr int UPDT_NEVER_SUPPORT_PACKAGE_ROWS = 2;
extern const UpdtPackageName gIncompatiblePackageTable[UPDT_INCOMPATIBLE_PACKAGE_ROWS + 1];
extern const UpdtPackageName gNeverSupportPackageTable[UPDT_NEVER_SUPPORT_PACKAGE_ROWS + 1];

int UPDTCompareVersion(const char *szFirst, const char *szSecond);

// The intermediate version that an installed system of this combined version must take first:
// "2.1", "4.3", "5.0" or "5.2-5565".
const char *UPDTIntermediateVersion(int version);
// Whether the package's marker "/var/packages/ID/enabled" is a regular file; when it is, szItem is
// appended to the list (a failed append is logged, and the package still counts as enabled).
bool UPDTCollectEnabledPackage(STR_LIST **ppList, const char *szId, const char *szItem);

// The volume test of the package data: passes when no read-write "/volume..." mount point is an
// internal volume, or when one has more free KB than twice packageExtractSize. Its lines name it
// szName. onNoRoom (may be NULL) hears of internal volumes that all lack room, with the KB needed.
bool UPDTPackageVolumeTest(const char *szName, long long packageExtractSize, void (*onNoRoom)(uint64_t needKB));

// The version hooks: actions run in a child process before (pre) or after (post) an update.
inline constexpr int UPDT_HOOK_TYPE_HARD = 2;  // a failure of this pre-hook stops the pre table
struct UpdtHookEntry {
    int32_t version;      // 0: every build; else while the installed build is at most this (unsigned)
    int (*action)(void);  // the child's exit status, 0 for success; NULL ends a table
    int32_t type;         // UPDT_HOOK_TYPE_HARD, or any other value for a soft hook
};
extern const UpdtHookEntry gPreHookTable[];
extern const UpdtHookEntry gPostHookTable[];
// Walks one table for the installed build: as the pre table (pre 1, the first failing hard entry
// ends the walk with its status) or as the post table (failures logged, the result 0).
int UPDTWalkHookTable(const UpdtHookEntry *pTable, int pre, int build);
int UPDTRunHook(const UpdtHookEntry *pEntry, int build);
int UPDTRunHookAction(const UpdtHookEntry *pEntry);
int UPDTNoopHookAction(void);
