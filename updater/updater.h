// The run's shared state and the routines that cross the program's files.
#pragma once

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
void UPDTWriteLog(const char *szText);
int UPDTWriteStatusFile(const char *szPath, const char *szText, int wait);
void UPDTSetProgress(UpdtPhase letter, int number);
void UPDTSetMessage(const char *szKey, const char *szText);

// The modes that main dispatches to.
int UPDTRunUpdate(const UpdtRunOptions &options);
int UPDTDoSoftCheck(void);
int UPDTRunHookTable(int pre);
int UPDTDoDiskCheck(void);
int UPDTDoRecoverCheck(const char *szRoot);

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
int UPDTCheckVersionCompatible(const UpdtSysVersion *pSys, const UpdtPatchVersion *pPatch, int netInstall,
                               int onDisk, int *pError);

// The on-disk system root and the unmount helper of the analysis.
inline constexpr const char *UPDT_TMP_ROOT = "/tmpRoot";
int UPDTMountRootPartition(const char *szDevice);
int UPDTUmount(const char *szMountPoint);

// The boot-partition writer's check of a directory against its checksum list.
int VEXABootVerifyPatch(const char *szDir);
