// The lines captured by syslog_capture.h since the last look, one "PRIORITY TEXT" a line, for
// comparing with a pattern.
#pragma once

#include <string>

#include "syslog_capture.h"

namespace vexa_test {

inline std::string TakeLogged() {
    std::string text;
    for (const auto &line : gLogLines) text += std::to_string(line.priority) + " " + line.text + "\n";
    gLogLines.clear();
    return text;
}

}  // namespace vexa_test
