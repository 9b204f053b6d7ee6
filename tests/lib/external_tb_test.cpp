// The power-on schedule and the front-panel commands in a unit, against the testbed's hardware
// driver (/dev/vexabios) and its recorded serial line (/dev/ttyS1). Each test runs in a unit and
// a process of its own: the model's supportuart2 key is read once per process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <vexa/conf.h>
#include <vexa/error.h>
#include <vexa/external.h>

#include "error_sentinel.h"
#include "logged_lines.h"
#include "periphery.h"
#include "test_files.h"

namespace fs = std::filesystem;

// While armed, a terminal takes one byte a write, as a serial line short of buffer room may. The
// library is a shared object, so this write in the test executable is the one it calls.
std::atomic<int> gOneByteWrites{0};

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    if (gOneByteWrites.load() > 0 && n > 1 && isatty(fd)) {
        ++gOneByteWrites;
        n = 1;
    }
    return syscall(SYS_write, fd, buf, n);
}

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using vexa_test::BiosRequest;
using vexa_test::TakeBiosRequests;
using vexa_test::TakeLogged;

const std::string kErr = std::to_string(LOG_ERR) + " ";

// The unit's model: with the serial line to the controller, or without it.
void SetModel(bool uart2) {
    vexa_test::WriteAll(SZF_VEXAINFO_CONF, uart2 ? "supportuart2=\"yes\"\n" : "supportraid=\"no\"\n");
}

AUTO_POWER_ON_INFO Record(const std::string &bytes) {
    AUTO_POWER_ON_INFO info = {};
    EXPECT_EQ(sizeof info, bytes.size());
    std::memcpy(&info, bytes.data(), std::min(bytes.size(), sizeof info));
    return info;
}

UART_COMMAND_INFO Command(const std::string &bytes) {
    UART_COMMAND_INFO info = {};
    EXPECT_EQ(sizeof info, bytes.size());
    std::memcpy(&info, bytes.data(), std::min(bytes.size(), sizeof info));
    return info;
}

std::string Bytes(const void *p, size_t cb) { return std::string(static_cast<const char *>(p), cb); }

// An entry as "HH:MM/DAYS" with the day mask in hexadecimal, for readable comparisons.
std::string Entry(const AUTO_POWER_ON_ENTRY &e) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u/%02x", e.hour, e.minute, e.weekdays);
    return text;
}

AUTO_POWER_ON_INFO OneEntry(int hour, int minute, int weekdays) {
    AUTO_POWER_ON_INFO info = {};
    info.count = 1;
    info.enabled = 1;
    info.entries[0] = {static_cast<unsigned char>(minute), static_cast<unsigned char>(hour),
                       static_cast<unsigned char>(weekdays)};
    return info;
}

bool AllZero(const AUTO_POWER_ON_INFO &info, int from) {
    const std::string tail = Bytes(&info.entries[from], sizeof info.entries[0] * (VEXA_POWER_ON_MAX_ENTRIES - from));
    return tail.find_first_not_of('\0') == std::string::npos;
}

class PowerOn : public ::testing::Test {
protected:
    void SetUp() override {
        vexa_test::MakeBiosDevice();
        SetModel(false);
        vexa_test::SetZone("UTC0");
        vexa_test::SetWallClock(2024, 1, 15, 12, 0, 0);
        vexa_test::gLogLines.clear();
    }
};

