// "%s(%d): " with the source file's name and the line: the boot-device and boot-flag helpers.
#pragma once

#include <syslog.h>

#define VEXA_LOG_FILE_AT(prio, fmt, ...) \
    syslog((prio), "%s(%d): " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
