// NLIBCProcForkEx: a fork whose child is prepared by the bits of an option word.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include <vexa/lock_table.h>
#include <vexa/proc.h>

#include "internal/errno_text.h"
#include "internal/error_record.h"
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

void CloseFromThree() {
    long openMax = sysconf(_SC_OPEN_MAX);
    if (openMax <= 3) return;
    if (close_range(3, static_cast<unsigned>(openMax - 1), 0) == 0) return;
    for (long fd = 3; fd < openMax; ++fd) close(static_cast<int>(fd));
}

// The order is a contract: descriptors are closed only after the standard streams are set up,
// and the session and working directory belong to the process that finally goes on.
void ApplyOptions(unsigned int flags) {
    if (flags & NLIBC_FORK_PRIORITY_ZERO) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & NLIBC_FORK_ENV_PATH_ONLY) KeepOnlyPath();
    // The child goes on whether or not every lock file closed.
    if (flags & (NLIBC_FORK_CLOSE_LOCKS | NLIBC_FORK_CLOSE_FDS)) NLIBCFileLockTableCloseAll();
    if (flags & NLIBC_FORK_NULL_STDIO) vexa::ProcNullStreams(vexa::kProcStdin | vexa::kProcStdout | vexa::kProcStderr);
    if (flags & NLIBC_FORK_CLOSE_FDS) CloseFromThree();
    if (flags & NLIBC_FORK_DETACH) {
        pid_t pid = fork();
        if (pid == -1) {
            int err = errno;
            VEXA_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%s]", err, vexa::ErrnoText(err).c_str());
            _exit(255);
        }
        if (pid > 0) _exit(0);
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

extern "C" {

pid_t NLIBCProcForkEx(unsigned int flags) {
    // The child must not write out the parent's buffered output a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1) {
        NLIBC_ERR_SET(NLIBC_ERR_FORK);
        return -1;
    }
    if (pid == 0) {
        ApplyOptions(flags);
        return 0;
    }
    if (!(flags & NLIBC_FORK_DETACH)) return pid;

    // The middle process ends at once; only its own end says whether the grandchild was made.
    int status = 0;
    if (vexa::ProcWaitPid(pid, &status) == -1) return errno == ECHILD ? 1 : -1;
    // A middle process killed by a signal made no grandchild that the caller could count on.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

}  // extern "C"
