// What the key=value operations share: the trim rule as a view, and a line buffer for getline(3).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace vexa {

// Only these four count as blanks: a vertical tab or form feed is part of the text.
inline constexpr std::string_view kKeyValueBlanks = " \t\n\r";

// Blanks off both ends, then one pair of enclosing double quotes; what is inside the quotes stays.
inline std::string_view KeyValueTrim(std::string_view text) noexcept {
    const auto first = text.find_first_not_of(kKeyValueBlanks);
    // Empty, but still pointing into the text, so that copying it is a copy of nothing.
    if (first == std::string_view::npos) return text.substr(text.size());
    text = text.substr(first, text.find_last_not_of(kKeyValueBlanks) - first + 1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

// One line of a stream at a time, of any length; the block is reused from line to line.
class LineBuffer {
public:
    LineBuffer() noexcept = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { std::free(data_); }

    // False at the end of the stream and on a read error alike; feof tells them apart.
    bool Read(FILE *fp) noexcept {
        len_ = getline(&data_, &cap_, fp);
        return len_ >= 0;
    }

    // Makes this a copy of other's line, for the calls that cut their text; false without memory.
    bool CopyFrom(const LineBuffer &other) noexcept {
        const size_t need = static_cast<size_t>(other.len_) + 1;
        if (cap_ < need) {
            void *grown = std::realloc(data_, need);
            if (grown == nullptr) return false;
            data_ = static_cast<char *>(grown);
            cap_ = need;
        }
        std::memcpy(data_, other.data_, need);
        len_ = other.len_;
        return true;
    }

    void Swap(LineBuffer &other) noexcept {
        std::swap(data_, other.data_);
        std::swap(cap_, other.cap_);
        std::swap(len_, other.len_);
    }

    char *data() const noexcept { return data_; }
    size_t size() const noexcept { return static_cast<size_t>(len_); }

private:
    char *data_ = nullptr;
    size_t cap_ = 0;
    ssize_t len_ = 0;
};

}  // namespace vexa
