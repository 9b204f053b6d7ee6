// NLIBCProcExecl and NLIBCProcExec: run a program with execv and wait for its exit code.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <fcntl.h>
#include <unistd.h>

#include <vexa/proc.h>

#include "internal/child_report.h"
#include "internal/eintr_retry.h"
#include "internal/error_record.h"
#include "internal/owner_credentials.h"
#include "internal/proc_child.h"

namespace {

// With SA_NOCLDWAIT on SIGCHLD the kernel reaps the child itself and the wait finds nothing;
// the flag is off for the length of the call and set again afterwards.
class NoChildWaitLift {
public:
    NoChildWaitLift() noexcept {
        struct sigaction action {};
        if (sigaction(SIGCHLD, nullptr, &action) == 0 && (action.sa_flags & SA_NOCLDWAIT)) {
            action.sa_flags &= ~SA_NOCLDWAIT;
            sigaction(SIGCHLD, &action, nullptr);
            lifted_ = true;
        }
    }
    NoChildWaitLift(const NoChildWaitLift &) = delete;
    NoChildWaitLift &operator=(const NoChildWaitLift &) = delete;
    ~NoChildWaitLift() {
        if (!lifted_) return;
        vexa::ErrnoKeeper keep;
        struct sigaction action {};
        if (sigaction(SIGCHLD, nullptr, &action) == 0) {
            action.sa_flags |= SA_NOCLDWAIT;
            sigaction(SIGCHLD, &action, nullptr);
        }
    }

private:
    bool lifted_ = false;
};

// Async-signal-safe from the fork on: the owner was looked up by the parent, and a failure to
// take on the owner's groups is told to the parent, which logs it.
[[noreturn]] void ExecChild(const char *szPath, const vexa::OwnerSwitch *pOwner, const vexa::ChildReport &report,
                            char *const argv[]) {
    bool groupsFailed = false;
    if (nullptr == pOwner || pOwner->Apply(groupsFailed)) {
        execv(szPath, argv);
    } else if (groupsFailed) {
        report.Tell(vexa::ChildReport::kInitGroups, errno);
    }
    // The parent sees exit code 255: the program did not start.
    _exit(255);
}

int WaitForExitCode(pid_t pid) {
    int status = 0;
    if (vexa::ProcWaitPid(pid, &status) == -1) return errno == ECHILD ? 0 : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

extern "C" {

int NLIBCProcExecl(const char *szPath, unsigned int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    vexa::UniqueMalloc<char *> argv = vexa::ProcArgvBuild(szPath, ap);
    va_end(ap);
    if (!argv) {
        NLIBC_ERR_SET(NLIBC_ERR_FAILED);
        return -1;
    }

    // Everything the child needs is looked up before the fork, with the lookups' own log lines.
    vexa::OwnerSwitch owner;
    vexa::ChildReport report;
    if (flags & NLIBC_EXEC_AS_OWNER) {
        // The child runs a relative path from "/" when it changes there first: the owner is
        // that file's, not the one of the same name below this process's directory.
        vexa::UniqueFd root;
        if (flags & NLIBC_FORK_CHDIR_ROOT) root.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        owner.Prepare(szPath, root ? root.get() : AT_FDCWD);
        report.Open();
    }

    int result;
    {
        NoChildWaitLift lift;
        pid_t pid = vexa::ProcForkWithOptions(flags, report.childFd());
        if (pid == 0) ExecChild(szPath, (flags & NLIBC_EXEC_AS_OWNER) ? &owner : nullptr, report, argv.get());
        report.CloseChildEnd();
        // Until the child has executed the program or given up: a switch that failed is logged
        // before the wait, as the child itself would have logged it.
        if (pid != -1) report.Receive([&owner](int, int err) { owner.LogGroupsFailure(err); }, true);
        if (pid == -1) {
            result = -1;
        } else if (flags & NLIBC_FORK_DETACH) {
            // 1 stands for a detached grandchild, which is nobody's child of ours to wait for.
            result = 0;
        } else {
            result = WaitForExitCode(pid);
        }
    }
    if (result == -1) NLIBC_ERR_SET(NLIBC_ERR_FAILED);
    return result;
}

int NLIBCProcExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4) {
    return NLIBCProcExecl(szPath,
                          NLIBC_FORK_PRIORITY_ZERO | NLIBC_FORK_SETSID | NLIBC_FORK_CHDIR_ROOT |
                              NLIBC_FORK_ENV_PATH_ONLY | NLIBC_FORK_CLOSE_LOCKS | NLIBC_FORK_NULL_STDIO,
                          szArg1, szArg2, szArg3, szArg4, static_cast<const char *>(nullptr));
}

}  // extern "C"
