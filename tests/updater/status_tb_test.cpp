// The progress, message and update-log files, and the shell routine; run inside a testbed unit.
#include <gtest/gtest.h>

#include "../lib/child_process.h"
#include "../lib/test_files.h"
#include "../lib/unit_syslog.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "updater.h"

namespace {

using vexa_test::ReadAll;

}  // namespace

TEST(Progress, RecordsAreCappedAndRewrittenInPlace) {
    const struct {
        UpdtPhase letter;
        int number;
        const char *file;  // the whole file afterwards
    } cases[] = {
        {UPDT_PHASE_FLASH, 150, "P:100:      "},
        {UPDT_PHASE_COPY, 0, "C:0:      " "  "},  // the older record's last blanks stay
        {UPDT_PHASE_COPY, -26, "C:-26:      "},
        {UPDT_PHASE_FINISHED, 0, "R:0:      " "  "},
    };
    unlink(UPDT_PROGRESS_FILE);
    for (const auto &c : cases) {
        UPDTSetProgress(c.letter, c.number);
        EXPECT_EQ(c.file, ReadAll(UPDT_PROGRESS_FILE)) << c.letter << " " << c.number;
    }
}

TEST(Progress, GivesUpWhileAnotherProcessHoldsTheLock) {
    UPDTSetProgress(UPDT_PHASE_ANALYSIS, 10);
    {
        vexa_test::Child holder([](const vexa_test::Child::Link &link) {
            int fd = open(UPDT_PROGRESS_FILE, O_RDWR);
            if (fd < 0 || 0 != flock(fd, LOCK_EX)) return 1;
            link.Say("locked");
            link.Await();
            return 0;
        });
        std::string line;
        ASSERT_TRUE(holder.Line(line, 5000));
        ASSERT_EQ("locked", line);

        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-2, UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "P:0:      ", 1));
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(-2, UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "P:0:      ", 0));
        EXPECT_EQ("A:10:      ", ReadAll(UPDT_PROGRESS_FILE));  // the record is lost, the old one stays
        // Twenty retries with a pause of 337 microseconds: over long before any holder lets go.
        EXPECT_LT(waited, std::chrono::milliseconds(1500));
    }  // the holder is killed, and its lock goes with it
    EXPECT_EQ(0, UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "P:0:      ", 1));
}

TEST(Progress, MissingFileIsCreated) {
    unlink(UPDT_PROGRESS_FILE);
    UPDTSetProgress(UPDT_PHASE_ANALYSIS, 10);
    EXPECT_EQ("A:10:      ", ReadAll(UPDT_PROGRESS_FILE));
}

// /tmp is anyone's: a link planted at the progress file, dangling or not, is not followed. The
// record is lost; the link and its target stay as they are, and nothing is made where it points.
TEST(Progress, ALinkAtThePathIsNotWrittenThrough) {
    const std::string target = "/var/run/kept";
    vexa_test::WriteAll(target, "0123456789abcdef");
    for (const char *linkTarget : {"/var/run/kept", "/var/run/made"}) {
        SCOPED_TRACE(linkTarget);
        unlink(UPDT_PROGRESS_FILE);
        ASSERT_EQ(0, symlink(linkTarget, UPDT_PROGRESS_FILE));
        EXPECT_EQ(-1, UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "P:0:      ", 1));
        char linked[64] = {};
        EXPECT_GT(readlink(UPDT_PROGRESS_FILE, linked, sizeof linked - 1), 0);
        EXPECT_STREQ(linkTarget, linked);
        EXPECT_EQ("0123456789abcdef", ReadAll(target));
        EXPECT_NE(0, access("/var/run/made", F_OK));
    }
    unlink(UPDT_PROGRESS_FILE);
}

TEST(Execute, JudgesTheCommandByItsExitStatus) {
    EXPECT_EQ(0, UPDTExecute("exit 0"));
    EXPECT_EQ(-1, UPDTExecute(nullptr));
    EXPECT_EQ(-1, UPDTExecute("exit 3"));
    EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", "UPDTExecute(")) << ReadAll("/var/log/messages");
    EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", "): failed to execute cmd=[exit 3], ret = 3"));
    EXPECT_EQ(std::string::npos, ReadAll("/var/log/messages").find("cmd=[exit 0]"));
}

// A shell that is itself killed has not run its command to the end: that is a failure.
TEST(Execute, AShellEndedByASignalIsAFailure) {
    EXPECT_EQ(-1, UPDTExecute("kill -9 $$"));
    EXPECT_TRUE(unit_syslog::HasLineContaining("user.err", "failed to execute cmd=[kill -9 $$], ret = 137"));
}

// The same for the status that the mounts, the umount and the migration copy read: a killed shell
// is no exit status 0.
TEST(ShellStatus, IsTheExitStatusOrTheSignalAbove128) {
    EXPECT_EQ(0, UPDTShellStatus("exit 0"));
    EXPECT_EQ(3, UPDTShellStatus("exit 3"));
    EXPECT_EQ(137, UPDTShellStatus("kill -9 $$"));
}

TEST(UpdateLog, AppendsAStampedLine) {
    unlink(UPDT_UPDATE_LOG);
    setenv("TZ", "UTC", 1);
    tzset();
    auto stampOf = [](time_t when) {
        char stamp[32];
        struct tm utc;
        gmtime_r(&when, &utc);
        strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &utc);
        return std::string(stamp);
    };
    std::string before = stampOf(time(nullptr));
    UPDTWriteLog("x");
    UPDTWriteLog(nullptr);
    std::string after = stampOf(time(nullptr));

    std::string log = ReadAll(UPDT_UPDATE_LOG);
    ASSERT_EQ(22u, log.size()) << log;
    std::string stamp = log.substr(0, 19);
    EXPECT_TRUE(stamp == before || stamp == after) << log;
    EXPECT_EQ("\tx\n", log.substr(19));
}

TEST(Message, WrittenWithoutNewlineThroughTheStatusWriter) {
    unlink(UPDT_MESSAGE_FILE);
    UPDTSetMessage("extramsg", "hello");
    EXPECT_EQ("extramsg=\"hello\"", ReadAll(UPDT_MESSAGE_FILE));
}
