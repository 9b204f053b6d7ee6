// What the child-process operations share: argument vectors, the retried wait, "/dev/null" streams.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/handles.h"

namespace vexa {

// {szPath, the arguments up to the first null pointer, null}. Built before the fork, so that the
// child of a parent with other threads need not allocate before execv.
inline UniqueMalloc<char *> ProcArgvBuild(const char *szPath, va_list ap) {
    va_list counting;
    va_copy(counting, ap);
    size_t count = 1;
    while (va_arg(counting, const char *) != nullptr) ++count;
    va_end(counting);

    UniqueMalloc<char *> argv(static_cast<char **>(std::malloc((count + 1) * sizeof(char *))));
    if (!argv) return argv;
    argv.get()[0] = const_cast<char *>(szPath);
    for (size_t i = 1; i < count; ++i) argv.get()[i] = const_cast<char *>(va_arg(ap, const char *));
    argv.get()[count] = nullptr;
    return argv;
}

// waitpid without options, again while a signal interrupts it; errno is the wait's own on -1.
inline pid_t ProcWaitPid(pid_t pid, int *pStatus) {
    pid_t result;
    do {
        result = waitpid(pid, pStatus, 0);
    } while (result == -1 && errno == EINTR);
    return result;
}

// NLIBCProcForkEx, with one descriptor that the child keeps through NLIBC_FORK_CLOSE_FDS: the
// channel on which an exec child reports its failures (-1: none).
pid_t ProcForkWithOptions(unsigned int flags, int keepFd);

enum : unsigned { kProcStdin = 1u << 0, kProcStdout = 1u << 1, kProcStderr = 1u << 2 };

// Puts "/dev/null" on the chosen standard streams; when it cannot be opened they stay as they
// are. Async-signal-safe: it runs between fork and exec.
inline void ProcNullStreams(unsigned streams) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target) {
        if (streams & (1u << target)) dup2(fd, target);
    }
    if (fd > 2) close(fd);
}

}  // namespace vexa
