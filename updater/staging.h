// The steps of phase C, shared by its files and their tests.
#pragma once

#include <cstddef>
#include <string>

#include "updater.h"

// The System Migration copy: the patch's small files and their checksum lines in "/.vexa/patch"
// of the system partition. true on success; failures are logged.
bool UPDTBackupImageForMigration(void);

// "hda1.tgz" of the patch staged on the volume: decompressed into "VexaUpgrade.tar" (with
// decompress, or when the volume has room) or moved as "VexaUpgrade.tar.gz". 0 with the staged
// archive's path in szArchive, or -1.
int UPDTStageSystemArchive(int decompress, const UpdtPatchVersion *pPatch, char *szArchive, size_t cbArchive);
// The one-line "checksum.vexa" beside the staged archive: 0, or -1.
int UPDTWriteArchiveChecksum(const char *szArchive);

// The progress value of the decompression for cbDone bytes written of extractSizeKB: 0 to 70 while
// the output stays within the size, more beyond it, 0 without a size.
int UPDTDecompressProgress(long long cbDone, long long extractSizeKB);

// "/bin/mv -f FROMDIR/FROM TODIR/TO", each path quoted for the shell when it needs it.
std::string UPDTMoveCommand(const char *szFromDir, const char *szFrom, const char *szToDir, const char *szTo);
