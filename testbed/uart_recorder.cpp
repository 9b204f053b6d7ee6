// The unit's second serial line, /dev/ttyS1, for the front-panel controller that this machine
// lacks. Run inside the unit:
//
//   testbed-uart record   /dev/ttyS1 becomes the far end of a pseudo-terminal; a recorder in the
//                         background appends to /.testbed/ttyS1.log a line for each open and close
//                         of the line and for the bytes that arrive, with the line's settings at
//                         that moment
//   testbed-uart fail     /dev/ttyS1 opens, but every write to it fails (ENOSPC)
//
// Log lines begin with the time, in seconds of CLOCK_MONOTONIC (the clock a test can read too,
// and one a scenario's wall clock leaves alone):
//
//   TIME open
//   TIME data HEX ispeed N ospeed N cflag 0xX iflag 0xX oflag 0xX lflag 0xX
//   TIME close
//
// The line starts with the settings of a serial port the kernel has just made: 9600 baud, 8 data
// bits, receiver on, hang-up on close, modem lines ignored, canonical input with echo.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char *kLine = "/dev/ttyS1";
constexpr const char *kLog = "/.testbed/ttyS1.log";

[[noreturn]] void Die(const char *what) {
    std::fprintf(stderr, "testbed-uart: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

unsigned Baud(speed_t speed) {
    static const struct {
        speed_t code;
        unsigned baud;
    } kSpeeds[] = {{B0, 0},         {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
                   {B150, 150},     {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},
                   {B1800, 1800},   {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
                   {B38400, 38400}, {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
    for (const auto &s : kSpeeds) {
        if (s.code == speed) return s.baud;
    }
    return speed;
}

class Recorder {
public:
    Recorder(int master, int events, int log) : master_(master), events_(events), log_(log) {}

    [[noreturn]] void Run() {
        for (;;) {
            pollfd fds[2] = {{events_, POLLIN, 0}, {master_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && EINTR != errno) Die("poll");
            if (fds[0].revents & POLLIN) Events();
            Drain();
        }
    }

private:
    void Say(const char *text) {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[8192 + 256];
        const int len = std::snprintf(line, sizeof line, "%lld.%06ld %s\n", static_cast<long long>(now.tv_sec),
                                      now.tv_nsec / 1000, text);
        if (len > 0 && write(log_, line, static_cast<size_t>(len)) < 0) Die("write the log");
    }

    // The line's opens and closes, in order; the bytes that arrived by a close are logged before
    // it (though in a quick succession of openers they may be the next opener's).
    void Events() {
        alignas(inotify_event) char buf[4096];
        const ssize_t n = read(events_, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buf + at);
            if (event->mask & IN_OPEN) Say("open");
            if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                Drain();
                Say("close");
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }

    void Drain() {
        for (;;) {
            unsigned char bytes[4096];
            const ssize_t n = read(master_, bytes, sizeof bytes);
            if (n <= 0) return;
            termios settings = {};
            tcgetattr(master_, &settings);  // the master reports the line's own settings
            char text[8192 + 128];
            int len = std::snprintf(text, sizeof text, "data ");
            for (ssize_t i = 0; i < n; ++i) len += std::snprintf(text + len, 3, "%02x", bytes[i]);
            std::snprintf(text + len, sizeof text - static_cast<size_t>(len),
                          " ispeed %u ospeed %u cflag 0x%x iflag 0x%x oflag 0x%x lflag 0x%x",
                          Baud(cfgetispeed(&settings)), Baud(cfgetospeed(&settings)), settings.c_cflag,
                          settings.c_iflag, settings.c_oflag, settings.c_lflag);
            Say(text);
        }
    }

    int master_;
    int events_;
    int log_;
};

// The node that the line's far end is bound over, or the failing line itself.
void MakeNode(bool failing) {
    if (failing) {
        if (0 != mknod(kLine, S_IFCHR | 0660, makedev(1, 7))) Die("make /dev/ttyS1");
        return;
    }
    const int fd = open(kLine, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) Die("make /dev/ttyS1");
    close(fd);
}

int Record() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) Die("open a pseudo-terminal");
    char far[64];
    if (0 != grantpt(master) || 0 != unlockpt(master) || 0 != ptsname_r(master, far, sizeof far)) {
        Die("unlock the pseudo-terminal");
    }
    MakeNode(false);
    if (0 != mount(far, kLine, nullptr, MS_BIND, nullptr)) Die("bind the pseudo-terminal at /dev/ttyS1");

    // The recorder keeps the line open, so that it never hangs up between the product's commands
    // and keeps the settings the product gave it, as a serial port does.
    const int line = open(kLine, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line < 0) Die("open /dev/ttyS1");
    termios settings = {};
    if (0 != tcgetattr(line, &settings)) Die("read the line's settings");
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_cflag |= CLOCAL;
    if (0 != tcsetattr(line, TCSANOW, &settings)) Die("set the line");
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) Die("make the recorder's end non-blocking");

    // Watched from now on: the recorder's own open is not the product's.
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (events < 0 || inotify_add_watch(events, kLine, IN_OPEN | IN_CLOSE) < 0) Die("watch /dev/ttyS1");
    const int log = open(kLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) Die("open the log");

    const pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid > 0) return 0;
    // In the background, for as long as the unit lives; it ends with the unit's namespace.
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    Recorder(master, events, log).Run();
}

}  // namespace

int main(int argc, char *argv[]) {
    if (2 == argc && 0 == std::strcmp(argv[1], "record")) return Record();
    if (2 == argc && 0 == std::strcmp(argv[1], "fail")) {
        MakeNode(true);
        return 0;
    }
    std::fprintf(stderr, "usage: %s record | fail\n", argv[0]);
    return 2;
}
