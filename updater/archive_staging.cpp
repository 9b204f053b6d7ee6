// The system archive staged on the volume (decompressed or moved) and its checksum line beside it.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vexa/checksum.h>
#include <vexa/error.h>
#include <vexa/file.h>
#include <vexa/proc.h>

#include "internal/atomic_file.h"
#include "internal/errno_text.h"
#include "internal/handles.h"
#include "internal/log.h"
#include "internal/shell.h"
#include "staging.h"
#include "updater.h"

namespace {

// The archive is decompressed only with this much room left over on the volume.
constexpr long long kMarginKB = 10240;
// The share of phase C that the decompression covers.
constexpr double kDecompressShare = 0.7;
// 2 GiB in KB: the first size that the list's 32-bit numbers cannot hold.
constexpr long long kListableKB = 2LL * 1024 * 1024;

std::string VolumeFile(const char *szName) { return std::string(gszVolumePath) + "/" + szName; }

// The patch's sizes come from its VERSION file: a sum that would overflow stands at the limit.
long long SaturatingSum(std::initializer_list<long long> sizes) {
    long long sum = 0;
    for (long long size : sizes) {
        if (__builtin_add_overflow(sum, size, &sum)) return size > 0 ? LLONG_MAX : LLONG_MIN;
    }
    return sum;
}

// The volume's list holds 32-bit sizes: an archive that decompresses to 2 GiB or more could never
// get a line that verifies, and the staging would fail after the whole decompression. Without -x
// such an archive goes as it is, even where the volume has room for it unpacked.
bool ListableDecompressed(const UpdtPatchVersion &patch) {
    if (patch.extractsize < kListableKB) return true;
    UPDT_LOG("hda1.tgz decompresses to %lld KB, but %s describes files below %lld KB only", patch.extractsize,
             SZ_CHECKSUM_LIST_NAME, kListableKB);
    return false;
}

// Whether the unpacked archive and the package data fit on the volume with the margin to spare.
bool RoomToDecompress(const UpdtPatchVersion &patch) {
    const long long need = SaturatingSum(
        {patch.extractsize, patch.packageextractsize, patch.indexdbextractsize, patch.vexahdpackimgextractsize});
    if (need <= 0) {
        UPDT_LOG("Bad parameters %lld", need);
        return false;
    }
    struct statfs fs;
    if (0 != statfs(gszVolumePath, &fs)) {
        const int err = errno;
        UPDT_LOG("Failed to statfs %s [%s]", gszVolumePath, vexa::ErrnoText(err).c_str());
        return false;
    }
    const unsigned long long freeKB =
        static_cast<unsigned long long>(fs.f_bsize) * static_cast<unsigned long long>(fs.f_bavail) / 1024;
    const unsigned long long require =
        static_cast<unsigned long long>(need > LLONG_MAX - kMarginKB ? LLONG_MAX : need + kMarginKB);
    if (require > freeKB) {
        UPDT_LOG("Require %llu KB > free space %llu KB", require, freeKB);
        return false;
    }
    return true;
}

// An earlier run may have staged the archive in the other form; the next boot must find one only.
void RemoveOtherForm(const char *szName) {
    const std::string path = VolumeFile(szName);
    if (0 != unlink(path.c_str()) && ENOENT != errno) {
        const int err = errno;
        UPDT_LOG("unlink %s fail [%s]", path.c_str(), vexa::ErrnoText(err).c_str());
    }
}

// The child of the decompression is a session of its own, so its shell and xz are one process
// group. When it fails that group goes whole, while the child, not yet reaped, still holds the
// group's number: xz must not go on writing into the destination that the failure removes, nor
// outlive the run.
void EndDecompression(pid_t pid) {
    if (0 != kill(-pid, SIGKILL) && ESRCH != errno) {
        const int err = errno;
        UPDT_LOG("kill of process group %d fail [%s]", static_cast<int>(pid), vexa::ErrnoText(err).c_str());
    }
}

// xz runs in a child while this process watches the destination grow and reports it once a second.
bool Decompress(const UpdtPatchVersion &patch, std::string &staged) {
    UPDT_LOG("Decompress hda1.tgz to VexaUpgrade.tar");
    RemoveOtherForm("VexaUpgrade.tar.gz");
    const std::string source = std::string(gszPatchDir) + "/hda1.tgz";
    const std::string destination = VolumeFile("VexaUpgrade.tar");
    const std::string command = "/usr/bin/xz -cd " + vexa::ShellQuote(source) + " > " + vexa::ShellQuote(destination);

    const pid_t pid = NLIBCProcFork();
    if (pid < 0) {
        UPDT_LOG("NLIBCProcFork fail" NLIBC_ERR_FMT, NLIBC_ERR_ARGS);
        return false;
    }
    if (0 == pid) {
        // Its shell and xz then form one group of their own, which a failure can end whole.
        setsid();
        // The child leaves without the parent's exit handlers and buffers: they are the parent's.
        if (0 == UPDTExecute(command.c_str())) _exit(0);
        UPDT_LOG("UPDTExecute(%s) fail.", command.c_str());
        _exit(1);
    }

    long long lastSize = 0;
    for (;;) {
        siginfo_t info = {};
        // WNOWAIT: an ended child stays unreaped until its group is dealt with.
        if (0 != waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) {
            const int err = errno;
            if (EINTR == err) continue;
            // A child that cannot be waited for is not one that is still running.
            UPDT_LOG("waitid %d fail [%s]", static_cast<int>(pid), vexa::ErrnoText(err).c_str());
            EndDecompression(pid);
            return false;
        }
        if (info.si_pid == pid) {
            const bool done = CLD_EXITED == info.si_code && 0 == info.si_status;
            if (!done) EndDecompression(pid);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && EINTR == errno) {
            }
            if (!done) return false;
            staged = destination;
            return true;
        }
        struct stat st;
        if (0 == stat(destination.c_str(), &st)) {
            lastSize = st.st_size;
        } else if (ENOENT != errno) {
            const int err = errno;
            UPDT_LOG("failed to stat %s, err=%s", destination.c_str(), vexa::ErrnoText(err).c_str());
        }
        UPDTSetProgress(UPDT_PHASE_COPY, UPDTDecompressProgress(lastSize, patch.extractsize));
        sleep(1);
    }
}

