// NLIBCProcForkEx: a fork whose child is prepared by the bits of an option word.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include <vexa/lock_table.h>
#include <vexa/proc.h>

#include "internal/child_report.h"
#include "internal/errno_text.h"
#include "internal/error_record.h"
#include "internal/lock_table_rows.h"
#include "internal/proc_child.h"

extern char **environ;

namespace {

// The environment of a child cut down to PATH. Pointing environ at this array, instead of
// clearenv and setenv, keeps the child free of allocation until it calls exec.
char *gPathOnlyEnviron[2];

void KeepOnlyPath() {
    char *pathEntry = nullptr;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "PATH=", 5) == 0) {
            pathEntry = *entry;
            break;
        }
    }
    gPathOnlyEnviron[0] = pathEntry;
    gPathOnlyEnviron[1] = nullptr;
    environ = gPathOnlyEnviron;
}

void CloseRange(long first, long last) {
    if (first > last) return;
    if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    for (long fd = first; fd <= last; ++fd) close(static_cast<int>(fd));
}

// Every descriptor from 3 up, except the report channels (-1: none).
void CloseFromThree(int keepA, int keepB) {
    const long openMax = sysconf(_SC_OPEN_MAX);
    long next = 3;
    for (long keep : {std::min(keepA, keepB), std::max(keepA, keepB)}) {
        if (keep < next || keep >= openMax) continue;
        CloseRange(next, keep - 1);
        next = keep + 1;
    }
    CloseRange(next, openMax - 1);
}

// The order is a contract: descriptors are closed only after the standard streams are set up,
// and the session and working directory belong to the process that finally goes on. The middle
// process of a detach tells its parent, through `detach`, that it could not fork.
void ApplyOptions(unsigned int flags, int keepFd, vexa::ChildReport &detach) {
    if (flags & NLIBC_FORK_PRIORITY_ZERO) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & NLIBC_FORK_ENV_PATH_ONLY) KeepOnlyPath();
    // The child goes on whether or not every lock file closed.
    if (flags & (NLIBC_FORK_CLOSE_LOCKS | NLIBC_FORK_CLOSE_FDS)) vexa::LockTableCloseInForkedChild();
    if (flags & NLIBC_FORK_NULL_STDIO) vexa::ProcNullStreams(vexa::kProcStdin | vexa::kProcStdout | vexa::kProcStderr);
    if (flags & NLIBC_FORK_CLOSE_FDS) CloseFromThree(keepFd, detach.childFd());
    if (flags & NLIBC_FORK_DETACH) {
        pid_t pid = fork();
        if (pid == -1) {
            detach.Tell(vexa::ChildReport::kFork, errno);
            _exit(255);
        }
        if (pid > 0) _exit(0);
        // The grandchild carries on, maybe for long: it must not keep its parent's reader waiting.
        detach.DropInChild();
        usleep(1);
    }
    if (flags & NLIBC_FORK_SETSID) setsid();
    if (flags & NLIBC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // Not examined: the child goes on in the directory it has.
        }
    }
}

}  // namespace

pid_t vexa::ProcForkWithOptions(unsigned int flags, int keepFd) {
    vexa::ChildReport detach;
    if (flags & NLIBC_FORK_DETACH) detach.Open();
    // The child must not write out the parent's buffered output a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1) {
        NLIBC_ERR_SET(NLIBC_ERR_FORK);
        return -1;
    }
    if (pid == 0) {
        ApplyOptions(flags, keepFd, detach);
        return 0;
    }
    if (!(flags & NLIBC_FORK_DETACH)) return pid;
    detach.CloseChildEnd();

    // The middle process ends at once; only its own end says whether the grandchild was made.
    int status = 0;
    const pid_t waited = vexa::ProcWaitPid(pid, &status);
    const int err = errno;
    // The middle process has ended: what it had to say is in the pipe already.
    detach.Receive([](int, int forkErrno) {
        VEXA_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%s]", forkErrno, vexa::ErrnoText(forkErrno).c_str());
    }, false);
    if (waited == -1) return err == ECHILD ? 1 : -1;
    // A middle process killed by a signal made no grandchild that the caller could count on.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

extern "C" {

pid_t NLIBCProcForkEx(unsigned int flags) { return vexa::ProcForkWithOptions(flags, -1); }

}  // extern "C"