TEST_F(PowerOn, EntriesReachTheDriverInUtc) {
    const struct {
        const char *zone;
        int month;  // of 2024, on the 1st at noon UTC
        AUTO_POWER_ON_INFO local;
        const char *utc;
    } cases[] = {
        // Eight hours east: the morning's first minutes are the day before's afternoon in UTC.
        {"XXX-8", 1, OneEntry(0, 10, 0x01), "16:10/40"},
        // Three and a half hours west: late on day 6 is early on day 0 in UTC, the minute carrying.
        {"XXX3:30", 1, OneEntry(23, 45, 0x40), "03:15/01"},
        // Five and a half hours east: the minute goes below 0 and borrows an hour.
        {"XXX-5:30", 1, OneEntry(0, 10, 0x08), "18:40/04"},
        // One hour east with summer time in force: two hours back; in winter one.
        {"XXX-1YYY,M3.5.0,M10.5.0/3", 7, OneEntry(12, 0, 0x7F), "10:00/7f"},
        {"XXX-1YYY,M3.5.0,M10.5.0/3", 7, OneEntry(1, 30, 0x41), "23:30/60"},
        {"XXX-1YYY,M3.5.0,M10.5.0/3", 1, OneEntry(1, 30, 0x41), "00:30/41"},
        // Every day stays every day; bit 7 is no day and is dropped.
        {"XXX-8", 1, OneEntry(3, 0, 0xFF), "19:00/7f"},
        {"UTC0", 1, OneEntry(23, 59, 0x80), "23:59/00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zone + std::string(" ") + Entry(c.local.entries[0]));
        vexa_test::SetZone(c.zone);
        vexa_test::SetWallClock(2024, c.month, 1, 12, 0, 0);
        ASSERT_EQ(0, VEXAExternalAutoPowerOnHwSet(&c.local));
        const std::vector<BiosRequest> sent = TakeBiosRequests();
        ASSERT_EQ(2u, sent.size());
        ASSERT_EQ(19, sent[0].which);
        const AUTO_POWER_ON_INFO utc = Record(sent[0].arg);
        EXPECT_EQ(1, utc.count);
        EXPECT_EQ(1, utc.enabled);
        EXPECT_EQ(c.utc, Entry(utc.entries[0]));
        EXPECT_TRUE(AllZero(utc, 1));
        // Then the controller hears that a schedule is on.
        EXPECT_EQ(1, sent[1].which);
        EXPECT_EQ(VEXA_UART_POWER_ON_ENABLED, Command(sent[1].arg).cmd);
    }
    EXPECT_EQ("", TakeLogged());
}

TEST_F(PowerOn, OnlyTheEntriesInUseAreSent) {
    vexa_test::SetZone("XXX-1");
    AUTO_POWER_ON_INFO local = {};
    std::memset(&local, 0x5A, sizeof local);  // entries beyond the count hold anything, even no time of day
    local.count = 2;
    local.enabled = 7;
    local.entries[0] = {0, 1, 0x01};
    local.entries[1] = {59, 23, 0x40};
    ASSERT_EQ(0, VEXAExternalAutoPowerOnHwSet(&local));
    const std::vector<BiosRequest> sent = TakeBiosRequests();
    ASSERT_EQ(2u, sent.size());
    const AUTO_POWER_ON_INFO utc = Record(sent[0].arg);
    EXPECT_EQ(2, utc.count);
    EXPECT_EQ(7, utc.enabled);
    EXPECT_EQ("00:00/01", Entry(utc.entries[0]));
    EXPECT_EQ("22:59/40", Entry(utc.entries[1]));
    EXPECT_TRUE(AllZero(utc, 2));
    EXPECT_EQ(VEXA_UART_POWER_ON_ENABLED, Command(sent[1].arg).cmd);
}

// A disabled schedule goes byte for byte as given (its times are not read), and so does an
// enabled one without entries; the command that follows says which it was.
TEST_F(PowerOn, SchedulesWithNothingToConvertGoAsGiven) {
    vexa_test::SetZone("XXX-8");
    AUTO_POWER_ON_INFO disabled = {};
    std::memset(&disabled, 0xA5, sizeof disabled);
    disabled.count = 3;
    disabled.enabled = 0;
    disabled.entries[0] = {99, 99, 0xFF};
    AUTO_POWER_ON_INFO empty = {};
    empty.enabled = 1;
    for (const auto &c :
         {std::pair{&disabled, VEXA_UART_POWER_ON_DISABLED}, std::pair{&empty, VEXA_UART_POWER_ON_ENABLED}}) {
        ASSERT_EQ(0, VEXAExternalAutoPowerOnHwSet(c.first));
        const std::vector<BiosRequest> sent = TakeBiosRequests();
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(Bytes(c.first, sizeof *c.first), sent[0].arg);
        EXPECT_EQ(c.second, Command(sent[1].arg).cmd);
    }
}

// What the day masks cannot express is refused before anything reaches the driver.
TEST_F(PowerOn, SchedulesOutOfRangeAreRefusedUnsent) {
    AUTO_POWER_ON_INFO tooMany = OneEntry(1, 0, 0x01);
    tooMany.count = VEXA_POWER_ON_MAX_ENTRIES + 1;
    AUTO_POWER_ON_INFO disabledTooMany = tooMany;
    disabledTooMany.enabled = 0;
    AUTO_POWER_ON_INFO secondEntry = OneEntry(1, 0, 0x01);
    secondEntry.count = 2;
    secondEntry.entries[1] = {0, 24, 0x01};
    const AUTO_POWER_ON_INFO minute60 = OneEntry(10, 60, 0x01);
    const AUTO_POWER_ON_INFO hour255 = OneEntry(255, 0, 0x01);
    const AUTO_POWER_ON_INFO late = OneEntry(23, 45, 0x01);
    const AUTO_POWER_ON_INFO early = OneEntry(0, 10, 0x01);
    const struct {
        const char *what;
        const char *zone;
        const AUTO_POWER_ON_INFO *info;
    } cases[] = {
        {"no record", "UTC0", nullptr},
        {"101 entries", "UTC0", &tooMany},
        {"101 entries, disabled", "UTC0", &disabledTooMany},
        {"hour 24", "UTC0", &secondEntry},
        {"minute 60", "UTC0", &minute60},
        {"hour 255", "UTC0", &hour255},
        // A zone a day and more away moves an entry by more than one day.
        {"24:30 west", "XXX24:30", &late},
        {"24:30 east", "XXX-24:30", &early},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vexa_test::SetZone(c.zone);
        vexa_test::MarkErrorRecord();
        EXPECT_EQ(-1, VEXAExternalAutoPowerOnHwSet(c.info));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        EXPECT_STREQ("external/external_auto_power_on_hw_set.cpp", NLIBCErrorFileGet());
        EXPECT_TRUE(TakeBiosRequests().empty());
    }
    // The zones themselves are fine for the times they can move.
    vexa_test::SetZone("XXX24:30");
    EXPECT_EQ(0, VEXAExternalAutoPowerOnHwSet(&early));
    EXPECT_EQ("00:40/02", Entry(Record(TakeBiosRequests().at(0).arg).entries[0]));
    EXPECT_EQ("", TakeLogged());
}

TEST_F(PowerOn, NoDriverOrARefusedScheduleSendsNoCommand) {
    const AUTO_POWER_ON_INFO local = OneEntry(10, 0, 0x7F);
    vexa_test::RefuseRequest("K19");
    vexa_test::MarkErrorRecord();
    EXPECT_EQ(-1, VEXAExternalAutoPowerOnHwSet(&local));
    const std::vector<BiosRequest> sent = TakeBiosRequests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(19, sent[0].which);
    EXPECT_EQ("EIO", sent[0].error);

    fs::remove("/dev/vexabios");
    EXPECT_EQ(-1, VEXAExternalAutoPowerOnHwSet(&local));
    EXPECT_TRUE(TakeBiosRequests().empty());
    EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
    EXPECT_EQ("", TakeLogged());
}

// On a model with the serial line the schedule's command is its byte there; a command that
// cannot be sent does not undo a schedule the driver took.
TEST_F(PowerOn, TheCommandAfterTheScheduleGoesOverTheSerialLine) {
    SetModel(true);
    vexa_test::StartSerialLine();
    AUTO_POWER_ON_INFO local = OneEntry(10, 0, 0x7F);
    ASSERT_EQ(0, VEXAExternalAutoPowerOnHwSet(&local));
    local.enabled = 0;
    ASSERT_EQ(0, VEXAExternalAutoPowerOnHwSet(&local));
    EXPECT_TRUE(vexa_test::AwaitSerial([] { return vexa_test::SerialBytes().size() >= 2; }));
    EXPECT_EQ("sr", vexa_test::SerialBytes());
    const std::vector<BiosRequest> sent = TakeBiosRequests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(19, sent[0].which);
    EXPECT_EQ(19, sent[1].which);

    ASSERT_EQ(0, umount2("/dev/ttyS1", MNT_DETACH));
    fs::remove("/dev/ttyS1");
    EXPECT_EQ(0, VEXAExternalAutoPowerOnHwSet(&local));
    EXPECT_THAT(TakeLogged(), MatchesRegex(kErr + "uart_command_write\\.cpp:[0-9]+ open uart2 error, "
                                                  "error=\\(2\\)No such file or directory\n"));
}

class FrontPanel : public ::testing::Test {
protected:
    void SetUp() override {
        vexa_test::MakeBiosDevice();
        vexa_test::gLogLines.clear();
    }
    // Sends each command in turn and gives back the bytes that each one put on the line, as many
    // as expected (or all there are, when fewer came).
    static std::vector<std::string> SendEach(const std::vector<std::pair<int, std::string>> &commands) {
        std::vector<std::string> each;
        size_t seen = 0;
        for (const auto &[code, expected] : commands) {
            EXPECT_EQ(0, VEXAUartCommandWrite(code, 0, nullptr)) << std::hex << code;
            std::string all;
            vexa_test::AwaitSerial([&] {
                all = vexa_test::SerialBytes();
                return all.size() >= seen + expected.size();
            });
            each.push_back(all.substr(std::min(seen, all.size()), expected.size()));
            seen += expected.size();
        }
        return each;
    }
};

TEST_F(FrontPanel, EachCodeGivesItsBytesOnTheLine) {
    SetModel(true);
    vexa_test::StartSerialLine();
    const struct {
        int code;
        std::string sent;
    } cases[] = {
        {0x4002, "4"},   {0x4003, "5"},   {0x5100, "B"},   {0x5101, "\x40"}, {0x5102, "A"},
        {0x5200, "8"},   {0x5201, ":"},   {0x5202, ";"},   {0x5203, "7"},    {0x5204, "9"},
        {0x5205, "LA1"}, {0x5206, "LA2"}, {0x5207, "LA3"}, {0x5301, "3"},    {0x5302, "2"},
        {0x5400, "1"},   {0x5500, "q"},   {0x5600, "p"},   {0x5700, "s"},    {0x5701, "r"},
        {0x5800, "u"},   {0x5801, "t"},
        // Codes the table does not hold go by their high byte.
        {0x0812, "8"},   {0x1000, "8"},   {0x09FF, ";"},   {0x1100, ";"},
        {0x1234, std::string(1, '\0')},   {0x5208, std::string(1, '\0')},   {-1, std::string(1, '\0')},
    };
    std::vector<std::pair<int, std::string>> commands;
    std::string all;
    for (const auto &c : cases) {
        commands.emplace_back(c.code, c.sent);
        all += c.sent;
    }
    const std::vector<std::string> each = SendEach(commands);
    ASSERT_EQ(commands.size(), each.size());
    for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(cases[i].sent, each[i]) << std::hex << cases[i].code;
    // Nothing more came, and the line was opened afresh for every command and closed after it.
    EXPECT_TRUE(vexa_test::AwaitSerial([&] { return vexa_test::SerialCount("close") == commands.size(); }));
    EXPECT_EQ(all, vexa_test::SerialBytes());
    EXPECT_EQ(commands.size(), vexa_test::SerialCount("open"));
    EXPECT_EQ("", TakeLogged());
}

// The two long commands give the controller its time before the line is even opened. (A lower
// bound only: the pause can be no shorter, however busy the machine.)
TEST_F(FrontPanel, TheLongCommandsPauseBeforeOpeningTheLine) {
    SetModel(true);
    vexa_test::StartSerialLine();
    for (const auto &c : {std::pair{0x5301, 1.2}, std::pair{0x5302, 0.6}}) {
        const size_t opens = vexa_test::SerialCount("open");
        const double start = vexa_test::MonotonicNow();
        ASSERT_EQ(0, VEXAUartCommandWrite(c.first, 0, nullptr));
        ASSERT_TRUE(vexa_test::AwaitSerial([&] { return vexa_test::SerialCount("open") > opens; }));
        double opened = 0;
        size_t seen = 0;
        for (const auto &event : vexa_test::SerialLog()) {
            if (event.what == "open" && seen++ == opens) opened = event.time;
        }
        EXPECT_GE(opened - start, c.second) << std::hex << c.first;
    }
}

// 9600 baud, 8N1, no flow control, raw; what the set-up leaves alone stays as the line had it.
TEST_F(FrontPanel, TheLineIsSetUpForEachCommand) {
    SetModel(true);
    vexa_test::StartSerialLine();
    {
        const int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_LE(0, fd);
        termios line = {};
        ASSERT_EQ(0, tcgetattr(fd, &line));
        cfsetispeed(&line, B38400);
        cfsetospeed(&line, B38400);
        line.c_cflag = (line.c_cflag & ~static_cast<tcflag_t>(CLOCAL)) | CSTOPB | CRTSCTS | PARODD | HUPCL;
        line.c_iflag = IXOFF | INPCK | ICRNL;
        line.c_oflag = OPOST | ONLCR | OCRNL;
        line.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        line.c_cc[VMIN] = 7;
        line.c_cc[VTIME] = 3;
        ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &line));
        close(fd);
    }
    ASSERT_EQ(0, VEXAUartCommandWrite(0x5400, 0, nullptr));
    ASSERT_TRUE(vexa_test::AwaitSerial([] { return !vexa_test::SerialBytes().empty(); }));
    vexa_test::SerialEvent data;
    for (const auto &event : vexa_test::SerialLog()) {
        if (event.what == "data") data = event;
    }
    EXPECT_EQ("1", data.bytes);
    EXPECT_EQ(9600u, data.ispeed);
    EXPECT_EQ(9600u, data.ospeed);
    // (A pseudo-terminal keeps CS8 and CREAD and no PARENB whatever it is told; the rest is the
    // product's doing.)
    EXPECT_EQ(static_cast<tcflag_t>(CS8 | CREAD | CLOCAL | PARODD | HUPCL),
              data.cflag & (CSIZE | CSTOPB | PARENB | CREAD | CLOCAL | CRTSCTS | PARODD | HUPCL));
    EXPECT_EQ(0u, data.lflag);
    EXPECT_EQ(static_cast<tcflag_t>(IXOFF | INPCK | ICRNL), data.iflag);
    EXPECT_EQ(static_cast<tcflag_t>(OPOST | ONLCR | OCRNL), data.oflag);
    const int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_LE(0, fd);
    termios after = {};
    ASSERT_EQ(0, tcgetattr(fd, &after));
    close(fd);
    EXPECT_EQ(7, after.c_cc[VMIN]);
    EXPECT_EQ(3, after.c_cc[VTIME]);
}

