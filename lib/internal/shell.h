// Quoting for the shell: a name from a patch or a path from the command line never runs a command.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

// Plain names stay as they are, so commands read as they always did; anything else is single-quoted.
inline std::string ShellQuote(std::string_view text) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    };
    bool allPlain = !text.empty();
    for (char c : text) allPlain = allPlain && plain(c);
    if (allPlain) return std::string(text);

    std::string quoted = "'";
    for (char c : text) {
        if ('\'' == c) {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// The text between double quotes, as in "/bin/dd if=\"%s\" ...": inside them only these four
// characters still mean something to the shell, and each is taken literally behind a backslash.
// Every other character, blanks and single quotes included, stays as it is, so the command of an
// ordinary name reads exactly as the unit's commands always have.
inline std::string ShellDoubleQuote(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (std::string_view("\"$`\\").find(c) != std::string_view::npos) quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace vexa