bool Move(std::string &staged) {
    UPDT_LOG("Move hda1.tgz to %s", "VexaUpgrade.tar.gz");
    RemoveOtherForm("VexaUpgrade.tar");
    const std::string command = UPDTMoveCommand(gszPatchDir, "hda1.tgz", gszVolumePath, "VexaUpgrade.tar.gz");
    if (-1 == UPDTExecute(command.c_str())) {
        UPDT_LOG("UPDTExecute(%s) fail.", command.c_str());
        return false;
    }
    staged = VolumeFile("VexaUpgrade.tar.gz");
    return true;
}

// The directory the process stood in, returned to on every way out of the checksum writer.
class WorkingDirectory {
public:
    bool Remember() {
        path_.reset(getcwd(nullptr, 0));
        if (path_) return true;
        const int err = errno;
        UPDT_LOG("Failed to getcwd [%s]", vexa::ErrnoText(err).c_str());
        return false;
    }
    // Back to it now; false, logged, when that fails.
    bool Return() {
        left_ = false;
        if (0 == chdir(path_.get())) return true;
        const int err = errno;
        UPDT_LOG("Failed to chdir back to %s [%s]", path_.get(), vexa::ErrnoText(err).c_str());
        return false;
    }
    void Left() { left_ = true; }
    ~WorkingDirectory() {
        if (left_) Return();
    }

private:
    vexa::UniqueMalloc<char> path_;
    bool left_ = false;
};

// The last line that "cksum -o 3 NAME" prints, without its newline; empty when it printed none or failed.
std::string ChecksumToolLine(const char *szName) {
    FILE *fp = NLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", szName, nullptr);
    if (nullptr == fp) {
        UPDT_LOG("cksum popen failed!");
        return "";
    }
    std::string last;
    char *pLine = nullptr;
    size_t cbLine = 0;
    for (ssize_t cch; (cch = getline(&pLine, &cbLine, fp)) >= 0;) {
        if (cch > 0 && '\n' == pLine[cch - 1]) pLine[cch - 1] = '\0';
        last = pLine;
    }
    std::free(pLine);
    const int status = NLIBCProcPclose(fp);
    // Without a line from a tool that ended well, the list would hold a line that never verifies.
    if (-1 == status || !WIFEXITED(status) || 0 != WEXITSTATUS(status)) {
        UPDT_LOG("cksum of %s failed, status=0x%x", szName, static_cast<unsigned>(status));
        return "";
    }
    if (last.empty()) UPDT_LOG("cksum of %s printed no line", szName);
    return last;
}

}  // namespace