// A line that takes part of a command is given the rest: a cut "LA1" would reach the controller
// as other commands.
TEST_F(FrontPanel, ACommandIsWrittenWhole) {
    SetModel(true);
    vexa_test::StartSerialLine();
    gOneByteWrites = 1;
    EXPECT_EQ(0, VEXAUartCommandWrite(0x5205, 0, nullptr));
    const int shortWrites = gOneByteWrites.exchange(0) - 1;
    EXPECT_EQ(2, shortWrites);
    EXPECT_TRUE(vexa_test::AwaitSerial([] { return vexa_test::SerialBytes().size() >= 3; }));
    EXPECT_EQ("LA1", vexa_test::SerialBytes());
    EXPECT_EQ("", TakeLogged());
}

TEST_F(FrontPanel, ALineThatCannotBeOpenedOrWritten) {
    SetModel(true);
    EXPECT_EQ(-1, VEXAUartCommandWrite(0x5700, 0, nullptr));
    EXPECT_THAT(TakeLogged(), MatchesRegex(kErr + "uart_command_write\\.cpp:[0-9]+ open uart2 error, "
                                                  "error=\\(2\\)No such file or directory\n"));
    vexa_test::MakeFailingSerialLine();
    errno = 0;
    EXPECT_EQ(-1, VEXAUartCommandWrite(0x5205, 0, nullptr));
    // The line's own error, not whatever errno held before.
    EXPECT_THAT(TakeLogged(), MatchesRegex(kErr + "uart_command_write\\.cpp:[0-9]+ write to uart2 error, "
                                                  "error=\\(28\\)No space left on device\n"));
}

