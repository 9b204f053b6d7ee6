// Pipes to and from started programs: NLIBCProcPopen, NLIBCProcPopenArgv, NLIBCProcPclose and
// the spin-locked list of the streams they hand out.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <vexa/proc.h>

#include "internal/child_report.h"
#include "internal/errno_text.h"
#include "internal/error_record.h"
#include "internal/handles.h"
#include "internal/owner_credentials.h"
#include "internal/proc_child.h"

namespace {

PROC_POPEN_NODE *gPopenList = nullptr;
std::atomic<unsigned int> gPopenListLock{0};

struct PipeMode {
    bool bRead = false;
    bool bWrite = false;
    bool bStdoutInPipe = true;  // with "r"
    bool bStderrInPipe = false; // with "r"
    bool bKeepCloexec = false;
    bool bAsOwner = false;
};

// Exactly one of "r" and "w"; "B" and "E" both set the two stream choices, so the later wins.
bool ParseMode(const char *szMode, PipeMode &mode) {
    for (const char *p = szMode; *p != '\0'; ++p) {
        switch (*p) {
        case 'r': mode.bRead = true; break;
        case 'w': mode.bWrite = true; break;
        case 'B': mode.bStdoutInPipe = true; mode.bStderrInPipe = true; break;
        case 'E': mode.bStdoutInPipe = false; mode.bStderrInPipe = true; break;
        case 'e': mode.bKeepCloexec = true; break;
        case 'p': mode.bAsOwner = true; break;
        default: return false;
        }
    }
    return mode.bRead != mode.bWrite;
}

void LogFcntlFailure(int err) { VEXA_LOG(LOG_ERR, "fcntl failed, %s", vexa::ErrnoText(err).c_str()); }

void ClearCloexec(int fd) {
    if (fcntl(fd, F_SETFD, 0) == -1) {
        const int err = errno;
        LogFcntlFailure(err);
    }
}

// The pipe end onto a standard stream; an end that already has the number only loses the
// close-on-exec flag that pipe2 gave it. In the child: a failure is told to the parent.
void PipeOnto(int fd, int target, const vexa::ChildReport &report) {
    if (fd != target) dup2(fd, target);
    else if (fcntl(fd, F_SETFD, 0) == -1) report.Tell(vexa::ChildReport::kFcntl, errno);
}

// Async-signal-safe from the fork on: the parent looked the owner up, and logs what the child
// tells it on `report`.
[[noreturn]] void PipeChild(const char *szPath, const PipeMode &mode, int childEnd, const vexa::OwnerSwitch &owner,
                            const vexa::ChildReport &report, char *const argv[]) {
    unsigned nullStreams;
    if (mode.bRead) {
        if (mode.bStdoutInPipe) PipeOnto(childEnd, 1, report);
        if (mode.bStderrInPipe) PipeOnto(childEnd, 2, report);
        nullStreams = vexa::kProcStdin | (mode.bStdoutInPipe ? 0u : vexa::kProcStdout) |
                      (mode.bStderrInPipe ? 0u : vexa::kProcStderr);
    } else {
        PipeOnto(childEnd, 0, report);
        nullStreams = vexa::kProcStdout | vexa::kProcStderr;
    }
    vexa::ProcNullStreams(nullStreams);

    // Another caller's pipe held open here would keep its child from ever seeing end of file.
    // This process has one thread: the list needs no lock.
    for (PROC_POPEN_NODE *node = gPopenList; node != nullptr; node = node->next) {
        int fd = fileno_unlocked(node->fp);
        if (fd > 2) close(fd);
    }

    bool groupsFailed = false;
    if (!mode.bAsOwner || owner.Apply(groupsFailed)) {
        execv(szPath, argv);
    } else if (groupsFailed) {
        report.Tell(vexa::ChildReport::kInitGroups, errno);
    }
    _exit(127);
}

}  // namespace

extern "C" {

void NLIBCProcPopenListLock(void) {
    constexpr unsigned kSpinsBeforeYield = 65536;
    unsigned spins = 0;
    while (gPopenListLock.exchange(1, std::memory_order_acquire) != 0) {
        if (++spins == kSpinsBeforeYield) {
            sched_yield();
            spins = 0;
        }
    }
}

void NLIBCProcPopenListUnlock(void) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gPopenListLock.store(0, std::memory_order_relaxed);
}

