// The checksum list's text rules: blanks, fields cut at their length limits, 32-bit numbers.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace vexa {

inline bool IsChecksumBlank(char c) { return ' ' == c || '\t' == c; }

// Walks one line of the list (or of the tool's output). A field starts after blanks and ends at a
// blank, the newline, the end of the text, or its limit; a field cut at its limit leaves its next
// character to begin the following field, so every later field shifts.
class ChecksumFields {
public:
    explicit ChecksumFields(std::string_view text) noexcept : text_(text) {}

    // The next field; empty when the line ends first.
    std::string_view Next(size_t limit) noexcept {
        while (pos_ < text_.size() && IsChecksumBlank(text_[pos_])) ++pos_;
        const size_t start = pos_;
        while (pos_ < text_.size() && pos_ - start < limit && !IsChecksumBlank(text_[pos_]) && '\n' != text_[pos_]) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

inline constexpr size_t kChecksumNumberLimit = 15;
inline constexpr size_t kChecksumNameLimit = 255;

// Decimal with optional blanks and sign before it, read up to the first other character: no
// digits read as 0, and a value beyond 32 bits as the nearest limit.
inline int32_t ReadChecksumNumber(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size() && IsChecksumBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && ('+' == text[i] || '-' == text[i])) negative = '-' == text[i++];
    const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()} : std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) value = limit;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// The list's totals are 32-bit and wrap, as the lists in the field were summed.
inline int32_t AddWrapping(int32_t total, int32_t value) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(value));
}

}  // namespace vexa
