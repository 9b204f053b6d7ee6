// /dev/vexabios as the appliance's hardware driver answers it: the front-panel command record
// ('K' 1), the hardware clock ('K' 5) and the power-on schedule ('K' 19). Every request is logged
// with its whole argument; a scenario sets the clock and refuses requests.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/ioctl.h>

#include "driver_common.h"

namespace testbed {

namespace {

constexpr const char *kDevice = "/dev/vexabios";
constexpr const char *kLog = "/.testbed/vexabios.log";
constexpr const char *kClock = "/.testbed/vexabios.clock";

struct BiosRequest {
    unsigned long number;
    int which;
    size_t size;
};

// The numbers as the driver defines them: group 'K', read-write, the argument's size.
constexpr BiosRequest kRequests[] = {
    {_IOWR('K', 1, char[136]), 1, 136},
    {_IOWR('K', 5, char[7]), 5, 7},
    {_IOWR('K', 19, char[308]), 19, 308},
};

// The hardware clock: "HH:MM:SS" from the scenario (any numbers up to 255, so that a clock that
// lost its time can be played), else the unit's wall clock in local time.
void ReadClock(unsigned char *hms) {
    char text[64];
    unsigned h = 0, m = 0, s = 0;
    if (ReadSmallFile(kClock, text, sizeof text) && 3 == sscanf(text, "%u:%u:%u", &h, &m, &s) && h < 256 &&
        m < 256 && s < 256) {
        hms[0] = static_cast<unsigned char>(h);
        hms[1] = static_cast<unsigned char>(m);
        hms[2] = static_cast<unsigned char>(s);
        return;
    }
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    hms[0] = static_cast<unsigned char>(local.tm_hour);
    hms[1] = static_cast<unsigned char>(local.tm_min);
    hms[2] = static_cast<unsigned char>(local.tm_sec);
}

}  // namespace

bool AnswerBios(int fd, unsigned long request, void *arg, int *result) {
    const BiosRequest *known = nullptr;
    for (const BiosRequest &r : kRequests) {
        if (r.number == request) known = &r;
    }
    if (nullptr == known) return false;
    int err = 0;
    {
        KeepErrno keep;
        if (!IsOpenOn(fd, kDevice)) return false;
        unsigned char *bytes = static_cast<unsigned char *>(arg);
        if (nullptr == bytes) {
            err = EFAULT;
        } else if (Refused(5 == known->which ? "K5" : (1 == known->which ? "K1" : "K19"))) {
            err = EIO;
        } else if (5 == known->which) {
            // The driver fills seconds, minutes and hours; it leaves the rest of the argument alone.
            unsigned char hms[3];
            ReadClock(hms);
            bytes[0] = hms[2];
            bytes[1] = hms[1];
            bytes[2] = hms[0];
        }
        char line[1024];
        char hex[2 * 308 + 1] = "";
        if (nullptr != bytes) Hex(bytes, known->size, hex);
        int len = 0 == err ? snprintf(line, sizeof line, "K %d -> 0 %s\n", known->which, hex)
                           : snprintf(line, sizeof line, "K %d -> -1 %s %s\n", known->which, strerrorname_np(err), hex);
        if (len > 0) AppendLine(kLog, line, static_cast<size_t>(len));
    }
    *result = 0 == err ? 0 : -1;
    if (0 != err) errno = err;
    return true;
}

}  // namespace testbed
