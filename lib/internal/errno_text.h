// The text of an errno value, as syslog's "%m" would give it, for formats that -Wpedantic checks.
#pragma once

#include <cstring>

namespace vexa {

class ErrnoText {
public:
    explicit ErrnoText(int err) noexcept : text_(strerror_r(err, buf_, sizeof buf_)) {}
    const char *c_str() const noexcept { return text_; }

private:
    char buf_[128];
    const char *text_;
};

}  // namespace vexa
