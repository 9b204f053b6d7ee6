// VEXAChecksumListVerify: every entry of a directory's checksum list against the directory's files,
// through the system's checksum tool and the recorded sample, and the trailer's totals.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <vexa/checksum.h>
#include <vexa/error.h>
#include <vexa/proc.h>

#include "internal/checksum_text.h"
#include "internal/error_record.h"
#include "internal/handles.h"
#include "internal/tmp_file.h"
#include "internal/write_all.h"

namespace {

constexpr const char *kTool = "/usr/bin/cksum";
constexpr const char *kTrailerTag = "Vexacksum";
constexpr size_t kPathSize = 256;
constexpr int kNotDone = -1;

struct Totals {
    int32_t sizes = 0;
    int32_t positions = 0;
    int32_t sums = 0;
};

// "%s/%s" in the path buffer's 255 characters, or nothing: a path cut short would name another
// file, which might exist and pass in the listed file's place.
bool JoinPath(const char *szDir, std::string_view name, std::string &path) {
    path = std::string(szDir) + "/" + std::string(name);
    return path.size() < kPathSize;
}

// The tool's whole standard output for the file, copied into the scratch file line by line.
int RunTool(const std::string &path, int fdScratch) {
    // The pipe operations record their own failures; this operation reports through its result.
    vexa::ErrorRecordKeeper keepRecord;
    FILE *fp = NLIBCProcPopen(kTool, "r", "-o", "3", path.c_str(), nullptr);
    if (nullptr == fp) return NLIBC_ERR_SYSCALL;
    int result = 0;
    char szLine[512];
    while (0 == result && nullptr != std::fgets(szLine, sizeof szLine, fp)) {
        if (!vexa::WriteAll(fdScratch, szLine, std::strlen(szLine))) result = NLIBC_ERR_WRITE;
    }
    const int status = NLIBCProcPclose(fp);
    if (0 != result) return result;
    return 0 == status ? 0 : NLIBC_ERR_SYSCALL;
}

// What the scratch file holds for the entry: a fixed line for devices, FIFOs and links (none of
// them is ever opened), else the tool's answer.
int FillScratch(const std::string &path, const struct stat &st) {
    // Made anew for each entry.
    vexa::UniqueFd scratch = vexa::CreateFreshTmpFile(SZF_CHECKSUM_SCRATCH);
    if (!scratch) return NLIBC_ERR_SYSCALL;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISLNK(st.st_mode)) {
        char szLine[64];
        const int cb = S_ISLNK(st.st_mode) ? std::snprintf(szLine, sizeof szLine, "0 %ld\n", static_cast<long>(st.st_size))
                                           : std::snprintf(szLine, sizeof szLine, "0 0\n");
        return vexa::WriteAll(scratch.get(), szLine, static_cast<size_t>(cb)) ? 0 : NLIBC_ERR_SYSCALL;
    }
    return RunTool(path, scratch.get());
}

int VerifyEntry(const char *szDir, std::string_view line, Totals &totals) {
    vexa::ChecksumFields fields(line);
    const std::string_view crc = fields.Next(vexa::kChecksumNumberLimit);
    const std::string_view sizeText = fields.Next(vexa::kChecksumNumberLimit);
    const std::string_view name = fields.Next(vexa::kChecksumNameLimit);
    const std::string_view position = fields.Next(vexa::kChecksumNumberLimit);
    const std::string_view sumText = fields.Next(vexa::kChecksumNumberLimit);
    if (sumText.empty()) return NLIBC_ERR_CHECKSUM;  // the line ended before its fifth field

    std::string path;
    struct stat st;
    if (!JoinPath(szDir, name, path) || 0 != lstat(path.c_str(), &st)) return NLIBC_ERR_STAT;
    if (const int result = FillScratch(path, st); 0 != result) return result;

    int32_t offset = vexa::ReadChecksumNumber(position);
    totals.positions = vexa::AddWrapping(totals.positions, offset);
    int32_t sum = 0, size = 0;
    if (const int result = VEXAChecksumFileSample(path.c_str(), &offset, &sum, &size); 0 != result) return result;
    if (vexa::ReadChecksumNumber(sumText) != sum || vexa::ReadChecksumNumber(sizeText) != size) {
        return NLIBC_ERR_CHECKSUM;
    }
    totals.sums = vexa::AddWrapping(totals.sums, sum);
    // The size is compared as the tool printed it too, so "0100" never passes for "100".
    const std::string crcText(crc), sizeCopy(sizeText);
    if (const int result = VEXAChecksumTmpCompare(crcText.c_str(), sizeCopy.c_str()); 0 != result) return result;
    totals.sizes = vexa::AddWrapping(totals.sizes, size);
    return 0;
}

// The trailer: "#", the tag, and the three totals of the entries before it.
bool TrailerMatches(std::string_view line, const Totals &totals) {
    vexa::ChecksumFields fields(line.substr(1));
    if (fields.Next(vexa::kChecksumNumberLimit) != kTrailerTag) return false;
    for (int32_t total : {totals.sizes, totals.positions, totals.sums}) {
        const std::string_view field = fields.Next(vexa::kChecksumNumberLimit);
        if (field.empty() || vexa::ReadChecksumNumber(field) != total) return false;
    }
    return true;
}

}  // namespace

extern "C" {

int VEXAChecksumListVerify(const char *szDir, int bStrict) {
    if (nullptr == szDir) return NLIBC_ERR_BAD_PARAM;

    std::string listPath;
    if (!JoinPath(szDir, SZ_CHECKSUM_LIST_NAME, listPath)) return NLIBC_ERR_OPEN;
    vexa::UniqueFile list(std::fopen(listPath.c_str(), "re"));
    if (!list) return NLIBC_ERR_OPEN;

    Totals totals;
    int verified = 0;
    int result = kNotDone;
    char szLine[512];
    while (kNotDone == result && nullptr != std::fgets(szLine, sizeof szLine, list.get())) {
        const std::string_view line(szLine);
        if ('#' == szLine[0]) {
            // A correct trailer ends the list whatever follows it, and whatever bStrict says.
            result = TrailerMatches(line, totals) && verified > 0 ? 0 : NLIBC_ERR_CHECKSUM;
        } else if (const int entry = VerifyEntry(szDir, line, totals); 0 != entry) {
            result = entry;
        } else {
            ++verified;
        }
    }
    if (kNotDone != result) return result;
    // The end of the list without a trailer.
    return !bStrict && verified > 0 ? 0 : NLIBC_ERR_CHECKSUM;
}

}  // extern "C"
