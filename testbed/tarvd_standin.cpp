// A stand-in for the unit's tarvd daemon, run inside the unit as /.testbed/bin/tarvd:
//
//   tarvd [SECONDS]   starts a process named tarvd that ends by itself after SECONDS (a decimal
//                     fraction is allowed) or, without SECONDS, lives until it is killed; prints
//                     its pid and returns at once, so that a setup writes the pid file with
//                     "/.testbed/bin/tarvd 1.5 >/var/run/tarvd.pid"
//
// The daemon's own parent stays beside it and reaps it the moment it ends, so that its pid stops
// answering at once, whoever started the stand-in.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Detached from the caller's streams, so that a caller reading them sees their end.
void Detach() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
}

[[noreturn]] void Live(double seconds) {
    if (seconds < 0) {
        for (;;) pause();
    }
    timespec left = {static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
    while (0 != nanosleep(&left, &left) && EINTR == errno) {
    }
    _exit(0);
}

}  // namespace

int main(int argc, char *argv[]) {
    double seconds = -1;
    if (2 == argc) {
        char *end = nullptr;
        seconds = std::strtod(argv[1], &end);
        if (end == argv[1] || '\0' != *end || !(seconds >= 0)) argc = 0;
    }
    if (argc > 2 || 0 == argc) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    int ready[2];
    if (0 != pipe2(ready, O_CLOEXEC)) return 1;
    const pid_t keeper = fork();
    if (keeper < 0) return 1;
    if (0 == keeper) {
        close(ready[0]);
        setsid();
        const pid_t daemon = fork();
        if (0 == daemon) {
            close(ready[1]);
            Detach();
            Live(seconds);
        }
        // Only the daemon goes by the daemon's name.
        prctl(PR_SET_NAME, "tarvd-keeper");
        ssize_t n = write(ready[1], &daemon, sizeof daemon);
        (void)n;
        close(ready[1]);
        Detach();
        int status = 0;
        while (daemon > 0 && waitpid(daemon, &status, 0) < 0 && EINTR == errno) {
        }
        _exit(0);
    }
    close(ready[1]);
    pid_t daemon = -1;
    if (read(ready[0], &daemon, sizeof daemon) != static_cast<ssize_t>(sizeof daemon) || daemon <= 0) return 1;
    std::printf("%d\n", static_cast<int>(daemon));
    return 0;
}
