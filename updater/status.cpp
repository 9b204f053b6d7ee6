// The progress, message and update-log files, and UPDTExecute, the shell routine.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "internal/handles.h"
#include "internal/log.h"
#include "updater.h"

namespace {
// A shell that was itself killed leaves a wait status below 256; that is a failed command, not a
// finished one, and it is reported with the shell's own number for death by a signal.
int ExitOrSignal(int status) { return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status); }
}  // namespace

// The exit status of a shell command; a shell that cannot be started reads as 255.
int UPDTShellStatus(const std::string &command) {
    const int status = std::system(command.c_str());
    return -1 == status ? 255 : ExitOrSignal(status);
}

int UPDTExecute(const char *szCmd) {
    if (nullptr == szCmd) return -1;

    int status = std::system(szCmd);
    if (-1 == status) {
        UPDT_LOG_FN("failed to execute cmd=[%s], ret = %d", szCmd, -1);
        return -1;
    }
    int ret = ExitOrSignal(status);
    if (0 == ret) return 0;
    UPDT_LOG_FN("failed to execute cmd=[%s], ret = %d", szCmd, ret);
    return -1;
}

void UPDTWriteLog(const char *szText) {
    if (nullptr == szText) return;

    size_t cbLine = std::strlen(szText) + 24;
    vexa::UniqueMalloc<char> line(static_cast<char *>(std::malloc(cbLine)));
    if (!line) return;

    char szStamp[64] = {};
    time_t now = std::time(nullptr);
    struct tm local;
    if (nullptr != localtime_r(&now, &local)) {
        std::strftime(szStamp, sizeof(szStamp), "%Y/%m/%d %H:%M:%S", &local);
    }
    std::snprintf(line.get(), cbLine, "%s\t%s", szStamp, szText);
    NLIBCErrorLogSet(UPDT_UPDATE_LOG, line.get());
}

namespace {

// The status files sit in /tmp, where anyone may plant a link: followed, it would have the
// updater rewrite the start of whatever file the link names. Neither open follows a link, and
// neither waits on a FIFO planted in the file's place.
FILE *OpenStatusFile(const char *szPath) {
    // "r+": rewritten in place, never truncated, so that a reader that opens the file always
    // finds a record; "w" when it cannot be opened so.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(szPath, O_RDWR | flags);
    const char *mode = "r+";
    if (fd < 0) {
        fd = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | flags, 0666);
        mode = "w";
    }
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, mode);
    if (nullptr == fp) close(fd);
    return fp;
}

}  // namespace

int UPDTWriteStatusFile(const char *szPath, const char *szText, int wait) {
    vexa::UniqueFile fp(OpenStatusFile(szPath));
    if (!fp) return -1;

    int fd = fileno(fp.get());
    if (0 != flock(fd, LOCK_EX | LOCK_NB)) {
        if (!wait) return -2;
        bool locked = false;
        for (int retry = 0; retry < 20 && !locked; ++retry) {
            if (0 == flock(fd, LOCK_EX | LOCK_NB)) {
                locked = true;
            } else {
                usleep(337);
            }
        }
        if (!locked) return -2;
    }

    int result = 0;
    // Flushed while the lock is still held, so that a reader who takes the lock never sees the
    // record half-written, and a full volume is reported rather than lost in the close.
    if (EOF == std::fputs(szText, fp.get()) || 0 != std::fflush(fp.get())) result = -3;
    flock(fd, LOCK_UN);
    if (0 != std::fclose(fp.release()) && 0 == result) result = -3;
    return result;
}

void UPDTSetProgress(UpdtPhase letter, int number) {
    char szRecord[20];
    // Our numbers run from -62 to 100; the lower bound only keeps any int within the 20 bytes.
    int shown = number < 100 ? number : 100;
    if (shown < -999999999) shown = -999999999;
    std::snprintf(szRecord, sizeof(szRecord), "%c:%d:      ", static_cast<char>(letter), shown);
    UPDTWriteStatusFile(UPDT_PROGRESS_FILE, szRecord, 1);
}

void UPDTSetMessage(const char *szKey, const char *szText) {
    char szLine[1024];
    std::snprintf(szLine, sizeof(szLine), "%s=\"%s\"", szKey, szText);
    UPDTWriteStatusFile(UPDT_MESSAGE_FILE, szLine, 1);
}

int UPDTWriteExtraMessage(const char *szText) {
    return NLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", szText, "%s=\"%s\"\n");
}

void UPDTWriteExtraMessageOrLog(const char *szText) {
    if (UPDTWriteExtraMessage(szText) < 0) UPDT_LOG("Failed to NLIBCFileSetKeyValue" NLIBC_ERR_FMT, NLIBC_ERR_ARGS);
}
