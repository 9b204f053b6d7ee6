// The retried descriptor and stream calls: three attempts while EINTR, errno kept for the caller.
#pragma once

#include <cerrno>

namespace vexa {

// Restores errno when the scope ends, so that no path of a call changes it for its caller.
class ErrnoKeeper {
public:
    ErrnoKeeper() noexcept : saved_(errno) {}
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

// The result of the first attempt that does not fail, or of the last one.
template <typename Call, typename Failed>
auto RetryOnEintr(Call call, Failed failed) {
    constexpr int kAttempts = 3;
    auto result = decltype(call()){};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        errno = 0;
        result = call();
        if (!failed(result) || errno != EINTR) break;
    }
    return result;
}

}  // namespace vexa
