// Keeps the library's syslog lines in the test instead of the host's log. The library is a shared
// object, so these definitions in the test executable take the place of the C library's. Include
// it in one source file per executable.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <syslog.h>
#include <vector>

namespace vexa_test {

struct LogLine {
    int priority;
    std::string text;
};

inline std::vector<LogLine> gLogLines;

inline void CaptureLogLine(int priority, const char *fmt, va_list ap) {
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, ap);
    gLogLines.push_back({priority, text});
}

}  // namespace vexa_test

extern "C" void vsyslog(int priority, const char *fmt, va_list ap) {
    vexa_test::CaptureLogLine(priority, fmt, ap);
}

extern "C" void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vexa_test::CaptureLogLine(priority, fmt, ap);
    va_end(ap);
}

// What a build with _FORTIFY_SOURCE calls in place of syslog.
extern "C" void __syslog_chk(int priority, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vexa_test::CaptureLogLine(priority, fmt, ap);
    va_end(ap);
}
