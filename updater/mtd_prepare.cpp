// The MTD patch preparation: the patch-info table filled from the FIS directory and the patch, the
// boot-loader comparison with the flash, and the re-balancing of partitions that are too small.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/handles.h"
#include "internal/log.h"
#include "internal/shell.h"
#include "internal/tmp_file.h"
#include "mtd_flash.h"
#include "updater.h"

int gEraseBlockSize = 0;

namespace {

const char *const kBootLoaderImage = "RedBoot.msys";
const char *const kPaddedImage = "/tmp/imgbuff.tmp";

bool IsFisName(const FisImageDesc &entry, const char *szName) {
    return 0 == strncasecmp(entry.name, szName, sizeof(entry.name));
}

// Erase blocks that len bytes occupy.
uint64_t BlocksFor(uint64_t len) {
    const uint64_t block = static_cast<uint32_t>(gEraseBlockSize);
    return (len + block - 1) / block;
}

int32_t BalanceOf(uint32_t size, uint64_t blocks) {
    return static_cast<int32_t>(static_cast<int64_t>(size / static_cast<uint32_t>(gEraseBlockSize)) -
                                static_cast<int64_t>(blocks));
}

// The partition as the FIS directory has it: nothing of it is written.
void KeepPartition(UpdtPatchInfo &row, const FisImageDesc &entry) {
    row.start = entry.flash_base;
    row.size = entry.size;
    row.datalen = entry.data_length;
    row.balance = BalanceOf(entry.size, BlocksFor(entry.data_length));
    row.delta = 0;
    row.fneedupdate = 0;
}

// Pads the copy of the image with 0xFF to cbPad more bytes, as erased flash reads; false when the
// copy cannot be completed.
bool PadWithErasedBytes(long long cbPad) {
    vexa::UniqueFd fd(open(kPaddedImage, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        UPDT_LOG("fail to open %s", kPaddedImage);
        return false;
    }
    char erased[4096];
    std::memset(erased, 0xFF, sizeof(erased));
    while (cbPad > 0) {
        size_t cb = static_cast<size_t>(std::min<long long>(cbPad, static_cast<long long>(sizeof(erased))));
        ssize_t written = write(fd.get(), erased, cb);
        if (written <= 0) {
            int err = errno;
            UPDT_LOG("fail to write %s: (%d) %s", kPaddedImage, err, strerror(err));
            return false;
        }
        cbPad -= written;
    }
    if (0 != close(fd.release())) {
        int err = errno;
        UPDT_LOG("fail to write %s: (%d) %s", kPaddedImage, err, strerror(err));
        return false;
    }
    return true;
}

// The checksum of szPath into the two buffers, which start empty; false when the tool gave no
// words. A checksum we do not have is never taken for a match.
bool ChecksumOf(const char *szPath, char (&szCrc)[16], char (&szSize)[16]) {
    szCrc[0] = '\0';
    szSize[0] = '\0';
    if (0 != UPDTGetCksum(szPath, szCrc, szSize)) return false;
    if ('\0' != szCrc[0] && '\0' != szSize[0]) return true;
    syslog(LOG_ERR, "%s(%d): no checksum of %s", "UPDTInitPatchInfo", __LINE__, szPath);
    return false;
}

// Whether the boot-loader image, padded with 0xFF to the partition's size, equals the partition.
// Every failure to find out counts as a change: a new boot loader written once too often costs a
// minute, one silently left out is not installed at all.
bool BootLoaderUnchanged(const UpdtPatchInfo &row) {
    char szFlashCrc[16];
    char szFlashSize[16];
    char szDevice[32];
    std::snprintf(szDevice, sizeof(szDevice), "%s%d", "/dev/mtd", 0);
    if (!ChecksumOf(szDevice, szFlashCrc, szFlashSize)) return false;

    // cp would follow a link planted at the copy's name in /tmp and write the image wherever it
    // points: it copies into a file of our own, made here first.
    if (!vexa::CreateFreshTmpFile(kPaddedImage)) {
        UPDT_LOG("fail to open %s", kPaddedImage);
        return false;
    }
    vexa::ScopeGuard removeCopy([] { unlink(kPaddedImage); });
    const std::string command = std::string("/bin/cp ") + vexa::ShellQuote(row.file) + " " + kPaddedImage;
    if (!UPDTCommandFits(command)) return false;
    int status = std::system(command.c_str());
    if (-1 == status || !WIFEXITED(status) || 0 != WEXITSTATUS(status)) {
        UPDT_LOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", row.file, WEXITSTATUS(status));
        return false;
    }
    if (!PadWithErasedBytes(std::strtoll(szFlashSize, nullptr, 10) - static_cast<long long>(row.datalen))) {
        return false;
    }

    char szImageCrc[16];
    char szImageSize[16];
    if (!ChecksumOf(kPaddedImage, szImageCrc, szImageSize)) return false;
    return 0 == std::strcmp(szFlashCrc, szImageCrc);
}

}  // namespace

bool UPDTCommandFits(const std::string &command) {
    if (command.size() < UPDT_COMMAND_BUFFER) return true;
    VEXA_LOG_AT(LOG_ERR, "command longer than %zu bytes refused: [%s]", UPDT_COMMAND_BUFFER - 1, command.c_str());
    return false;
}

int UPDTRunCommand(const std::string &command) {
    if (!UPDTCommandFits(command)) return -1;
    return UPDTExecute(command.c_str()) < 0 ? -1 : 0;
}

int UPDTGetCksum(const char *szPath, char *szCrc, char *szSize) {
    const std::string command = std::string("/usr/bin/cksum") + " " + vexa::ShellQuote(nullptr == szPath ? "" : szPath);
    FILE *pipe = UPDTCommandFits(command) ? popen(command.c_str(), "re") : nullptr;
    if (nullptr == pipe) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    // A missing word leaves its buffer as it was; only a failing read is worth a line.
    if (EOF == std::fscanf(pipe, "%15s", szCrc) && 0 != std::ferror(pipe)) {
        UPDT_LOG("Fail to get checksum, err=%s", strerror(errno));
    }
    if (EOF == std::fscanf(pipe, "%15s", szSize) && 0 != std::ferror(pipe)) {
        UPDT_LOG("Fail to get file size, err=%s", strerror(errno));
    }
    pclose(pipe);
    return 0;
}

int UPDTInitPatchInfo(FisImageDesc *pEntries, int count) {
    if (nullptr == pEntries || count <= 0) {
        VEXA_LOG_AT(LOG_ERR, "parameter error ");
        return -1;
    }

    const char *szFisDevice = SzUPDTGetDeviceByName("FIS Directory");
    struct mtd_info_user info;
    if (nullptr == szFisDevice || -1 == VEXAMTDGetDeviceInfo(szFisDevice, &info, sizeof(info))) {
        VEXA_LOG_AT(LOG_ERR, "fail to get device info");
        return -1;
    }
    // The whole flash is taken to share the FIS Directory device's erase size.
    gEraseBlockSize = static_cast<int>(info.erasesize);
    if (gEraseBlockSize <= 0) {
        VEXA_LOG_AT(LOG_ERR, "gEraseBlockSize == 0");
        return -1;
    }

    uint32_t ulAddrMtd0 = 0;
    uint32_t ulAddrMtd7 = 0;
    uint32_t ulSizeMtd7 = 0;
    for (int i = 0; i < count; ++i) {
        if (IsFisName(pEntries[i], "FIS Directory")) {
            ulAddrMtd7 = pEntries[i].flash_base;
            ulSizeMtd7 = pEntries[i].size;
        } else if (IsFisName(pEntries[i], "RedBoot")) {
            ulAddrMtd0 = pEntries[i].flash_base;
        }
    }
    if (0 == ulSizeMtd7 || ulAddrMtd7 <= ulAddrMtd0) {
        VEXA_LOG_AT(LOG_ERR, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(ulAddrMtd7),
                    static_cast<unsigned long>(ulAddrMtd0), static_cast<unsigned long>(ulSizeMtd7));
        VEXA_LOG_AT(LOG_ERR, "flashsize == 0");
        return -1;
    }
    const uint32_t flashSize = ulAddrMtd7 + ulSizeMtd7 - ulAddrMtd0;
    if (0 == flashSize) {
        VEXA_LOG_AT(LOG_ERR, "flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, static_cast<unsigned>(gEraseBlockSize));

    uint64_t totalBlocks = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        UpdtPatchInfo &row = gPatchInfo[i];
        int idx = GetIdxByName(row.part, pEntries, count);
        if (idx < 0) {
            VEXA_LOG_AT(LOG_ERR, "get idx of partition %d [%s] fail", i, row.part);
            return -1;
        }
        const FisImageDesc &entry = pEntries[idx];

        uint64_t rowBlocks = 0;
        struct stat image;
        if (0 != stat(row.file, &image)) {
            VEXA_LOG_AT(LOG_ERR, "file [%s] not included in the patch package ", row.file);
            KeepPartition(row, entry);
        } else {
            row.datalen = static_cast<uint32_t>(image.st_size);
            if (0 == std::strcmp(row.file, kBootLoaderImage) && BootLoaderUnchanged(row)) {
                syslog(LOG_ERR, "Skipping %s due to the checksum matches", row.file);
                KeepPartition(row, entry);
            } else {
                rowBlocks = BlocksFor(static_cast<uint64_t>(image.st_size));
                row.start = entry.flash_base;
                row.size = entry.size;
                row.balance = BalanceOf(entry.size, rowBlocks);
                row.delta = 0;
                row.fneedupdate = 1;
            }
        }
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
               "fneedupdate[%d]",
               row.part, row.file, row.start, static_cast<int>(row.size), static_cast<unsigned long>(row.datalen),
               static_cast<int>(rowBlocks), row.balance, row.fneedupdate);
        totalBlocks += rowBlocks;
    }

    if (totalBlocks > flashSize / static_cast<uint32_t>(gEraseBlockSize)) {
        VEXA_LOG_AT(LOG_ERR, "the binary size exceeds flash size limit(total = %d)", static_cast<int>(totalBlocks));
        return -1;
    }
    return 0;
}

int ErrUPDTAdjustPartitionSize(UpdtPatchInfo *pTable, int count) {
    // Pass 1: one erase block at a time from the row with most to spare. The boot loader and the
    // reserved partitions never give.
    for (int i = 0; i < count; ++i) {
        while (pTable[i].balance < 0) {
            int donor = -1;
            for (int j = 0; j < count; ++j) {
                if (j == i || UPDTIsReservedPartition(pTable[j].part)) continue;
                if (nullptr != pTable[j].file && 0 == strcasecmp(pTable[j].file, kBootLoaderImage)) continue;
                if (donor < 0 || pTable[j].balance > pTable[donor].balance) donor = j;
            }
            if (donor < 0 || pTable[donor].balance <= 0) {
                VEXA_LOG_AT(LOG_ERR, "negative balance");
                return -1;
            }
            --pTable[donor].balance;
            --pTable[donor].delta;
            ++pTable[i].balance;
            ++pTable[i].delta;
        }
    }

    // Pass 2: every partition moves by the blocks gained or given before it and changes by its
    // own; the reserved ones stay where they are.
    const uint32_t block = static_cast<uint32_t>(gEraseBlockSize);
    int64_t shift = 0;
    for (int i = 0; i < UPDT_PATCH_INFO_ROWS && nullptr != pTable[i].part; ++i) {
        UpdtPatchInfo &row = pTable[i];
        if (UPDTIsReservedPartition(row.part)) continue;
        if (0 == shift && 0 == row.delta) continue;
        row.start += static_cast<uint32_t>(shift * block);
        row.size += static_cast<uint32_t>(static_cast<int64_t>(row.delta) * block);
        row.fneedupdate = 1;
        shift += row.delta;
    }
    return 0;
}
