// The MSys flash layout: the driver's partition sizes read into FIS-like entries, the patch-info
// table filled from them, the images written with dd, the flash re-partitioned when an image does
// not fit, and the old contents and partitioning put back after a failure.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/handles.h"
#include "internal/log.h"
#include "msys.h"
#include "mtd_flash.h"
#include "updater.h"

namespace {

// The driver takes its three requests on the first partition's device.
constexpr const char *kDriverDevice = "/dev/mtd0";
// dd moves whole blocks of the flash.
constexpr const char *kDdBlockSize = "16384";

// "%s(%d): " with the name of the routine that asked, for the checks the routines share.
#define MSYS_LOG_AT(fn, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, (fn), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The blocks that bytes occupy, rounded up: one byte past a block takes another.
int32_t BlocksOf(uint64_t bytes) {
    const uint64_t block = UPDT_MSYS_BLOCK_SIZE;
    return static_cast<int32_t>((bytes + block - 1) / block);
}

// The routines reach table rows 0 to 7 and entries 0 to 7 by position, whatever the counts say: a
// shorter table or array would be read past its end, a longer one would leave partitions behind.
bool IsWholeLayout(const char *fn, int entries) {
    bool named = UPDT_MSYS_PARTITIONS == gPatchInfoCount;
    for (int k = 0; named && k < UPDT_MSYS_PARTITIONS; ++k) {
        named = nullptr != gPatchInfo[k].part && nullptr != gPatchInfo[k].file;
    }
    if (named && UPDT_MSYS_PARTITIONS == entries) return true;
    MSYS_LOG_AT(fn, "the flash has %d partitions: a table of %d rows and %d entries refused", UPDT_MSYS_PARTITIONS,
                gPatchInfoCount, entries);
    return false;
}

std::string DeviceOf(int k) { return "/dev/mtd" + std::to_string(k); }

std::string ImageOf(const UpdtPatchInfo &row) { return std::string(gszPatchDir) + "/" + row.file; }

std::string DumpOf(const FisImageDesc &entry) { return UPDTMtdDumpPath(UPDTFisName(entry)); }

// A file to write a partition from, with its size; -1 when there is none.
off_t SizeOf(const std::string &path) {
    struct stat st;
    return 0 == stat(path.c_str(), &st) ? st.st_size : -1;
}

// What partition k is written from: the patch's image where the patch has it, else the dump of the
// old partition. False when neither exists.
struct Source {
    std::string path;
    off_t size = -1;
    bool dump = false;
};
bool SourceOf(int k, const FisImageDesc *pEntries, Source &source) {
    source = {ImageOf(gPatchInfo[k]), -1, false};
    source.size = SizeOf(source.path);
    if (source.size < 0) source = {DumpOf(pEntries[k]), SizeOf(DumpOf(pEntries[k])), true};
    return source.size >= 0;
}

// The driver's device, opened for its requests; errno is the open's when it is not open.
vexa::UniqueFd OpenDriver() { return vexa::UniqueFd(open(kDriverDevice, O_RDWR | O_CLOEXEC, 0777)); }

}  // namespace

int UPDTMSysGetPartitionInfo(FisImageDesc *pEntries) {
    if (nullptr == pEntries) {
        VEXA_LOG_AT(LOG_ERR, "parameter error");
        return -1;
    }
    if (!IsWholeLayout(__func__, UPDT_MSYS_PARTITIONS)) return -1;
    vexa::UniqueFd fd = OpenDriver();
    if (!fd) {
        int err = errno;
        VEXA_LOG_AT(LOG_ERR, "fail to open /dev/mtd0, errno = %d", err);
        return -1;
    }
    // Eight records of the partition's size and its data length, in bytes.
    uint32_t records[2 * UPDT_MSYS_PARTITIONS] = {};
    static_assert(64 == sizeof(records), "the driver fills 64 bytes");
    if (-1 == ioctl(fd.get(), VEXA_MTD_REQ_MSYS_INFO, records)) {
        int err = errno;
        VEXA_LOG_AT(LOG_ERR, "fail to get partition information, errno = %d", err);
        return -1;
    }
    uint32_t base = 0;
    for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) {
        FisImageDesc &entry = pEntries[k];
        std::memset(&entry, 0, sizeof(entry));
        const char *szPart = gPatchInfo[k].part;
        std::memcpy(entry.name, szPart, strnlen(szPart, sizeof(entry.name)));
        entry.flash_base = base;
        entry.size = records[2 * k];
        entry.data_length = records[2 * k + 1];
        base += entry.size;
    }
    return UPDT_MSYS_PARTITIONS;
}

