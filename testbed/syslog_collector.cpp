// The unit's system-log collector: receives syslog(3) datagrams on /dev/log, writes one line each.
//
// Usage: testbed-syslog SOCKET OUTPUT
// Each message becomes "FACILITY.PRIORITY\tIDENT\tTEXT\n" in OUTPUT. On SIGTERM or SIGINT the
// collector reads whatever is still queued on the socket, writes it, and exits: a sender's
// send() has returned only once its datagram sits in that queue, so nothing sent is lost.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::array<const char *, 24> kFacilities = {
    "kern", "user",  "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp", "cron",  "authpriv", "ftp",  "ntp",    "security", "console", "clock",
    "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
constexpr std::array<const char *, 8> kPriorities = {"emerg",  "alert", "crit", "err",
                                                     "warning", "notice", "info", "debug"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "Mmm dd hh:mm:ss " as glibc's "%h %e %T " writes it.
bool IsTimestamp(std::string_view s) {
    if (s.size() < 16) return false;
    return s[3] == ' ' && s[6] == ' ' && s[9] == ':' && s[12] == ':' && s[15] == ' ' &&
           IsDigit(s[7]) && IsDigit(s[8]) && IsDigit(s[10]) && IsDigit(s[11]) &&
           IsDigit(s[13]) && IsDigit(s[14]);
}

// Turns one datagram into its line; the datagram's layout is "<PRI>TIMESTAMP IDENT[PID]: TEXT"
// with the timestamp and the pid optional, as glibc and logger send it.
std::string FormatMessage(std::string_view msg) {
    int pri = 8 * 1 + 5;  // user.notice for a datagram without "<PRI>", as other collectors do
    if (msg.size() > 2 && msg[0] == '<') {
        size_t end = msg.find('>');
        if (end != std::string_view::npos && end > 1 && end <= 4) {
            int value = 0;
            bool ok = true;
            for (size_t i = 1; i < end; ++i) {
                if (!IsDigit(msg[i])) ok = false;
                else value = value * 10 + (msg[i] - '0');
            }
            if (ok && value < 8 * 24) {
                pri = value;
                msg.remove_prefix(end + 1);
            }
        }
    }
    if (IsTimestamp(msg)) msg.remove_prefix(16);

    std::string_view ident;
    size_t colon = msg.find(':');
    // An ident has no blanks; text that merely holds a colon further on is not split.
    if (colon != std::string_view::npos && msg.substr(0, colon).find(' ') == std::string_view::npos) {
        ident = msg.substr(0, colon);
        msg.remove_prefix(colon + 1);
        if (!msg.empty() && msg[0] == ' ') msg.remove_prefix(1);
        if (!ident.empty() && ident.back() == ']') {
            size_t open = ident.rfind('[');
            if (open != std::string_view::npos) ident = ident.substr(0, open);
        }
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0')) msg.remove_suffix(1);

    std::string line;
    line.reserve(msg.size() + ident.size() + 32);
    int facility = pri >> 3;
    line += kFacilities[static_cast<size_t>(facility)];
    line += '.';
    line += kPriorities[static_cast<size_t>(pri & 7)];
    line += '\t';
    line += ident;
    line += '\t';
    for (char c : msg) {
        if (c == '\n') line += "#012";  // one message, one line
        else line += c;
    }
    line += '\n';
    return line;
}

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes every datagram queued on the socket; returns false only when the output fails.
bool Drain(int sock, int out, std::vector<char> &buf) {
    for (;;) {
        ssize_t n = recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (!WriteAll(out, FormatMessage(std::string_view(buf.data(), static_cast<size_t>(n))))) {
            std::perror("testbed-syslog: write");
            return false;
        }
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET OUTPUT\n", argv[0]);
        return 2;
    }
    const std::string socketPath = argv[1];
    const std::string tmpPath = socketPath + ".new";

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sigfd < 0) {
        std::perror("testbed-syslog: signalfd");
        return 1;
    }

    int out = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) {
        std::fprintf(stderr, "testbed-syslog: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }

    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (sock < 0 || tmpPath.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "testbed-syslog: cannot make a socket at %s\n", socketPath.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, tmpPath.c_str(), tmpPath.size() + 1);
    unlink(tmpPath.c_str());
    // Bound under a side name and renamed into place, so that whoever sees /dev/log finds it ready.
    if (0 != bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) ||
        0 != chmod(tmpPath.c_str(), 0666) || 0 != rename(tmpPath.c_str(), socketPath.c_str())) {
        std::fprintf(stderr, "testbed-syslog: %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    int rcvbuf = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));

    // Larger than any datagram a local sender can queue.
    std::vector<char> buf(256 * 1024);
    pollfd fds[2] = {{sock, POLLIN, 0}, {sigfd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("testbed-syslog: poll");
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            if (!Drain(sock, out, buf)) return 1;
        }
        if (fds[1].revents & POLLIN) break;
    }
    bool ok = Drain(sock, out, buf);
    unlink(socketPath.c_str());
    return ok ? 0 : 1;
}
