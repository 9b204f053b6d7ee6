// The MTD flash writers: the patch preparation and re-balancing, the dumps, the writing and the roll-back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vexa/mtd.h>

#include "patch_info.h"

// The erase block size of the "FIS Directory" device, learnt by UPDTInitPatchInfo for the whole run.
extern int gEraseBlockSize;

// The flash progress, in weighted bytes: erasing counts 5 per byte, writing and verifying 1 each.
extern uint64_t gFlashProgressDone;
extern uint64_t gFlashProgressTotal;
extern uint64_t gFlashProgressBase;

// The first two words of cksum's output for szPath into 16-byte buffers: 0, or -1 without a pipe.
int UPDTGetCksum(const char *szPath, char *szCrc, char *szSize);
// Fills the first gPatchInfoCount rows of gPatchInfo from the FIS directory and the patch: 0 or -1.
int UPDTInitPatchInfo(FisImageDesc *pEntries, int count);
// Gives every row with a negative balance erase blocks from the rows with most to spare: 0 or -1.
int ErrUPDTAdjustPartitionSize(UpdtPatchInfo *pTable, int count);

// The image szSrc onto the device szDst, and the comparison of the two, chunk by chunk: 0 or -1.
int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t length, size_t chunk);
int UPDTVerifyFile(const char *szSrc, const char *szDst, int64_t length, size_t chunk);
// Every partition of the FIS directory dumped into "b@ckup" of the patch directory: 0 or -1.
int UPDTBackupOldPartition(FisImageDesc *pEntries, int count);
// Every marked row of gPatchInfo written, verified and given its FIS entry: 0 or -1.
int UPDTDoPatch(FisImageDesc *pEntries, int count);
// (UPDTRollBack, which puts the dumps and the old FIS entries back, is declared in updater.h.)

// The unit's shell commands have always been built in 256-byte buffers. A command that does not
// fit is refused (and logged) rather than run cut short: a cut "rm -rf DIR/b@ckup" is "rm -rf DIR".
inline constexpr size_t UPDT_COMMAND_BUFFER = 256;
bool UPDTCommandFits(const std::string &command);
// The command through UPDTExecute when it fits: 0, or -1 (refused, or failed and logged).
int UPDTRunCommand(const std::string &command);
// "/bin/dd if=\"FROM\" of=\"TO\" bs=BLOCKSIZE", both paths escaped inside their double quotes.
std::string UPDTDdCommand(const std::string &from, const std::string &to, const char *szBlockSize);

// A FIS name is 16 bytes and need not end in a NUL.
inline std::string UPDTFisName(const FisImageDesc &entry) {
    size_t length = 0;
    while (length < sizeof(entry.name) && '\0' != entry.name[length]) ++length;
    return std::string(entry.name, length);
}

// The dumps of the old partitions, in the patch directory.
inline constexpr const char *UPDT_MTD_BACKUP_DIR = "b@ckup";
// The dump of the old partition called name: "<patch directory>/b@ckup/mtd_<name>".
std::string UPDTMtdDumpPath(const std::string &name);
