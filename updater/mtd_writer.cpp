// The MTD flash writing: the dumps of the old partitions, erase, write and verify of each new image
// with its FIS entry, the flash progress, and the roll-back from the dumps.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "internal/handles.h"
#include "internal/log.h"
#include "internal/shell.h"
#include "mtd_flash.h"
#include "updater.h"

uint64_t gFlashProgressDone = 0;
uint64_t gFlashProgressTotal = 0;
uint64_t gFlashProgressBase = 0;

namespace {

constexpr int kAttempts = 3;
constexpr uint32_t kEraseRange = 0x80000;
constexpr size_t kWriteChunk = 0x4000;
constexpr size_t kVerifyChunk = 0x2000;

// The progress of the writes, from 60 to 100. The total is 0 only when every image to write is
// empty; the copy refuses those anyway, but the progress must not divide by zero on the way.
void WriteFlashProgress() {
    const uint64_t total = 0 == gFlashProgressTotal ? 1 : gFlashProgressTotal;
    const uint64_t value = 60 + (40 * gFlashProgressDone) / total;
    UPDTSetProgress(UPDT_PHASE_FLASH, value > 100 ? 100 : static_cast<int>(value));
}

// The source and the device of a copy or a comparison, opened, and the buffers of one chunk.
struct ChunkedTransfer {
    vexa::UniqueFd src;
    vexa::UniqueFd dst;
    vexa::UniqueMalloc<char> first;
    vexa::UniqueMalloc<char> second;
};

// The steps of a routine live in helpers of their own, but their lines name the routine, as the
// unit's log readers know them: the same prefixes as log.h's, with the routine's name given.
#define LOG_FLF_AS(fn, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, __FILE_NAME__, __LINE__, (fn)__VA_OPT__(, ) __VA_ARGS__)
#define LOG_FUNC_AS(fn, fmt, ...) syslog(LOG_ERR, "%s: " fmt, (fn)__VA_OPT__(, ) __VA_ARGS__)
#define LOG_AT_AS(fn, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, (fn), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

const char *const kDoPatch = "UPDTDoPatch";

bool OpenTransfer(const char *fn, ChunkedTransfer &t, const char *szSrc, const char *szDst, int dstMode,
                  size_t chunk, int buffers) {
    t.src.reset(open(szSrc, O_RDONLY | O_CLOEXEC));
    if (!t.src) {
        int err = errno;
        LOG_FLF_AS(fn, "open [%s] error: (%d) %s.", szSrc, err, strerror(err));
        return false;
    }
    t.dst.reset(open(szDst, dstMode | O_CLOEXEC));
    if (!t.dst) {
        int err = errno;
        LOG_FLF_AS(fn, "open [%s] error: (%d) %s.", szDst, err, strerror(err));
        return false;
    }
    t.first.reset(static_cast<char *>(std::malloc(chunk)));
    if (buffers > 1 && t.first) t.second.reset(static_cast<char *>(std::malloc(chunk)));
    if (!t.first || (buffers > 1 && !t.second)) {
        int err = errno;
        LOG_FLF_AS(fn, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(chunk), err, strerror(err));
        return false;
    }
    return true;
}

// Up to cb bytes; a device may hand over less than asked in one read.
ssize_t ReadFully(int fd, char *buffer, size_t cb) {
    size_t done = 0;
    while (done < cb) {
        ssize_t got = read(fd, buffer + done, cb - done);
        if (got < 0) return -1;
        if (0 == got) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// An image that is not the length it had when it was measured is not the image that was planned:
// its FIS entry would describe other bytes than the flash holds.
bool LengthAsPlanned(const char *fn, const char *szSrc, long long total, int64_t length) {
    if (total == length) return true;
    int err = errno;
    LOG_FLF_AS(fn, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szSrc, total,
               static_cast<long long>(length), err, strerror(err));
    return false;
}

// Copies or compares szSrc against szDst chunk by chunk, advancing the flash progress.
int Transfer(const char *fn, bool compare, const char *szSrc, const char *szDst, int64_t length, size_t chunk) {
    if (nullptr == szSrc || nullptr == szDst || 0 == length || 0 == chunk) return -1;
    ChunkedTransfer t;
    if (!OpenTransfer(fn, t, szSrc, szDst, compare ? O_RDONLY : O_WRONLY, chunk, compare ? 2 : 1)) return -1;

    long long total = 0;
    for (;;) {
        errno = 0;
        ssize_t got = read(t.src.get(), t.first.get(), chunk);
        if (got < 0 || 0 != errno) {
            int err = errno;
            LOG_FLF_AS(fn, "read file [%s] error: (%d) %s.", szSrc, err, strerror(err));
            return -1;
        }
        if (0 == got) break;
        const size_t cb = static_cast<size_t>(got);
        if (compare) {
            if (ReadFully(t.dst.get(), t.second.get(), cb) != got) {
                int err = errno;
                LOG_FLF_AS(fn, "read file [%s] error: (%d) %s.", szDst, err, strerror(err));
                return -1;
            }
            if (0 != std::memcmp(t.first.get(), t.second.get(), cb)) {
                LOG_FLF_AS(fn, "compare file [%s] vs [%s] error at offset 0x%lld", szSrc, szDst, total);
                return -1;
            }
        } else if (write(t.dst.get(), t.first.get(), cb) != got) {
            int err = errno;
            LOG_FLF_AS(fn, "write file [%s] error: (%d) %s.", szDst, err, strerror(err));
            return -1;
        }
        total += got;
        gFlashProgressDone += cb;
        WriteFlashProgress();
    }
    return LengthAsPlanned(fn, szSrc, total, length) ? 0 : -1;
}

// dd between a dump of the patch directory's "b@ckup" and a device.
int RunDd(const char *fn, int line, const std::string &from, const std::string &to, const char *szBlockSize) {
    const std::string command = UPDTDdCommand(from, to, szBlockSize);
    syslog(LOG_ERR, "%s(%d): command=[%s]", fn, line, command.c_str());
    return UPDTRunCommand(command);
}

// A FIS entry's name as the driver takes it: at most 15 characters, the rest zero.
void SetFisEntryName(MtdFisEntry &entry, const char *szName, size_t cbName) {
    std::memset(entry.name, 0, sizeof(entry.name));
    std::memcpy(entry.name, szName, strnlen(szName, std::min(cbName, sizeof(entry.name) - 1)));
}

enum class Attempt { Done, Retry, GiveUp, Fail };

// What the copies and verifications of the earlier rows to write count: twice their lengths.
uint64_t WrittenBefore(int row) {
    uint64_t sum = 0;
    for (int i = 0; i < row; ++i) {
        if (1 == gPatchInfo[i].fneedupdate) sum += 2ull * gPatchInfo[i].datalen;
    }
    return sum;
}

// Erases the whole device: ranges of 512 KiB, then erase blocks. A range that fails is only
// logged; the verification finds what it left.
Attempt EraseForWrite(const char *szDevice, ssize_t attempt) {
    LOG_FLF_AS(kDoPatch, "Try to Erase MTD Partition(%s), [%zd/%d]...", szDevice, attempt, kAttempts);
    struct mtd_info_user info;
    if (0 != VEXAMTDGetDeviceInfo(szDevice, &info, sizeof(info))) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
        return Attempt::GiveUp;
    }
    // An erase size of 0 would divide by zero and never end the erase; it does not change between
    // attempts any more than one above 512 KiB does.
    if (info.erasesize > kEraseRange || 0 == info.erasesize) {
        LOG_FLF_AS(kDoPatch, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return Attempt::GiveUp;
    }
    const uint32_t rest = info.size % kEraseRange;
    if (0 != rest % info.erasesize) {
        LOG_FUNC_AS(kDoPatch, "VEXAMTDErasePartition() fail, Erase MTD rest of size fail !!");
        return Attempt::Retry;
    }
    const uint32_t whole = info.size / kEraseRange;
    uint32_t offset = 0;
    auto eraseRange = [&](uint32_t length) {
        if (0 != VEXAMTDErasePartitionRange(szDevice, offset, length)) {
            LOG_FUNC_AS(kDoPatch, "VEXAMTDErasePartitionRange() %d - %d fail", static_cast<int>(offset),
                        static_cast<int>(offset + length));
        }
        offset += length;
        gFlashProgressDone += 5ull * length;
        WriteFlashProgress();
    };
    for (uint32_t i = 0; i < whole; ++i) eraseRange(kEraseRange);
    for (uint32_t left = rest; left > 0; left -= info.erasesize) eraseRange(info.erasesize);
    gFlashProgressBase += 5ull * info.size;
    return Attempt::Done;
}

Attempt WriteRowOnce(int i, const char *szDevice, ssize_t attempt, MtdFisEntry &entry) {
    const UpdtPatchInfo &row = gPatchInfo[i];
    gFlashProgressDone = gFlashProgressBase + WrittenBefore(i);
    WriteFlashProgress();

    if (0 != VEXAMTDUnlock(szDevice)) {
        LOG_FUNC_AS(kDoPatch, "unlock [%s] fail", szDevice);
        return Attempt::Retry;
    }
    Attempt erased = EraseForWrite(szDevice, attempt);
    if (Attempt::Done != erased) return erased;

    const std::string image = std::string(gszPatchDir) + "/" + row.file;
    LOG_FLF_AS(kDoPatch, "Try to Write MTD Partition(%s), [%zd/%d]...", szDevice, attempt, kAttempts);
    if (0 != UPDTCopyFile(image.c_str(), szDevice, row.datalen, kWriteChunk)) return Attempt::Retry;
    LOG_FLF_AS(kDoPatch, "Try to Verify MTD Partition(%s), [%zd/%d]...", szDevice, attempt, kAttempts);
    if (0 != UPDTVerifyFile(image.c_str(), szDevice, row.datalen, kVerifyChunk)) return Attempt::Retry;

    // Only an image that verified gets its entry: until then the boot loader keeps the old one.
    SetFisEntryName(entry, row.part, std::strlen(row.part));
    entry.flash_base = row.start;
    entry.size = row.size;
    entry.data_length = row.datalen;
    if (0 != VEXAMTDModifyFISEntry(gszDevMtdPartition, &entry)) {
        LOG_FUNC_AS(kDoPatch, "VEXAMTDModifyFISEntry() fail");
        return Attempt::Fail;
    }
    LOG_FUNC_AS(kDoPatch, "Finish updating [%s]", row.part);
    return Attempt::Done;
}

// A plan that moves or resizes a partition whose image the patch lacks would erase it with nothing
// to write back. Such a plan is refused before the flash is touched, and the table is left as it
// was before the re-balancing.
bool RebalancingKeepsEveryImage(const UpdtPatchInfo (&before)[UPDT_PATCH_INFO_ROWS]) {
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const UpdtPatchInfo &row = gPatchInfo[i];
        if (1 != row.fneedupdate || 1 == before[i].fneedupdate || 0 == access(row.file, F_OK)) continue;
        LOG_AT_AS(kDoPatch, "partition %d [%s] would move or change size, but [%s] is not in the patch", i, row.part,
                  row.file);
        std::copy(std::begin(before), std::end(before), gPatchInfo);
        return false;
    }
    return true;
}

}  // namespace

std::string UPDTMtdDumpPath(const std::string &name) {
    return std::string(gszPatchDir) + "/" + UPDT_MTD_BACKUP_DIR + "/mtd_" + name;
}

std::string UPDTDdCommand(const std::string &from, const std::string &to, const char *szBlockSize) {
    return "/bin/dd if=" + vexa::ShellDoubleQuote(from) + " of=" + vexa::ShellDoubleQuote(to) + " bs=" + szBlockSize;
}

int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t length, size_t chunk) {
    return Transfer(__func__, false, szSrc, szDst, length, chunk);
}

