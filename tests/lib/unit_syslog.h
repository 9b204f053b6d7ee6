// The unit's system log as the testbed's collector writes it: "FACILITY.PRIORITY<TAB>IDENT<TAB>TEXT".
#pragma once

#include <chrono>
#include <errno.h>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "test_files.h"

namespace unit_syslog {

constexpr const char *kMessages = "/var/log/messages";

// Where the log stands now: a check given this mark looks only at lines written after it.
inline size_t Mark() { return vexa_test::ReadAll(kMessages).size(); }

// Whether this program logged, at facilityPriority (as "auth.err"), a text that textMatches
// accepts, after the mark `since`; it waits a few seconds, since the collector writes each message
// some moments after it was sent.
inline bool HasLine(const std::string &facilityPriority, const std::function<bool(const std::string &)> &textMatches,
                    size_t since = 0) {
    const std::string prefix = facilityPriority + "\t" + program_invocation_short_name + "\t";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string log = vexa_test::ReadAll(kMessages);
        std::istringstream lines(since < log.size() ? log.substr(since) : std::string());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0 && textMatches(line.substr(prefix.size()))) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline bool HasLine(const std::string &facilityPriority, const std::string &text) {
    return HasLine(facilityPriority, [&](const std::string &logged) { return logged == text; });
}

// A line whose text holds `part` somewhere (after the "file:line " prefix, say), after `since`.
inline bool HasLineContaining(const std::string &facilityPriority, const std::string &part, size_t since = 0) {
    return HasLine(
        facilityPriority, [&](const std::string &logged) { return logged.find(part) != std::string::npos; }, since);
}

}  // namespace unit_syslog
