// The captured lines of logged_lines.h with each source line number shown as "N", so that a test
// compares whole lines exactly without tying itself to where the code stands in its file.
#pragma once

#include <cctype>
#include <sstream>
#include <string>

#include "logged_lines.h"

namespace vexa_test {

// "PRIORITY FILE:LINE TEXT" becomes "PRIORITY FILE:N TEXT"; other lines stay as they are.
inline std::string WithoutLineNumber(const std::string &line) {
    const size_t file = line.find(' ');
    if (file == std::string::npos) return line;
    const size_t colon = line.find(':', file + 1);
    if (colon == std::string::npos || line.find(' ', file + 1) < colon) return line;
    size_t end = colon + 1;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == colon + 1 || end == line.size() || line[end] != ' ') return line;
    return line.substr(0, colon + 1) + "N" + line.substr(end);
}

inline std::string TakeLoggedTexts() {
    std::istringstream lines(TakeLogged());
    std::string texts;
    for (std::string line; std::getline(lines, line);) texts += WithoutLineNumber(line) + "\n";
    return texts;
}

}  // namespace vexa_test
