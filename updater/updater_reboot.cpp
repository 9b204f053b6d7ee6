// The reboot diversion: a reboot of the unit becomes a power-off followed by an automatic power-on
// one to three minutes later, with the routines that put it in place and take it away.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vexa/external.h>
#include <vexa/proc.h>

#include "internal/handles.h"
#include "internal/log.h"
#include "updater_reboot.h"

namespace {

static_assert(VEXA_BIOS_GET_TIME == _IOWR('K', 5, unsigned char[7]));

constexpr const char *kReboot = "/sbin/reboot";
constexpr const char *kSavedReboot = "/sbin/reboot.bak";
constexpr const char *kPoweroff = "/sbin/poweroff";
constexpr const char *kHalt = "/sbin/halt";
constexpr const char *kTarvdPidFile = "/var/run/tarvd.pid";
constexpr const char *kInstalledMarker = "/initrd";
constexpr int kTarvdWaits = 5;

// A shell command's exit code: 255 when no shell could be started, 128+N when the shell itself
// was ended by signal N (a copy cut short is no success).
__attribute__((format(printf, 1, 2))) int RunCommand(const char *szFormat, ...) {
    char szCmd[4096];
    va_list ap;
    va_start(ap, szFormat);
    std::vsnprintf(szCmd, sizeof szCmd, szFormat, ap);
    va_end(ap);
    const int status = std::system(szCmd);
    if (-1 == status) return 255;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return (status & 0xFF00) >> 8;
}

// Whether the pid names the daemon itself: a pid file outlives its daemon, and the number in it
// may belong to another process by now (or be init's).
bool IsTarvd(int pid) {
    if (pid <= 1) return false;
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/%d/comm", pid);
    vexa::UniqueFile fp(std::fopen(szPath, "re"));
    char szName[32] = {};
    if (!fp || nullptr == std::fgets(szName, sizeof szName, fp.get())) return false;
    return std::string_view(szName) == "tarvd\n";
}

// tarvd writes the unit's state on its way out; it has five seconds for that.
void WaitForTarvd() {
    const int pid = NLIBCProcPidFileRead(kTarvdPidFile);
    if (pid <= 0 || !IsTarvd(pid)) return;
    for (int left = kTarvdWaits; left > 0; --left) {
        if (0 == NLIBCProcAlive(pid)) return;
        UPDT_LOG("Waiting for tarvd terminatation --- %d", left);
        sleep(1);
    }
    UPDT_LOG("Send SIGKILL to Tarvd");
    if (IsTarvd(pid)) kill(pid, SIGKILL);
    sleep(3);
}

struct ClockReading {
    int seconds;
    int minutes;
    int hours;
};

// The hardware clock, through the driver: false (logged) when it cannot be had or reads no time
// of day.
bool ReadHardwareClock(ClockReading &now) {
    vexa::UniqueFd bios(VEXABiosOpen());
    if (!bios) {
        UPDT_LOG("Failed to get device.");
        return false;
    }
    unsigned char clock[7] = {};
    if (ioctl(bios.get(), VEXA_BIOS_GET_TIME, clock) < 0) {
        UPDT_LOG("Failed to get current time.");
        return false;
    }
    now = {clock[0], clock[1], clock[2]};
    // A clock that has lost its time would give a power-on the hardware cannot keep.
    if (now.seconds > 59 || now.minutes > 59 || now.hours > 23) {
        UPDT_LOG("Failed to get current time.");
        return false;
    }
    return true;
}

ClockReading LocalClock() {
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    return {local.tm_sec, local.tm_min, local.tm_hour};
}

// poweroff and halt removed, then made anew from the reboot program by a command ("%s %s": the
// reboot program's path, then theirs), each step with its own failure line: 0, -1 or the status.
struct PowerControlSteps {
    const char *szRemoveFailed[2];
    const char *szCommand;
    const char *szMakeFailed[2];
};

int RemakePoweroffAndHalt(const PowerControlSteps &steps) {
    const char *paths[2] = {kPoweroff, kHalt};
    for (int i = 0; i < 2; ++i) {
        if (0 != unlink(paths[i])) {
            UPDT_LOG("%s", steps.szRemoveFailed[i]);
            return -1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        const int status = RunCommand(steps.szCommand, kReboot, paths[i]);
        if (0 != status) {
            UPDT_LOG("%s", steps.szMakeFailed[i]);
            return status;
        }
    }
    return 0;
}

}  // namespace

int UPDTIsNetInstall(void) {
    struct stat st;
    return 0 != stat(kInstalledMarker, &st) ? 1 : 0;
}

int UPDTScheduleNextPowerOn(void) {
    WaitForTarvd();

    // The installer has no local time of its own: it asks the hardware, and powers on sooner.
    ClockReading now = {};
    int step = 2;
    if (1 == UPDTIsNetInstall()) {
        if (!ReadHardwareClock(now)) return -1;
        step = 1;
    } else {
        now = LocalClock();
    }

    auto minute = static_cast<unsigned char>(now.minutes + step);
    int hour = now.hours;
    if (now.seconds > 29) ++minute;
    if (minute > 59) {
        minute -= 60;
        ++hour;
    }
    if (hour > 23) hour -= 24;

    AUTO_POWER_ON_INFO info = {};
    info.count = 1;
    info.enabled = 1;
    info.entries[0] = {minute, static_cast<unsigned char>(hour), 0x7F};
    if (VEXAExternalAutoPowerOnHwSet(&info) < 0) {
        UPDT_LOG("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

int UPDTDivertReboot(void) {
    // A second diversion would rename the updater's copy over the system's saved program.
    struct stat st;
    if (0 == lstat(kSavedReboot, &st) || 0 != rename(kReboot, kSavedReboot)) {
        UPDT_LOG("failed to backup reboot binary.");
        return -1;
    }
    // In the installed system poweroff and halt become copies of the saved program, which the
    // power-off after the schedule runs.
    if (0 == UPDTIsNetInstall()) {
        const int status =
            RemakePoweroffAndHalt({{"failed to remove original poweroff.", "failed to remove original halt."},
                                   "/bin/cp -af %s.bak %s",
                                   {"failed to create new poweroff.", "failed to create new halt."}});
        if (0 != status) return status;
    }
    const int status = RunCommand("/bin/cp -af updater %s", kReboot);
    if (0 != status) {
        UPDT_LOG("failed to create new reboot.");
        return status;
    }
    return 0;
}

int UPDTRestoreReboot(void) {
    struct stat st;
    if (0 != stat(kSavedReboot, &st)) {
        UPDT_LOG("backup file does not exist.");
        return -1;
    }
    if (0 != unlink(kReboot)) {
        UPDT_LOG("failed to remove replaced reboot.");
        return -1;
    }
    if (0 != rename(kSavedReboot, kReboot)) {
        UPDT_LOG("failed to restore reboot binary.");
        return -1;
    }
    if (1 == UPDTIsNetInstall()) return 0;
    return RemakePoweroffAndHalt({{"failed to remove replaced poweroff.", "failed to remove replaced halt."},
                                  "/bin/ln -s %s %s",
                                  {"failed to restore poweroff.", "failed to restore halt."}});
}

int UPDTHandleReboot(const char *szArgv0) {
    if (nullptr == szArgv0) {
        UPDT_LOG("Invalid parameter.");
        return -1;
    }
    const char *slash = std::strrchr(szArgv0, '/');
    if (0 != std::strcmp(nullptr == slash ? szArgv0 : slash + 1, "reboot")) return 1;
    // Without a power-on to come, powering off would leave the unit off for good.
    if (0 != UPDTScheduleNextPowerOn()) return 0;
    (void)RunCommand("%s", kPoweroff);
    return 0;
}