std::string UPDTMoveCommand(const char *szFromDir, const char *szFrom, const char *szToDir, const char *szTo) {
    return "/bin/mv -f " + vexa::ShellQuote(std::string(szFromDir) + "/" + szFrom) + " " +
           vexa::ShellQuote(std::string(szToDir) + "/" + szTo);
}

int UPDTDecompressProgress(long long cbDone, long long extractSizeKB) {
    // Without a size to measure against the bar stays where it is.
    if (extractSizeKB <= 0) return 0;
    const int percent = static_cast<int>(cbDone / 1024 * 100 / extractSizeKB);
    return static_cast<int>(percent * kDecompressShare);
}

int UPDTStageSystemArchive(int decompress, const UpdtPatchVersion *pPatch, char *szArchive, size_t cbArchive) {
    std::string staged;
    const bool ok = decompress || (RoomToDecompress(*pPatch) && ListableDecompressed(*pPatch))
                        ? Decompress(*pPatch, staged)
                        : Move(staged);
    if (!ok) return -1;
    std::snprintf(szArchive, cbArchive, "%s", staged.c_str());
    return 0;
}

int UPDTWriteArchiveChecksum(const char *szArchive) {
    WorkingDirectory cwd;
    if (!cwd.Remember()) return -1;

    const std::string path = szArchive;
    const size_t slash = path.rfind('/');
    const std::string dir = std::string::npos == slash ? "." : 0 == slash ? "/" : path.substr(0, slash);
    const std::string name = std::string::npos == slash ? path : path.substr(slash + 1);
    if (0 != chdir(dir.c_str())) {
        const int err = errno;
        UPDT_LOG("Failed to chdir [%s]", vexa::ErrnoText(err).c_str());
        return -1;
    }
    cwd.Left();

    // From here on the archive and its list are named in the directory the process stands in: a
    // path relative to where it stood before would name nothing.
    const char *szName = name.c_str();
    if (1 != NLIBCFileIsRegular(szName)) {
        UPDT_LOG("%s not exists!", szArchive);
        return -1;
    }
    // The list's numbers are 32-bit: the line of a larger archive would never verify.
    struct stat st;
    if (0 == stat(szName, &st) && st.st_size > INT32_MAX) {
        UPDT_LOG("%s is too large for the checksum list (%lld bytes): its sizes end below 2 GiB", szArchive,
                 static_cast<long long>(st.st_size));
        return -1;
    }
    int32_t offset = -1, sum = 0, size = 0;
    if (0 != VEXAChecksumFileSample(szName, &offset, &sum, &size)) {
        UPDT_LOG("Failed to calculate checksum of %s", szArchive);
        return -1;
    }
    // Likewise a sample position beyond them.
    const long long position = static_cast<long long>(offset) + size;
    if (position > INT32_MAX) {
        UPDT_LOG("%s is too large for the checksum list: its sample position %lld ends beyond 2 GiB", szArchive,
                 position);
        return -1;
    }
    // The tool reads the whole archive: only for one that can be listed.
    const std::string toolLine = ChecksumToolLine(szName);
    if (toolLine.empty()) return -1;

    const std::string list = dir + "/" + SZ_CHECKSUM_LIST_NAME;
    vexa::AtomicFile file(SZ_CHECKSUM_LIST_NAME);
    FILE *fp = file.Stream();
    if (nullptr == fp) {
        UPDT_LOG("Failed to open file %s", list.c_str());
        return -1;
    }
    // A line that did not reach the disk whole would fail the check at the next boot: no staging.
    if (std::fprintf(fp, "%s %ld %ld\n", toolLine.c_str(), static_cast<long>(position), static_cast<long>(sum)) < 0 ||
        !file.SetMode(0644) || !file.Commit()) {
        const int err = errno;
        UPDT_LOG("writing unequal bytes to file");
        UPDT_LOG("Failed to write %s [%s]", list.c_str(), vexa::ErrnoText(err).c_str());
        return -1;
    }
    if (!cwd.Return()) return -1;
    UPDT_LOG("checksum of %s is written", szArchive);
    return 0;
}