TEST_F(FrontPanel, SerialLineSendsNoDataAndNothingForANegativeLength) {
    SetModel(true);
    vexa_test::StartSerialLine();
    EXPECT_EQ(0, VEXAUartCommandWrite(0x5100, -1, "x"));
    EXPECT_EQ(-1, VEXAUartCommandWrite(0x5100, 5, nullptr));
    EXPECT_EQ(0, VEXAUartCommandWrite(0x5100, 5, "hello"));
    EXPECT_EQ(0, VEXAUartCommandWrite(0x5102, 0, nullptr));
    EXPECT_TRUE(vexa_test::AwaitSerial([] { return vexa_test::SerialBytes().size() >= 2; }));
    EXPECT_EQ("BA", vexa_test::SerialBytes());
    EXPECT_EQ(2u, vexa_test::SerialCount("open"));
    EXPECT_TRUE(TakeBiosRequests().empty());
}

TEST_F(FrontPanel, TheDriverGetsTheRecordWithAStringCopyOfTheData) {
    SetModel(false);
    const std::string longData(200, 'x');
    const struct {
        int cmd;
        int len;
        const char *data;
        std::string field;  // the record's 127 data bytes
    } cases[] = {
        {0x5205, 2, "abc", "ab" + std::string(125, '\0')},
        {0x5206, 5, "a", "a" + std::string(126, '\0')},
        {0x5207, 6, "ab\0cd", "ab" + std::string(125, '\0')},
        {0x5700, 0, nullptr, std::string(127, '\0')},
        {0x5700, 0, "abc", std::string(127, '\0')},
        {0x1234, 200, longData.c_str(), std::string(127, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(0, VEXAUartCommandWrite(c.cmd, c.len, c.data));
        const std::vector<BiosRequest> sent = TakeBiosRequests();
        ASSERT_EQ(1u, sent.size());
        ASSERT_EQ(1, sent[0].which);
        const UART_COMMAND_INFO info = Command(sent[0].arg);
        EXPECT_EQ(c.cmd, info.cmd);
        EXPECT_EQ(c.len, info.len);
        EXPECT_EQ(c.field, std::string(info.data, sizeof info.data));
        EXPECT_EQ(0, info.end);
    }
    EXPECT_EQ(0, VEXAUartCommandWrite(0x5100, -1, "x"));
    EXPECT_EQ(-1, VEXAUartCommandWrite(0x5100, 1, nullptr));
    EXPECT_TRUE(TakeBiosRequests().empty());
    EXPECT_FALSE(fs::exists("/.testbed/ttyS1.log"));
    EXPECT_EQ("", TakeLogged());
}

TEST_F(FrontPanel, TheDriversRefusalIsHandedOn) {
    SetModel(false);
    vexa_test::RefuseRequest("K1");
    EXPECT_EQ(-1, VEXAUartCommandWrite(0x5700, 0, nullptr));
    EXPECT_EQ("EIO", TakeBiosRequests().at(0).error);
    fs::remove("/dev/vexabios");
    EXPECT_EQ(-1, VEXAUartCommandWrite(0x5700, 0, nullptr));
    EXPECT_TRUE(TakeBiosRequests().empty());
    EXPECT_EQ("", TakeLogged());
}

TEST(UartLineSetup, AnyOpenDescriptor) {
    EXPECT_EQ(-1, VEXAUartLineSetup(-1));
    // A file has no line settings: the set-up starts from nothing and its refusal is no failure.
    const int fd = open("/tmp/not-a-line", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_LE(0, fd);
    EXPECT_EQ(0, VEXAUartLineSetup(fd));
    close(fd);
}

}  // namespace