int UPDTMSysInitPatchInfo(FisImageDesc *pEntries, int count) {
    if (nullptr == pEntries || count <= 0) {
        VEXA_LOG_AT(LOG_ERR, "parameter error ");
        return -1;
    }
    if (!IsWholeLayout(__func__, count)) return -1;
    gEraseBlockSize = UPDT_MSYS_BLOCK_SIZE;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", UPDT_MSYS_FLASH_BLOCKS,
           UPDT_MSYS_BLOCK_SIZE);

    // Partitions kept as they are count their old data too: the driver lays every partition out
    // anew when the flash is divided again.
    int64_t totalBlocks = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        UpdtPatchInfo &row = gPatchInfo[i];
        const FisImageDesc &entry = pEntries[i];
        int32_t blocks = 0;
        struct stat image;
        if (0 == stat(row.file, &image)) {
            row.datalen = static_cast<uint32_t>(image.st_size);
            blocks = BlocksOf(static_cast<uint64_t>(image.st_size));
            row.fneedupdate = 1;
        } else {
            VEXA_LOG_AT(LOG_ERR, "file [%s] not included in the patch package ", row.file);
            row.datalen = entry.data_length;
            blocks = BlocksOf(entry.data_length);
            row.fneedupdate = 0;
        }
        row.start = entry.flash_base;
        row.size = entry.size;
        row.balance = static_cast<int32_t>(entry.size / UPDT_MSYS_BLOCK_SIZE) - blocks;
        row.delta = 0;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
               "fneedupdate[%d]",
               row.part, row.file, row.start, static_cast<int>(row.size), static_cast<unsigned long>(row.datalen),
               blocks, row.balance, row.fneedupdate);
        totalBlocks += blocks;
    }
    if (totalBlocks > UPDT_MSYS_FLASH_BLOCKS) {
        VEXA_LOG_AT(LOG_ERR, "the binary size exceeds flash size limit(total = %d blocks)",
                    static_cast<int>(totalBlocks));
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const int32_t *pBlocks, int count) {
    if (UPDT_MSYS_PARTITIONS != count || nullptr == pBlocks) {
        VEXA_LOG_AT(LOG_ERR, "parameter error");
        return -1;
    }
    vexa::UniqueFd fd = OpenDriver();
    if (!fd) {
        int err = errno;
        VEXA_LOG_AT(LOG_ERR, "failed to open /dev/mtd0, errno = %d", err);
        return -1;
    }
    // The format takes the flash's block count as the value itself, not its address.
    if (-1 == ioctl(fd.get(), VEXA_MTD_REQ_MSYS_FORMAT, static_cast<unsigned long>(UPDT_MSYS_FLASH_BLOCKS))) {
        int err = errno;
        VEXA_LOG_AT(LOG_ERR, "failed to format, errno = %d", err);
        return -1;
    }
    if (-1 == ioctl(fd.get(), VEXA_MTD_REQ_MSYS_PART, pBlocks)) {
        int err = errno;
        VEXA_LOG_AT(LOG_ERR, "failed to partition, errno = %d", err);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(FisImageDesc *pEntries, int count, int32_t *pRepartitioned) {
    if (nullptr == pEntries || count <= 0 || nullptr == pRepartitioned) {
        VEXA_LOG_AT(LOG_ERR, "parameter error ");
        return -1;
    }
    if (0 == gPatchInfoCount) return 0;
    if (!IsWholeLayout(__func__, count)) return -1;

    const bool repartition =
        std::any_of(gPatchInfo, gPatchInfo + gPatchInfoCount, [](const UpdtPatchInfo &row) { return row.balance < 0; });
    if (repartition) {
        VEXA_LOG_AT(LOG_ERR, "NEED RE-PARTITION!!");
        for (int i = 0; 1 == gGroupUpdate && i < gPatchInfoCount; ++i) {
            if (SizeOf(ImageOf(gPatchInfo[i])) < 0) {
                VEXA_LOG_AT(LOG_ERR, "failed to update. [%s] does not exist", gPatchInfo[i].file);
                return -1;
            }
        }
    }

    // A format empties every partition, and a partition written half-way is lost: nothing starts
    // until every partition to write has its image or its dump.
    const bool everyRow = repartition || 0 != *pRepartitioned;
    Source sources[UPDT_MSYS_PARTITIONS];
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (!everyRow && 0 == gPatchInfo[i].fneedupdate) continue;
        if (!SourceOf(i, pEntries, sources[i])) {
            VEXA_LOG_AT(LOG_ERR, "partition %d [%s] has neither [%s] nor [%s]", i, gPatchInfo[i].part,
                        ImageOf(gPatchInfo[i]).c_str(), DumpOf(pEntries[i]).c_str());
            return -1;
        }
    }

    if (repartition) {
        bool resized = 0 == ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount);
        if (resized) {
            int32_t blocks[UPDT_MSYS_PARTITIONS];
            for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) blocks[k] = BlocksOf(gPatchInfo[k].size);
            resized = 0 == UPDTMSysFormat(blocks, UPDT_MSYS_PARTITIONS);
        }
        if (!resized) {
            VEXA_LOG_AT(LOG_ERR, "fail to resize");
            return -1;
        }
        *pRepartitioned = 1;
    }

    for (int i = 0; i < gPatchInfoCount; ++i) {
        const UpdtPatchInfo &row = gPatchInfo[i];
        if (0 == *pRepartitioned && 0 == row.fneedupdate) {
            VEXA_LOG_FUNC(LOG_ERR, "skip updating [%s]", row.part);
            continue;
        }
        std::string command = UPDTDdCommand(sources[i].path, DeviceOf(i), kDdBlockSize);
        // A dump holds the whole old partition; a partition that gave blocks away keeps its data in
        // the blocks it still has, and dd must not run into its end.
        const int32_t partitionBlocks = BlocksOf(row.size);
        if (sources[i].dump && sources[i].size > static_cast<off_t>(partitionBlocks) * UPDT_MSYS_BLOCK_SIZE) {
            command += " count=" + std::to_string(partitionBlocks);
        }
        syslog(LOG_ERR, "szCmd=[%s]", command.c_str());
        if (0 != UPDTRunCommand(command)) return -1;
        UPDTSetProgress(UPDT_PHASE_FLASH, 65 + 5 * i);
        VEXA_LOG_FUNC(LOG_ERR, "Finish updating [%s]", row.part);
    }
    return 0;
}