// A fork taken while some thread held the list lock must not leave the child locked out.
__attribute__((constructor)) void NLIBCProcPopenInit(void) {
    pthread_atfork(nullptr, nullptr, NLIBCProcPopenListUnlock);
}

FILE *NLIBCProcPopenArgv(const char *szPath, const char *szMode, char *const argv[]) {
    NLIBC_CHECK_ARG(nullptr != szPath, nullptr);
    NLIBC_CHECK_ARG(nullptr != szMode, nullptr);
    NLIBC_CHECK_ARG(nullptr != argv, nullptr);
    PipeMode mode;
    NLIBC_CHECK_ARG(ParseMode(szMode, mode), nullptr);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        NLIBC_ERR_SET(NLIBC_ERR_SYSCALL);
        return nullptr;
    }
    vexa::UniqueFd callerEnd(mode.bRead ? ends[0] : ends[1]);
    vexa::UniqueFd childEnd(mode.bRead ? ends[1] : ends[0]);

    vexa::UniqueMalloc<PROC_POPEN_NODE> node(static_cast<PROC_POPEN_NODE *>(std::malloc(sizeof(PROC_POPEN_NODE))));
    if (!node) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    *node = PROC_POPEN_NODE{};

    // What the child needs is looked up here, and what could fail in it is told back here: only a
    // switch to the owner, or a pipe end that already sits on a standard stream, can.
    vexa::OwnerSwitch owner;
    vexa::ChildReport report;
    if (mode.bAsOwner) owner.Prepare(szPath);
    if (mode.bAsOwner || childEnd.get() <= 2) report.Open();

    // Forking under the lock gives the child a consistent copy of the list.
    NLIBCProcPopenListLock();
    pid_t pid = fork();
    if (pid == 0) PipeChild(szPath, mode, childEnd.get(), owner, report, argv);
    node->pid = pid;
    NLIBCProcPopenListUnlock();

    childEnd.reset();
    report.CloseChildEnd();
    if (pid == -1) {
        NLIBC_ERR_SET(NLIBC_ERR_FORK);
        return nullptr;
    }
    report.Receive(
        [&owner](int what, int err) {
            if (vexa::ChildReport::kFcntl == what) LogFcntlFailure(err);
            else owner.LogGroupsFailure(err);
        },
        true);

    if (!mode.bKeepCloexec) ClearCloexec(callerEnd.get());

    node->fp = fdopen(callerEnd.get(), mode.bRead ? "r" : "w");
    if (node->fp == nullptr) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        callerEnd.reset();
        // Nobody will ever pclose this child: end it and reap it rather than leave a zombie.
        kill(pid, SIGKILL);
        int status;
        vexa::ProcWaitPid(pid, &status);
        return nullptr;
    }
    callerEnd.release();

    NLIBCProcPopenListLock();
    node->next = gPopenList;
    gPopenList = node.get();
    FILE *fp = node.release()->fp;
    NLIBCProcPopenListUnlock();
    return fp;
}

FILE *NLIBCProcPopen(const char *szPath, const char *szMode, ...) {
    NLIBC_CHECK_ARG(nullptr != szPath, nullptr);
    NLIBC_CHECK_ARG(nullptr != szMode, nullptr);
    va_list ap;
    va_start(ap, szMode);
    vexa::UniqueMalloc<char *> argv = vexa::ProcArgvBuild(szPath, ap);
    va_end(ap);
    if (!argv) {
        NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    return NLIBCProcPopenArgv(szPath, szMode, argv.get());
}

int NLIBCProcPclose(FILE *fp) {
    NLIBC_CHECK_ARG(nullptr != fp, -1);

    bool found = false;
    pid_t pid = -1;
    NLIBCProcPopenListLock();
    for (PROC_POPEN_NODE **link = &gPopenList; *link != nullptr; link = &(*link)->next) {
        if ((*link)->fp != fp) continue;
        PROC_POPEN_NODE *node = *link;
        std::fclose(fp);
        *link = node->next;
        pid = node->pid;
        std::free(node);
        found = true;
        break;
    }
    NLIBCProcPopenListUnlock();
    if (!found) {
        NLIBC_ERR_SET(NLIBC_ERR_WAIT);
        return -1;
    }

    // Never waited under the lock: the child may take long to end.
    int status = 0;
    if (vexa::ProcWaitPid(pid, &status) == -1) {
        if (errno == ECHILD) return 0;
        NLIBC_ERR_SET(NLIBC_ERR_WAIT);
        return -1;
    }
    return status;
}

}  // extern "C"
