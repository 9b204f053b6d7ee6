/* The hardware driver's power-on schedule and the front-panel controller's commands. */
#ifndef VEXA_EXTERNAL_H
#define VEXA_EXTERNAL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The hardware driver, opened read-write for each request. */
#define SZ_VEXABIOS_DEVICE "/dev/vexabios"
/* The front-panel controller's serial line on models with supportuart2="yes". */
#define SZ_UART2_DEVICE "/dev/ttyS1"

/* The driver's requests, group 'K'; each reads and writes its whole argument. */
#define VEXA_BIOS_UART_COMMAND 0xC0884B01u /* 'K' 1: UART_COMMAND_INFO, passed to the controller */
#define VEXA_BIOS_GET_TIME 0xC0074B05u     /* 'K' 5: 7 bytes; the first three: seconds, minutes, hours */
#define VEXA_BIOS_SET_POWER_ON 0xC1344B13u /* 'K' 19: AUTO_POWER_ON_INFO */

#define VEXA_POWER_ON_MAX_ENTRIES 100

/* One power-on time; bit d of weekdays (d = 0 to 6, in the driver's order) is day d. */
typedef struct _AUTO_POWER_ON_ENTRY {
    unsigned char minute;
    unsigned char hour;
    unsigned char weekdays;
} AUTO_POWER_ON_ENTRY;

/* The power-on schedule: the caller's in local time, the driver's in UTC. */
typedef struct _AUTO_POWER_ON_INFO {
    int count;   /* entries in use, 0 to 100 */
    int enabled; /* non-zero: the schedule is on */
    AUTO_POWER_ON_ENTRY entries[VEXA_POWER_ON_MAX_ENTRIES];
} AUTO_POWER_ON_INFO;

/* A front-panel command for the driver: data holds at most 127 bytes of the caller's string,
 * zero-padded, and the record ends with a zero byte. */
typedef struct _UART_COMMAND_INFO {
    int cmd;
    int len;
    char data[127];
    char end;
} UART_COMMAND_INFO;

/* The front-panel commands that the power-on schedule sends after the driver took it. */
#define VEXA_UART_POWER_ON_ENABLED 0x5700
#define VEXA_UART_POWER_ON_DISABLED 0x5701

/* Hands a schedule in local time to the driver in UTC (a disabled one unchanged), then tells the
 * controller whether it is on: 0, or -1 (NULL, an entry out of range, a count above 100, no
 * driver, a refused request). */
int VEXAExternalAutoPowerOnHwSet(const AUTO_POWER_ON_INFO *pInfo);
/* One front-panel command over the serial line (supportuart2="yes": its byte or bytes; data is
 * not sent) or through the driver: 0 (also for a negative len, sending nothing), -1, or through
 * the driver the request's own result. data may be NULL only with len 0. */
int VEXAUartCommandWrite(int cmd, int len, const char *data);
/* 9600 baud, 8 data bits, no parity, one stop bit, raw input: 0, or -1 for a negative fd. */
int VEXAUartLineSetup(int fd);
/* The driver opened read-write, or -1. */
int VEXABiosOpen(void);

#ifdef __cplusplus
}

/* The driver's records are device formats. */
static_assert(sizeof(AUTO_POWER_ON_ENTRY) == 3, "a power-on entry is 3 bytes");
static_assert(sizeof(AUTO_POWER_ON_INFO) == 308, "the power-on schedule is 308 bytes");
static_assert(offsetof(AUTO_POWER_ON_INFO, entries) == 8, "the entries follow count and enabled");
static_assert(sizeof(UART_COMMAND_INFO) == 136, "the front-panel command record is 136 bytes");
static_assert(offsetof(UART_COMMAND_INFO, data) == 8 && offsetof(UART_COMMAND_INFO, end) == 135,
              "the data follow cmd and len; the zero byte ends the record");
#endif

#endif
