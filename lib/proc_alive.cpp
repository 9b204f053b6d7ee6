// NLIBCProcAlive: whether a process exists, whoever it belongs to.
#include <cerrno>
#include <csignal>

#include <vexa/proc.h>

extern "C" {

int NLIBCProcAlive(pid_t pid) {
    if (kill(pid, 0) == 0) return 1;
    // EPERM: the process is there, it only belongs to someone else.
    return errno == EPERM ? 1 : 0;
}

}  // extern "C"
