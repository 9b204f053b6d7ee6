// NLIBCProcFork: a plain fork whose child has its standard streams on "/dev/null".
#include <cerrno>
#include <unistd.h>

#include <vexa/proc.h>

#include "internal/errno_text.h"
#include "internal/error_record.h"
#include "internal/proc_child.h"

extern "C" {

pid_t NLIBCProcFork(void) {
    pid_t pid = fork();
    if (pid == -1) {
        VEXA_LOG(LOG_ERR, "fork error, errno=%s", vexa::ErrnoText(errno).c_str());
        NLIBC_ERR_SET(NLIBC_ERR_FORK);
        return -1;
    }
    if (pid == 0) vexa::ProcNullStreams(vexa::kProcStdin | vexa::kProcStdout | vexa::kProcStderr);
    return pid;
}

}  // extern "C"
