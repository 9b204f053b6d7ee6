// The testbed's driver library: preloaded into every process of the unit through its
// /etc/ld.so.preload, it plays the parts of the unit's kernel that this machine lacks (kernel call
// 405, the hardware driver's requests, the MSys requests on /dev/mtd0), records what the product
// writes in place (the progress file), and shows the wall clock a scenario set.
//
// Kept free of the C++ runtime and of sanitizers: it loads into /bin/sh, cp and dd as much as
// into the updater.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "driver_common.h"

namespace {

using testbed::AppendLine;

constexpr const char *kCall405Mode = "/.testbed/call405";
constexpr const char *kCall405Log = "/.testbed/call405.log";
constexpr const char *kProgressFile = "/tmp/update.progress";
constexpr const char *kProgressLog = "/.testbed/progress.log";
constexpr long kSysMtdBuffer = 405;

// A 32-bit program built with a 64-bit clock reaches the C library's clock and ioctl under their
// 64-bit names (its headers rename the calls, and so the definitions below): the real functions
// are found under the same names.
#ifdef __USE_TIME_BITS64
#define TESTBED_CLOCK_NAME(plain, wide) wide
#else
#define TESTBED_CLOCK_NAME(plain, wide) plain
#endif

template <typename Fn>
Fn Real(std::atomic<Fn> &slot, const char *name) {
    Fn fn = slot.load(std::memory_order_acquire);
    if (nullptr == fn) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

// The scenario's choice for kernel call 405, read afresh each time: "ok", "fail-reserve",
// "fail-release"; anything else, or no file, is a kernel without the call.
enum class Mode405 { kEnosys, kOk, kFailReserve, kFailRelease };

Mode405 ReadMode405() {
    int fd = open(kCall405Mode, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Mode405::kEnosys;
    char word[32] = {};
    ssize_t n = read(fd, word, sizeof(word) - 1);
    close(fd);
    if (n <= 0) return Mode405::kEnosys;
    word[strcspn(word, " \t\r\n")] = '\0';
    if (0 == strcmp(word, "ok")) return Mode405::kOk;
    if (0 == strcmp(word, "fail-reserve")) return Mode405::kFailReserve;
    if (0 == strcmp(word, "fail-release")) return Mode405::kFailRelease;
    return Mode405::kEnosys;
}

long Call405(long arg) {
    int err = 0;
    switch (ReadMode405()) {
    case Mode405::kEnosys: err = ENOSYS; break;
    case Mode405::kOk: break;
    case Mode405::kFailReserve: err = (1 == arg) ? EPERM : 0; break;
    case Mode405::kFailRelease: err = (0 == arg) ? EPERM : 0; break;
    }
    char line[64];
    int len = err ? snprintf(line, sizeof(line), "405 %ld -> -1 %s\n", arg, ENOSYS == err ? "ENOSYS" : "EPERM")
                  : snprintf(line, sizeof(line), "405 %ld -> 0\n", arg);
    if (len > 0) AppendLine(kCall405Log, line, static_cast<size_t>(len));
    if (0 == err) return 0;
    errno = err;
    return -1;
}

// The scenario's power cut at a progress record: /.testbed/kill-progress holds how many more times
// the record is to be written (this one included), the cut as the scenario named it, and the record.
// At the last of them this process's whole group (the updater and its cp or dd children) is killed,
// right after the record was written and logged.
constexpr const char *kProgressCut = "/.testbed/kill-progress";
constexpr const char *kCutLog = "/.testbed/power-cut.log";

size_t TrimBlanks(const char *text, size_t len) {
    while (len > 0 && (' ' == text[len - 1] || '\n' == text[len - 1])) --len;
    return len;
}

void CutPowerAtRecord(const char *record, size_t len) {
    int fd = open(kProgressCut, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    flock(fd, LOCK_EX);
    char cut[4096];
    ssize_t n = pread(fd, cut, sizeof(cut) - 1, 0);
    cut[n > 0 ? n : 0] = '\0';
    char *name = strchr(cut, '\n');
    char *wanted = nullptr != name ? strchr(name + 1, '\n') : nullptr;
    len = TrimBlanks(record, len);
    if (nullptr == wanted || TrimBlanks(wanted + 1, strlen(wanted + 1)) != len || 0 != memcmp(wanted + 1, record, len)) {
        close(fd);
        return;
    }
    unsigned long count = strtoul(cut, nullptr, 10);
    if (count > 1) {
        char rewritten[sizeof(cut) + 24];
        int head = snprintf(rewritten, sizeof(rewritten), "%lu%s", count - 1, name);
        if (head > 0 && 0 == ftruncate(fd, 0)) {
            ssize_t written = pwrite(fd, rewritten, static_cast<size_t>(head), 0);
            (void)written;
        }
        close(fd);
        return;
    }
    unlink(kProgressCut);
    close(fd);
    AppendLine(kCutLog, name + 1, static_cast<size_t>(wanted - name));
    kill(0, SIGKILL);
}

// Appends the progress file's whole content as one line of the progress log.
void RecordProgress() {
    int fd = open(kProgressFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char record[4096];
    size_t len = 0;
    while (len < sizeof(record) - 1) {
        ssize_t n = read(fd, record + len, sizeof(record) - 1 - len);
        if (n < 0 && EINTR == errno) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    record[len++] = '\n';
    AppendLine(kProgressLog, record, len);
    CutPowerAtRecord(record, len);
}

// A stream that may have rewritten the progress file; one that only read it (od, a scenario's
// own check) wrote no record.
bool IsProgressWriter(int fd) {
    if (fd < 0) return false;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || O_RDONLY == (flags & O_ACCMODE)) return false;
    return testbed::IsOpenOn(fd, kProgressFile);
}

// The unit's wall clock as the scenario set it: the second in /.testbed/clock, standing still, so
// that a check of "the time now" sees one reading however long it takes. No file: this machine's.
constexpr const char *kWallClock = "/.testbed/clock";

bool WallClock(time_t *seconds) {
    testbed::KeepErrno keep;
    char text[64];
    if (!testbed::ReadSmallFile(kWallClock, text, sizeof text)) return false;
    char *end = nullptr;
    const long long value = strtoll(text, &end, 10);
    if (end == text) return false;
    *seconds = static_cast<time_t>(value);
    return true;
}

bool IsWallClock(clockid_t clock) { return CLOCK_REALTIME == clock || CLOCK_REALTIME_COARSE == clock; }

using SyscallFn = long (*)(long, long, long, long, long, long, long);
using FcloseFn = int (*)(FILE *);
using IoctlFn = int (*)(int, unsigned long, void *);
using TimeFn = time_t (*)(time_t *);
using GettimeofdayFn = int (*)(struct timeval *, void *);
using ClockGettimeFn = int (*)(clockid_t, struct timespec *);
using TimespecGetFn = int (*)(struct timespec *, int);
std::atomic<SyscallFn> gRealSyscall{nullptr};
std::atomic<FcloseFn> gRealFclose{nullptr};
std::atomic<IoctlFn> gRealIoctl{nullptr};
std::atomic<TimeFn> gRealTime{nullptr};
std::atomic<GettimeofdayFn> gRealGettimeofday{nullptr};
std::atomic<ClockGettimeFn> gRealClockGettime{nullptr};
std::atomic<TimespecGetFn> gRealTimespecGet{nullptr};

#ifdef TESTBED_EMULATED_PROGRAM
// Under the emulator the process bears the emulator's name; on the unit it bears the program's,
// which the flash's log and the scenarios' process checks read.
__attribute__((constructor)) void NameAfterTheProgram() {
    testbed::KeepErrno keep;
    prctl(PR_SET_NAME, program_invocation_short_name, 0, 0, 0);
}
#endif

}  // namespace

extern "C" {

__attribute__((visibility("default"))) long syscall(long number, ...) noexcept {
    va_list ap;
    va_start(ap, number);
    // The kernel takes at most six arguments; like glibc's own wrapper, pass six along.
    long a[6];
    for (long &v : a) v = va_arg(ap, long);
    va_end(ap);
    if (kSysMtdBuffer == number) return Call405(a[0]);
    SyscallFn real = Real(gRealSyscall, "syscall");
    if (nullptr == real) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

__attribute__((visibility("default"))) int fclose(FILE *stream) {
    int saved = errno;
    bool progress = nullptr != stream && IsProgressWriter(fileno(stream));
    errno = saved;
    FcloseFn real = Real(gRealFclose, "fclose");
    if (nullptr == real) {
        errno = ENOSYS;
        return EOF;
    }
    int result = real(stream);
    if (progress) {
        // The caller reads errno after fclose; the record keeping must not change it.
        saved = errno;
        RecordProgress();
        errno = saved;
    }
    return result;
}

// The unit's devices that this machine lacks: /dev/vexabios, and the MSys requests on /dev/mtd0.
// Every other request goes to the kernel. The third argument is one word whatever the request,
// an address or a value.
__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int result = 0;
    if (testbed::AnswerBios(fd, request, arg, &result) || testbed::AnswerMsys(fd, request, arg, &result) ||
        testbed::ForwardFlash(fd, request, arg, &result)) {
        return result;
    }
    IoctlFn real = Real(gRealIoctl, TESTBED_CLOCK_NAME("ioctl", "__ioctl_time64"));
    if (nullptr == real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, arg);
}

// The wall clock, in each of the C library's ways of asking for it.
__attribute__((visibility("default"))) time_t time(time_t *t) noexcept {
    time_t now = 0;
    if (!WallClock(&now)) {
        TimeFn real = Real(gRealTime, TESTBED_CLOCK_NAME("time", "__time64"));
        if (nullptr == real) {
            errno = ENOSYS;
            return -1;
        }
        return real(t);
    }
    if (nullptr != t) *t = now;
    return now;
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept {
    GettimeofdayFn real = Real(gRealGettimeofday, TESTBED_CLOCK_NAME("gettimeofday", "__gettimeofday64"));
    if (nullptr == real) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(tv, tz);
    time_t now = 0;
    if (0 == result && WallClock(&now)) *tv = {now, 0};
    return result;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec *ts) noexcept {
    time_t now = 0;
    if (IsWallClock(clock) && WallClock(&now)) {
        *ts = {now, 0};
        return 0;
    }
    ClockGettimeFn real = Real(gRealClockGettime, TESTBED_CLOCK_NAME("clock_gettime", "__clock_gettime64"));
    if (nullptr == real) {
        errno = ENOSYS;
        return -1;
    }
    return real(clock, ts);
}

__attribute__((visibility("default"))) int timespec_get(struct timespec *ts, int base) noexcept {
    time_t now = 0;
    if (TIME_UTC == base && WallClock(&now)) {
        *ts = {now, 0};
        return base;
    }
    TimespecGetFn real = Real(gRealTimespecGet, TESTBED_CLOCK_NAME("timespec_get", "__timespec_get64"));
    return nullptr == real ? 0 : real(ts, base);
}

}  // extern "C"
