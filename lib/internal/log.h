// The message conventions of the library and the program: one macro per prefix, all over syslog(3).
#pragma once

#include <syslog.h>

// No openlog anywhere: the identity is the program's name, as the unit's log readers expect.

// "%s:%d " — source file and line; the convention of every message.
#define VEXA_LOG(prio, fmt, ...) \
    syslog((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "%s:%d %s(%d): " — also the routine and the line, for the image writers and the shell routine.
#define VEXA_LOG_FN(prio, fmt, ...) \
    syslog((prio), "%s:%d %s(%d): " fmt, __FILE_NAME__, __LINE__, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "%s(%d): " with the routine's name — the image writers, the MTD helpers, the table lookups.
#define VEXA_LOG_AT(prio, fmt, ...) \
    syslog((prio), "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "%s(%d): " with the source file's name — the boot-lock, boot-mount and boot-flag helpers.
#define VEXA_LOG_FILE_AT(prio, fmt, ...) \
    syslog((prio), "%s(%d): " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "%s:%d(%s) " — file, line and routine, for the MTD writers.
#define VEXA_LOG_FLF(prio, fmt, ...) \
    syslog((prio), "%s:%d(%s) " fmt, __FILE_NAME__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

// "%s: " — the routine alone.
#define VEXA_LOG_FUNC(prio, fmt, ...) \
    syslog((prio), "%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

// The updater logs everything, informational lines included, at the error priority.
#define UPDT_LOG(fmt, ...) VEXA_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDT_LOG_FN(fmt, ...) VEXA_LOG_FN(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

// The library's error record, as callers append it to their messages.
#define NLIBC_ERR_FMT "[0x%04X %s:%d]"
#define NLIBC_ERR_ARGS NLIBCErrorCodeGet(), NLIBCErrorFileGet(), NLIBCErrorLineGet()