int UPDTVerifyFile(const char *szSrc, const char *szDst, int64_t length, size_t chunk) {
    return Transfer(__func__, true, szSrc, szDst, length, chunk);
}

int UPDTBackupOldPartition(FisImageDesc *pEntries, int count) {
    if (nullptr == pEntries || count <= 0) {
        VEXA_LOG_AT(LOG_ERR, "parameter error ");
        return -1;
    }
    const std::string backup = vexa::ShellQuote(std::string(gszPatchDir) + "/" + UPDT_MTD_BACKUP_DIR);
    const std::string command = "/bin/rm -rf " + backup + "; /bin/mkdir -p " + backup;
    syslog(LOG_ERR, "szCmd=[%s]", command.c_str());
    if (0 != UPDTRunCommand(command)) return -1;

    for (int i = 0; i < count; ++i) {
        const std::string name = UPDTFisName(pEntries[i]);
        const char *szDevice = SzUPDTGetDeviceByName(name.c_str());
        if (nullptr == szDevice) {
            VEXA_LOG_AT(LOG_ERR, "fail to get device path");
            return -1;
        }
        if (0 != RunDd(__func__, __LINE__, szDevice, UPDTMtdDumpPath(name), "16384")) return -1;
        UPDTSetProgress(UPDT_PHASE_FLASH, 30 + 5 * i);
    }
    return 0;
}

