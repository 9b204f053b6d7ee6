// Test helper for the testbed's self-test: does, inside a unit, what the product does.
//
//   testbed-probe call405            syscall(405, 1) then syscall(405, 0); prints each answer,
//                                    and says so when an ordinary syscall() is answered wrongly
//   testbed-probe syslog TEXT        syslog(LOG_AUTH | LOG_ERR, TEXT), without openlog
//   testbed-probe progress REC...    rewrites /tmp/update.progress in place with each record
//   testbed-probe ioctl DEV REQ ARG  opens DEV read-write and issues request REQ (a number, 0x...
//                                    allowed) with ARG: "=N" passes the number N itself, else ARG
//                                    is the argument's bytes in hexadecimal; prints the result,
//                                    errno's name and the argument's bytes afterwards
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int Call405() {
    for (long arg : {1L, 0L}) {
        errno = 0;
        long ret = syscall(405, arg);
        if (0 == ret) std::printf("405 %ld -> 0\n", arg);
        else std::printf("405 %ld -> %ld %s\n", arg, ret, strerrorname_np(errno));
    }
    if (syscall(SYS_getpid) != getpid()) std::printf("syscall(SYS_getpid) is not getpid()\n");
    return 0;
}

int Progress(int count, char **records) {
    for (int i = 0; i < count; ++i) {
        FILE *fp = std::fopen("/tmp/update.progress", "r+");
        if (nullptr == fp) fp = std::fopen("/tmp/update.progress", "w");
        if (nullptr == fp) return 1;
        flock(fileno(fp), LOCK_EX);
        std::fputs(records[i], fp);
        std::fflush(fp);
        flock(fileno(fp), LOCK_UN);
        if (0 != std::fclose(fp)) return 1;
    }
    return 0;
}

int Ioctl(const char *device, const char *request, const char *arg) {
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("open %s: %s\n", device, strerrorname_np(errno));
        return 1;
    }
    const unsigned long number = std::strtoul(request, nullptr, 0);
    std::string bytes;
    int ret = 0;
    errno = 0;
    if ('=' == arg[0]) {
        ret = ioctl(fd, number, static_cast<unsigned long>(std::strtol(arg + 1, nullptr, 0)));
    } else {
        for (const char *hex = arg; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
            bytes += static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16));
        }
        ret = ioctl(fd, number, bytes.data());
    }
    const int err = errno;
    std::printf("%d %s ", ret, 0 == ret ? "-" : strerrorname_np(err));
    for (unsigned char c : bytes) std::printf("%02x", c);
    std::printf("\n");
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc >= 2 && 0 == std::strcmp(argv[1], "call405")) return Call405();
    if (argc == 3 && 0 == std::strcmp(argv[1], "syslog")) {
        syslog(LOG_AUTH | LOG_ERR, "%s", argv[2]);
        return 0;
    }
    if (argc >= 2 && 0 == std::strcmp(argv[1], "progress")) return Progress(argc - 2, argv + 2);
    if (argc == 5 && 0 == std::strcmp(argv[1], "ioctl")) return Ioctl(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: %s call405 | syslog TEXT | progress RECORD... | ioctl DEV REQ ARG\n", argv[0]);
    return 2;
}
