// The testbed's periphery as a test inside a unit uses it (testbed/README.md): the hardware driver
// /dev/vexabios with its request log, clock and refusals; the wall clock; the recorded serial line
// /dev/ttyS1; the tarvd stand-in; the recording power controls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_files.h"

namespace vexa_test {

inline constexpr const char *kBiosLog = "/.testbed/vexabios.log";
inline constexpr const char *kSerialLog = "/.testbed/ttyS1.log";
inline constexpr const char *kPowerLog = "/.testbed/power.log";

// /dev/vexabios as `--vexabios` makes it: a node of its own, whose requests the driver library
// answers.
inline void MakeBiosDevice() {
    ASSERT_EQ(0, mknod("/dev/vexabios", S_IFCHR | 0600, makedev(1, 3))) << std::strerror(errno);
}

// The driver's clock reads hours, minutes and seconds so (numbers up to 255).
inline void SetBiosClock(int hours, int minutes, int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%d:%d:%d\n", hours, minutes, seconds);
    WriteAll("/.testbed/vexabios.clock", text);
}

// The driver refuses the request from now on ("K19", "M25", ...).
inline void RefuseRequest(const std::string &request) {
    std::ofstream("/.testbed/ioctl.refuse", std::ios::app) << request << "\n";
}

// The unit's wall clock stands at the UTC date and time given.
inline void SetWallClock(int year, int month, int day, int hour, int minute, int second) {
    struct tm utc = {};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    WriteAll("/.testbed/clock", std::to_string(timegm(&utc)) + "\n");
}

// The process's local time zone, as TZ gives it.
inline void SetZone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

inline std::string FromHex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// One request to /dev/vexabios as the driver logged it: "K 19 -> 0 HEX", "K 1 -> -1 EIO HEX".
struct BiosRequest {
    int which = 0;
    int result = 0;
    std::string error;  // errno's name for a refused request
    std::string arg;    // the whole argument (after the request, for 'K' 5)
};

// The requests since the last look, in order.
inline std::vector<BiosRequest> TakeBiosRequests() {
    std::vector<BiosRequest> requests;
    std::istringstream lines(ReadAll(kBiosLog));
    std::filesystem::remove(kBiosLog);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string k, arrow, hex;
        BiosRequest request;
        words >> k >> request.which >> arrow >> request.result;
        if (request.result < 0) words >> request.error;
        words >> hex;
        request.arg = FromHex(hex);
        requests.push_back(request);
    }
    return requests;
}

// The serial line's recorder (`--uart record`), started in this unit.
inline void StartSerialLine() { ASSERT_EQ(0, std::system("/.testbed/bin/uart record")); }
// A serial line whose every write fails (`--uart fail`).
inline void MakeFailingSerialLine() { ASSERT_EQ(0, std::system("/.testbed/bin/uart fail")); }

// One line of the recorder's log: an open, the bytes that arrived with the line's settings at
// that moment, or a close; the time in seconds of the monotonic clock.
struct SerialEvent {
    double time = 0;
    std::string what;  // "open", "data", "close"
    std::string bytes;
    unsigned ispeed = 0, ospeed = 0, cflag = 0, iflag = 0, oflag = 0, lflag = 0;
};

inline std::vector<SerialEvent> SerialLog() {
    std::vector<SerialEvent> events;
    std::istringstream lines(ReadAll(kSerialLog));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        SerialEvent event;
        words >> event.time >> event.what;
        if ("data" == event.what) {
            std::string hex, name;
            words >> hex >> name >> event.ispeed >> name >> event.ospeed >> name >> std::hex >> event.cflag >> name >>
                event.iflag >> name >> event.oflag >> name >> event.lflag;
            event.bytes = FromHex(hex);
        }
        events.push_back(event);
    }
    return events;
}

// The bytes that reached the line, all of them in order.
inline std::string SerialBytes() {
    std::string bytes;
    for (const SerialEvent &event : SerialLog()) bytes += event.bytes;
    return bytes;
}

inline size_t SerialCount(const std::string &what) {
    size_t count = 0;
    for (const SerialEvent &event : SerialLog()) count += event.what == what ? 1 : 0;
    return count;
}

// The recorder logs what it sees some moments after it happened: waits (a generous while, never
// a measure of speed) until the log shows what the check needs.
inline bool AwaitSerial(const std::function<bool()> &ready) {
    for (int attempt = 0; attempt < 400; ++attempt) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ready();
}

// Seconds of the monotonic clock, the recorder's clock.
inline double MonotonicNow() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The tarvd stand-in: a process named tarvd that ends after `seconds` ("" : never by itself);
// its pid, written to the daemon's pid file.
inline pid_t StartTarvd(const std::string &seconds) {
    FILE *out = popen(("/.testbed/bin/tarvd " + seconds).c_str(), "r");
    if (nullptr == out) return -1;
    int pid = -1;
    if (1 != std::fscanf(out, "%d", &pid)) pid = -1;
    pclose(out);
    if (pid > 0) WriteAll("/var/run/tarvd.pid", std::to_string(pid) + "\n");
    return pid;
}

}  // namespace vexa_test