int UPDTDoPatch(FisImageDesc *pEntries, int count) {
    if (nullptr == pEntries || count <= 0) {
        VEXA_LOG_AT(LOG_ERR, "parameter error ");
        return -1;
    }
    MtdFisEntry entry;
    std::memset(&entry, 0, sizeof(entry));

    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (gPatchInfo[i].balance >= 0) continue;
        VEXA_LOG_AT(LOG_ERR, "NEED RESIZE THE PARTITION");
        UpdtPatchInfo before[UPDT_PATCH_INFO_ROWS];
        std::copy(std::begin(gPatchInfo), std::end(gPatchInfo), before);
        if (-1 == ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) || !RebalancingKeepsEveryImage(before)) {
            VEXA_LOG_AT(LOG_ERR, "fail to resize");
            return -1;
        }
        break;
    }

    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (1 == gPatchInfo[i].fneedupdate) gFlashProgressTotal += gPatchInfo[i].datalen;
    }
    gFlashProgressTotal = static_cast<uint64_t>(static_cast<double>(gFlashProgressTotal) * 7.7);

    for (int i = 0; i < gPatchInfoCount; ++i) {
        const UpdtPatchInfo &row = gPatchInfo[i];
        if (0 == row.fneedupdate) {
            VEXA_LOG_FUNC(LOG_ERR, "skip updating [%s]", row.part);
            continue;
        }
        const char *szDevice = SzUPDTGetDeviceByName(row.part);
        if (nullptr == szDevice) {
            VEXA_LOG_AT(LOG_ERR, "fail to get device path");
            return -1;
        }
        if (0 != VEXAMTDModifyPartitionSize(szDevice, row.start, row.size)) {
            VEXA_LOG_FUNC(LOG_ERR, "VEXAMTDModifyPartitionSize() fail");
            return -1;
        }
        Attempt result = Attempt::Retry;
        ssize_t attempt = 0;
        for (; attempt < kAttempts; ++attempt) {
            result = WriteRowOnce(i, szDevice, attempt, entry);
            if (Attempt::Retry != result) break;
        }
        if (Attempt::Fail == result) return -1;
        if (Attempt::Done != result) {
            VEXA_LOG_FLF(LOG_ERR, "Try to Update [%s] %zd counts failed ...", szDevice,
                         Attempt::GiveUp == result ? attempt : static_cast<ssize_t>(kAttempts));
            return -1;
        }
    }
    return 0;
}