int UPDTMSysRollBack(FisImageDesc *pEntries, int count, int32_t repartitioned) {
    if (nullptr == pEntries || count <= 0) {
        VEXA_LOG_AT(LOG_ERR, "parameter error ");
        return -1;
    }
    if (!IsWholeLayout(__func__, count)) return -1;

    if (1 == repartitioned) {
        // The format empties every partition: it only starts when each has a dump to come back from.
        for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) {
            if (SizeOf(DumpOf(pEntries[k])) < 0) {
                VEXA_LOG_AT(LOG_ERR, "partition %d [%s] has no dump [%s]", k, gPatchInfo[k].part,
                            DumpOf(pEntries[k]).c_str());
                return -1;
            }
        }
        int32_t blocks[UPDT_MSYS_PARTITIONS];
        for (int k = 0; k < UPDT_MSYS_PARTITIONS; ++k) blocks[k] = BlocksOf(pEntries[k].size);
        if (0 != UPDTMSysFormat(blocks, UPDT_MSYS_PARTITIONS)) {
            VEXA_LOG_AT(LOG_ERR, "fail to resize");
            return -1;
        }
    }

    for (int i = 0; i < gPatchInfoCount; ++i) {
        const std::string command = UPDTDdCommand(DumpOf(pEntries[i]), DeviceOf(i), kDdBlockSize);
        VEXA_LOG_AT(LOG_ERR, "command=[%s]", command.c_str());
        if (0 != UPDTRunCommand(command)) return -1;
        UPDTSetProgress(UPDT_PHASE_FLASH, 65 + 5 * i);
        VEXA_LOG_FUNC(LOG_ERR, "Finish updating [%s]", gPatchInfo[i].part);
    }
    return 0;
}
