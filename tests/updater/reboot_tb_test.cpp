// The reboot diversion and the next power-on in a unit: the testbed's /sbin with its recording
// power controls, its hardware driver and clocks, and its tarvd stand-in. Each test runs in a unit
// of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../lib/logged_lines.h"
#include "../lib/periphery.h"
#include "../lib/test_files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <vexa/external.h>

#include "updater_reboot.h"

namespace fs = std::filesystem;

// While armed, the next shell command's shell is killed by SIGKILL before it runs anything. The
// program's system() calls are this one: it is defined in the test executable.
std::atomic<bool> gKillNextShell{false};

extern "C" int system(const char *command) {
    using SystemFn = int (*)(const char *);
    static const auto real = reinterpret_cast<SystemFn>(dlsym(RTLD_NEXT, "system"));
    return real(gKillNextShell.exchange(false) ? "kill -KILL $$" : command);
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vexa_test::BiosRequest;
using vexa_test::ReadAll;
using vexa_test::TakeBiosRequests;
using vexa_test::WriteAll;

constexpr const char *kUpdaterText = "#!/bin/sh\necho the updater\n";

// The texts the routines logged, each checked for and stripped of its "file:line " prefix.
std::vector<std::string> Logged() {
    std::vector<std::string> texts;
    for (const auto &line : vexa_test::gLogLines) {
        EXPECT_EQ(LOG_ERR, line.priority) << line.text;
        const std::string prefix = "updater_reboot.cpp:";
        const size_t blank = line.text.find(' ');
        EXPECT_EQ(0u, line.text.rfind(prefix, 0)) << line.text;
        EXPECT_NE(std::string::npos, blank) << line.text;
        EXPECT_EQ(std::string::npos,
                  line.text.substr(prefix.size(), blank - prefix.size()).find_first_not_of("0123456789"))
            << line.text;
        texts.push_back(blank == std::string::npos ? line.text : line.text.substr(blank + 1));
    }
    vexa_test::gLogLines.clear();
    return texts;
}

// The power-on the driver was given: "HH:MM/DAYS" of the one entry of an enabled record of one
// entry, or what was wrong with the record.
std::string ScheduleSent(const std::vector<BiosRequest> &sent) {
    for (const BiosRequest &request : sent) {
        if (request.which != 19) continue;
        AUTO_POWER_ON_INFO info = {};
        if (request.arg.size() != sizeof info) return "a record of " + std::to_string(request.arg.size()) + " bytes";
        std::memcpy(&info, request.arg.data(), sizeof info);
        if (info.count != 1 || info.enabled != 1) return "count " + std::to_string(info.count);
        for (int i = 1; i < VEXA_POWER_ON_MAX_ENTRIES; ++i) {
            if (info.entries[i].hour || info.entries[i].minute || info.entries[i].weekdays) return "more entries";
        }
        char text[32];
        std::snprintf(text, sizeof text, "%02u:%02u/%02x", info.entries[0].hour, info.entries[0].minute,
                      info.entries[0].weekdays);
        return text;
    }
    return "none";
}

class NextPowerOn : public ::testing::Test {
protected:
    void SetUp() override {
        vexa_test::MakeBiosDevice();
        vexa_test::SetZone("UTC0");
        vexa_test::gLogLines.clear();
    }
};

TEST_F(NextPowerOn, TheInstalledSystemPowersOnTwoMinutesOnInLocalTime) {
    const struct {
        const char *zone;
        int hour, minute, second;  // the wall clock, UTC
        const char *sent;          // the driver's entry, UTC
    } cases[] = {
        {"UTC0", 10, 20, 29, "10:22/7f"},
        {"UTC0", 10, 20, 30, "10:23/7f"},
        {"UTC0", 10, 57, 29, "10:59/7f"},
        {"UTC0", 10, 58, 30, "11:01/7f"},
        // Minute 61 is minute 1 of the next hour, hour 24 hour 0.
        {"UTC0", 23, 58, 45, "00:01/7f"},
        // Local 10:20:29 eight hours east: 10:22 local, 02:22 in UTC, every day still.
        {"XXX-8", 2, 20, 29, "02:22/7f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" +
                     std::to_string(c.second));
        vexa_test::SetZone(c.zone);
        vexa_test::SetWallClock(2024, 3, 5, c.hour, c.minute, c.second);
        EXPECT_EQ(0, UPDTScheduleNextPowerOn());
        const std::vector<BiosRequest> sent = TakeBiosRequests();
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(c.sent, ScheduleSent(sent));
        EXPECT_EQ(1, sent[1].which);
        EXPECT_EQ(VEXA_UART_POWER_ON_ENABLED, *reinterpret_cast<const int *>(sent[1].arg.data()));
    }
    EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(NextPowerOn, TheInstallerAsksTheHardwareClockAndPowersOnSooner) {
    ASSERT_TRUE(fs::remove("/initrd"));
    vexa_test::SetWallClock(2024, 3, 5, 3, 0, 0);  // not asked
    const struct {
        int hour, minute, second;
        const char *sent;
    } cases[] = {
        {10, 59, 10, "11:00/7f"},
        {10, 58, 30, "11:00/7f"},
        {23, 59, 45, "00:01/7f"},
        {0, 0, 0, "00:01/7f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" + std::to_string(c.second));
        vexa_test::SetBiosClock(c.hour, c.minute, c.second);
        EXPECT_EQ(0, UPDTScheduleNextPowerOn());
        const std::vector<BiosRequest> sent = TakeBiosRequests();
        ASSERT_EQ(3u, sent.size());
        EXPECT_EQ(5, sent[0].which);
        EXPECT_EQ(c.sent, ScheduleSent(sent));
    }
    EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(NextPowerOn, AClockThatCannotBeReadSchedulesNothing) {
    ASSERT_TRUE(fs::remove("/initrd"));
    // A clock that lost its time gives no time of day to schedule from.
    for (const auto &clock : {std::vector<int>{10, 60, 0}, {24, 0, 0}, {10, 0, 60}, {255, 255, 255}}) {
        vexa_test::SetBiosClock(clock[0], clock[1], clock[2]);
        EXPECT_EQ(-1, UPDTScheduleNextPowerOn());
        EXPECT_EQ("none", ScheduleSent(TakeBiosRequests()));
        EXPECT_THAT(Logged(), ElementsAre("Failed to get current time."));
    }
    vexa_test::RefuseRequest("K5");
    EXPECT_EQ(-1, UPDTScheduleNextPowerOn());
    EXPECT_EQ("none", ScheduleSent(TakeBiosRequests()));
    EXPECT_THAT(Logged(), ElementsAre("Failed to get current time."));
    fs::remove("/dev/vexabios");
    EXPECT_EQ(-1, UPDTScheduleNextPowerOn());
    EXPECT_THAT(Logged(), ElementsAre("Failed to get device."));
}

TEST_F(NextPowerOn, ARefusedScheduleAsksForAManualOne) {
    vexa_test::SetWallClock(2024, 3, 5, 10, 20, 29);
    vexa_test::RefuseRequest("K19");
    EXPECT_EQ(-1, UPDTScheduleNextPowerOn());
    EXPECT_THAT(Logged(), ElementsAre("Failed to set next power-on. please do it manually."));
}

// tarvd has five seconds to end by itself, then it is killed; the schedule follows either way.
TEST_F(NextPowerOn, TarvdEndingByItselfIsWaitedFor) {
    vexa_test::SetWallClock(2024, 3, 5, 10, 20, 29);
    const pid_t tarvd = vexa_test::StartTarvd("1.5");
    ASSERT_GT(tarvd, 1);
    EXPECT_EQ(0, UPDTScheduleNextPowerOn());
    EXPECT_THAT(Logged(),
                ElementsAre("Waiting for tarvd terminatation --- 5", "Waiting for tarvd terminatation --- 4"));
    EXPECT_EQ("10:22/7f", ScheduleSent(TakeBiosRequests()));
}

TEST_F(NextPowerOn, TarvdThatNeverEndsIsKilled) {
    vexa_test::SetWallClock(2024, 3, 5, 10, 20, 29);
    const pid_t tarvd = vexa_test::StartTarvd("");
    ASSERT_GT(tarvd, 1);
    EXPECT_EQ(0, UPDTScheduleNextPowerOn());
    EXPECT_THAT(Logged(), ElementsAre("Waiting for tarvd terminatation --- 5", "Waiting for tarvd terminatation --- 4",
                                      "Waiting for tarvd terminatation --- 3", "Waiting for tarvd terminatation --- 2",
                                      "Waiting for tarvd terminatation --- 1", "Send SIGKILL to Tarvd"));
    EXPECT_EQ(-1, kill(tarvd, 0));
    EXPECT_EQ("10:22/7f", ScheduleSent(TakeBiosRequests()));
}

// A pid file outlives its daemon: a number that names no tarvd is neither waited for nor killed.
TEST_F(NextPowerOn, APidThatIsNoTarvdIsLeftAlone) {
    vexa_test::SetWallClock(2024, 3, 5, 10, 20, 29);
    const pid_t other = fork();
    ASSERT_LE(0, other);
    if (0 == other) {
        pause();
        _exit(0);
    }
    for (const std::string &content :
         {std::string(), std::string("none\n"), std::string("1\n"), std::to_string(other)}) {
        SCOPED_TRACE(content);
        WriteAll("/var/run/tarvd.pid", content);
        EXPECT_EQ(0, UPDTScheduleNextPowerOn());
        EXPECT_THAT(Logged(), IsEmpty());
        EXPECT_EQ("10:22/7f", ScheduleSent(TakeBiosRequests()));
    }
    EXPECT_EQ(0, kill(other, 0));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST(NetInstall, TheMarkerIsAnythingAtInitrd) {
    EXPECT_EQ(0, UPDTIsNetInstall());
    ASSERT_TRUE(fs::remove("/initrd"));
    EXPECT_EQ(1, UPDTIsNetInstall());
    WriteAll("/initrd", "");
    EXPECT_EQ(0, UPDTIsNetInstall());
}

// The unit's power controls and what they hold: "recorder" (the system's reboot program, the
// testbed's recorder), "updater", a link's target, or nothing.
class Diversion : public ::testing::Test {
protected:
    void SetUp() override {
        recorder_ = ReadAll("/sbin/reboot");
        ASSERT_NE("", recorder_);
        fs::create_directories(kPatch);
        WriteAll(fs::path(kPatch) / "updater", kUpdaterText);
        fs::permissions(fs::path(kPatch) / "updater", fs::perms(0755));
        ASSERT_EQ(0, chdir(kPatch));
        vexa_test::gLogLines.clear();
    }

    std::string What(const char *path) const {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (!fs::exists(status)) return "-";
        if (fs::is_symlink(status)) return "->" + fs::read_symlink(path).string();
        const std::string content = ReadAll(path);
        struct stat st = {};
        stat(path, &st);
        const std::string mode = (st.st_mode & 0777) == 0755 ? "" : " mode " + std::to_string(st.st_mode & 0777);
        if (content == recorder_) return "recorder" + mode;
        if (content == kUpdaterText) return "updater" + mode;
        return "other";
    }

    // reboot, reboot.bak, poweroff, halt.
    std::string State() const {
        return What("/sbin/reboot") + " " + What("/sbin/reboot.bak") + " " + What("/sbin/poweroff") + " " +
               What("/sbin/halt");
    }

    static constexpr const char *kPatch = "/volume1/patch";
    static constexpr const char *kSystem = "recorder - ->/sbin/reboot ->/sbin/reboot";
    std::string recorder_;
};

TEST_F(Diversion, DivertAndRestoreInTheInstalledSystem) {
    ASSERT_EQ(kSystem, State());
    ASSERT_EQ(0, UPDTDivertReboot());
    EXPECT_EQ("updater recorder recorder recorder", State());
    // Powering off the diverted unit runs the system's program under its own name.
    ASSERT_EQ(0, std::system("/sbin/poweroff"));
    EXPECT_EQ("/sbin/poweroff\n", ReadAll(vexa_test::kPowerLog));
    ASSERT_EQ(0, UPDTRestoreReboot());
    EXPECT_EQ(kSystem, State());
    EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(Diversion, TheInstallerLeavesPoweroffAndHaltAlone) {
    ASSERT_TRUE(fs::remove("/initrd"));
    ASSERT_EQ(0, UPDTDivertReboot());
    EXPECT_EQ("updater recorder ->/sbin/reboot ->/sbin/reboot", State());
    ASSERT_EQ(0, UPDTRestoreReboot());
    EXPECT_EQ(kSystem, State());
    EXPECT_THAT(Logged(), IsEmpty());
}

// A second diversion would put the updater's copy in the place of the saved system program.
TEST_F(Diversion, ASecondDiversionIsRefused) {
    ASSERT_EQ(0, UPDTDivertReboot());
    EXPECT_EQ(-1, UPDTDivertReboot());
    EXPECT_EQ("updater recorder recorder recorder", State());
    EXPECT_THAT(Logged(), ElementsAre("failed to backup reboot binary."));
    ASSERT_EQ(0, UPDTRestoreReboot());
    EXPECT_EQ(kSystem, State());
}

TEST_F(Diversion, RestoringWithoutTheSavedCopyChangesNothing) {
    EXPECT_EQ(-1, UPDTRestoreReboot());
    EXPECT_EQ(kSystem, State());
    // A saved copy that is a dangling link is none either.
    ASSERT_EQ(0, symlink("/sbin/nothing", "/sbin/reboot.bak"));
    EXPECT_EQ(-1, UPDTRestoreReboot());
    EXPECT_EQ("recorder ->/sbin/nothing ->/sbin/reboot ->/sbin/reboot", State());
    EXPECT_THAT(Logged(), ElementsAre("backup file does not exist.", "backup file does not exist."));
}

// A failure stops where it happens; the steps before it stay done.
TEST_F(Diversion, FailuresStopWhereTheyHappen) {
    ASSERT_TRUE(fs::remove(fs::path(kPatch) / "updater"));
    EXPECT_EQ(1, UPDTDivertReboot());  // cp's own status
    EXPECT_EQ("- recorder recorder recorder", State());
    EXPECT_THAT(Logged(), ElementsAre("failed to create new reboot."));

    ASSERT_EQ(-1, UPDTRestoreReboot());
    EXPECT_THAT(Logged(), ElementsAre("failed to remove replaced reboot."));
    WriteAll("/sbin/reboot", "");
    ASSERT_TRUE(fs::remove("/sbin/halt"));
    EXPECT_EQ(-1, UPDTRestoreReboot());
    EXPECT_EQ("recorder - - -", State());
    EXPECT_THAT(Logged(), ElementsAre("failed to remove replaced halt."));

    EXPECT_EQ(-1, UPDTDivertReboot());
    EXPECT_EQ("- recorder - -", State());
    EXPECT_THAT(Logged(), ElementsAre("failed to remove original poweroff."));
}

// A shell that a signal ended ran nothing to its end: that is a failure, not exit code 0.
TEST_F(Diversion, AKilledShellIsAFailedCommand) {
    gKillNextShell = true;
    EXPECT_EQ(128 + SIGKILL, UPDTDivertReboot());
    EXPECT_EQ("- recorder - -", State());
    EXPECT_THAT(Logged(), ElementsAre("failed to create new poweroff."));
}

class HandleReboot : public NextPowerOn {};

TEST_F(HandleReboot, OnlyTheNameRebootPowersOffAfterScheduling) {
    vexa_test::SetWallClock(2024, 3, 5, 10, 20, 29);
    EXPECT_EQ(-1, UPDTHandleReboot(nullptr));
    EXPECT_THAT(Logged(), ElementsAre("Invalid parameter."));
    for (const char *name : {"updater", "/sbin/reboot.bak", "/usr/bin/rebooter", "reboot/", ""}) {
        EXPECT_EQ(1, UPDTHandleReboot(name)) << name;
    }
    EXPECT_EQ("none", ScheduleSent(TakeBiosRequests()));
    EXPECT_FALSE(fs::exists(vexa_test::kPowerLog));

    for (const char *name : {"reboot", "/sbin/reboot", "./reboot"}) {
        EXPECT_EQ(0, UPDTHandleReboot(name)) << name;
        EXPECT_EQ("10:22/7f", ScheduleSent(TakeBiosRequests())) << name;
    }
    EXPECT_EQ("/sbin/poweroff\n/sbin/poweroff\n/sbin/poweroff\n", ReadAll(vexa_test::kPowerLog));
    EXPECT_THAT(Logged(), IsEmpty());
}

// Without a power-on to come the unit is not powered off.
TEST_F(HandleReboot, AFailedScheduleLeavesTheUnitOn) {
    fs::remove("/dev/vexabios");
    EXPECT_EQ(0, UPDTHandleReboot("/sbin/reboot"));
    EXPECT_FALSE(fs::exists(vexa_test::kPowerLog));
    EXPECT_THAT(Logged(), ElementsAre("Failed to set next power-on. please do it manually."));
}

}  // namespace