int UPDTRollBack(FisImageDesc *pEntries, int count) {
    if (nullptr == pEntries || count <= 0) {
        VEXA_LOG_AT(LOG_ERR, "parameter error ");
        return -1;
    }
    // Every marked row is restored, also those the write never came to: which ones it reached is
    // not known here, and a restore of an untouched partition only rewrites its own bytes.
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const UpdtPatchInfo &row = gPatchInfo[i];
        if (0 == row.fneedupdate) {
            VEXA_LOG_FUNC(LOG_ERR, "skip recoverying [%s]", row.part);
            continue;
        }
        int idx = GetIdxByName(row.part, pEntries, count);
        if (idx < 0) {
            VEXA_LOG_AT(LOG_ERR, "get idx of partition %d [%s] fail", i, row.part);
            return -1;
        }
        const FisImageDesc &old = pEntries[idx];
        const char *szDevice = SzUPDTGetDeviceByName(row.part);
        if (nullptr == szDevice) {
            VEXA_LOG_AT(LOG_ERR, "fail to get device path");
            return -1;
        }
        if (0 != VEXAMTDModifyPartitionSize(szDevice, old.flash_base, old.size)) {
            VEXA_LOG_FUNC(LOG_ERR, "VEXAMTDModifyPartitionSize() fail");
            return -1;
        }
        if (0 != VEXAMTDUnlock(szDevice)) {
            VEXA_LOG_FUNC(LOG_ERR, "unlock [%s] fail", szDevice);
            return -1;
        }
        VEXA_LOG_FLF(LOG_ERR, "VEXAMTDErasePartition(%s)...", szDevice);
        if (0 != VEXAMTDErasePartition(szDevice)) {
            VEXA_LOG_FUNC(LOG_ERR, "VEXAMTDErasePartition() fail");
            return -1;
        }
        const std::string name = UPDTFisName(old);
        if (0 != RunDd(__func__, __LINE__, UPDTMtdDumpPath(name), szDevice, "131072")) return -1;

        MtdFisEntry entry;
        std::memset(&entry, 0, sizeof(entry));
        SetFisEntryName(entry, old.name, sizeof(old.name));
        entry.flash_base = old.flash_base;
        entry.size = old.size;
        entry.data_length = old.data_length;
        if (0 != VEXAMTDModifyFISEntry(gszDevMtdPartition, &entry)) {
            VEXA_LOG_FUNC(LOG_ERR, "VEXAMTDModifyFISEntry() fail");
            return -1;
        }
    }
    return 0;
}
