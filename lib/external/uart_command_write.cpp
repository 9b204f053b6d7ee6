// VEXAUartCommandWrite: one front-panel command, as its byte or bytes on the controller's serial
// line, or as a record through the hardware driver on models without that line.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vexa/conf.h>
#include <vexa/external.h>

#include "internal/eintr_retry.h"
#include "internal/errno_text.h"
#include "internal/handles.h"
#include "internal/log.h"

namespace {

static_assert(VEXA_BIOS_UART_COMMAND == _IOWR('K', 1, UART_COMMAND_INFO));

using namespace std::string_view_literals;

struct UartCommand {
    int code;
    std::string_view bytes;
    long pauseUs;  // the controller needs this long before the line opens for the command
};

constexpr UartCommand kCommands[] = {
    {0x4002, "4"sv, 0},       {0x4003, "5"sv, 0},   {0x5100, "B"sv, 0},   {0x5101, "\x40"sv, 0},
    {0x5102, "A"sv, 0},       {0x5200, "8"sv, 0},   {0x5201, ":"sv, 0},   {0x5202, ";"sv, 0},
    {0x5203, "7"sv, 0},       {0x5204, "9"sv, 0},   {0x5205, "LA1"sv, 0}, {0x5206, "LA2"sv, 0},
    {0x5207, "LA3"sv, 0},     {0x5301, "3"sv, 1200000},                   {0x5302, "2"sv, 600000},
    {0x5400, "1"sv, 0},       {0x5500, "q"sv, 0},   {0x5600, "p"sv, 0},   {0x5700, "s"sv, 0},
    {0x5701, "r"sv, 0},       {0x5800, "u"sv, 0},   {0x5801, "t"sv, 0},
};

// The table's row; codes it does not hold go by their high byte, and any other code is one zero byte.
UartCommand Lookup(int cmd) {
    for (const UartCommand &command : kCommands) {
        if (command.code == cmd) return command;
    }
    switch ((cmd & 0xFF00) >> 8) {
    case 0x08:
    case 0x10: return {cmd, "8"sv, 0};
    case 0x09:
    case 0x11: return {cmd, ";"sv, 0};
    default: return {cmd, "\0"sv, 0};
    }
}

// The whole pause, also when a signal interrupts it.
void Pause(long us) {
    timespec left = {us / 1000000, (us % 1000000) * 1000};
    while (0 != nanosleep(&left, &left) && EINTR == errno) {
    }
}

// All of the command or a failure: the controller would read the first bytes of a cut "LA1" as
// another command. errno tells why it failed.
bool WriteWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = vexa::RetryOnEintr([&] { return write(fd, bytes.data(), bytes.size()); },
                                             [](ssize_t r) { return r == -1; });
        if (n < 0) return false;
        if (0 == n) {
            // A line that takes nothing takes no command either.
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

int SendOverSerial(int cmd) {
    const UartCommand command = Lookup(cmd);
    if (command.pauseUs > 0) Pause(command.pauseUs);

    vexa::UniqueFd line(open(SZ_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!line) {
        const int err = errno;
        VEXA_LOG(LOG_ERR, "open uart2 error, error=(%d)%s", err, vexa::ErrnoText(err).c_str());
        return -1;
    }
    if (VEXAUartLineSetup(line.get()) < 0) return -1;
    if (!WriteWhole(line.get(), command.bytes)) {
        const int err = errno;
        VEXA_LOG(LOG_ERR, "write to uart2 error, error=(%d)%s", err, vexa::ErrnoText(err).c_str());
        return -1;
    }
    return 0;
}

int SendThroughDriver(int cmd, int len, const char *data) {
    UART_COMMAND_INFO info = {};
    info.cmd = cmd;
    info.len = len;
    // A string copy: it stops at the data's zero byte, and the record's last byte stays zero.
    if (nullptr != data) std::strncpy(info.data, data, static_cast<size_t>(std::min<int>(len, sizeof info.data)));
    vexa::UniqueFd driver(VEXABiosOpen());
    if (!driver) return -1;
    return ioctl(driver.get(), VEXA_BIOS_UART_COMMAND, &info);
}

}  // namespace

extern "C" {

int VEXAUartCommandWrite(int cmd, int len, const char *data) {
    if (nullptr == data && 0 != len) return -1;
    if (len < 0) return 0;
    if (1 == VEXAConfSupportUart2()) return SendOverSerial(cmd);
    return SendThroughDriver(cmd, len, data);
}

}  // extern "C"
