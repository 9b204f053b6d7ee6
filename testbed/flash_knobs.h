// The flash's fault knobs and power-cut points: which request of which kind on which device
// fails, goes wrong once, or has the power cut before or after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flash {

// The kinds of request that knobs count, by their names on the command line and in the log.
enum class Op { kOpen, kGetInfo, kErase, kLock, kUnlock, kPartSize, kFisEntry, kWrite, kRead };
const char *OpName(Op op);

// What the knobs decide for one request.
struct Verdict {
    int fail_errno = 0;     // answer with this errno instead of doing the request
    bool corrupt = false;   // a write whose data goes wrong on the way
    bool cut_before = false;
    bool cut_after = false;
    std::string cut;        // the cut point as given, for the log
};

class Knobs {
public:
    // "fail:KIND:N[+][:DEV[:ERRNO]]", "stuck:OFFSET:BIT", "badwrite:N[:DEV]".
    bool AddFault(std::string_view spec, std::string *error);
    // "mtd:KIND:N[:DEV][:before|:after]".
    bool AddCut(std::string_view spec, std::string *error);
    // Counting starts with the command; the unit's set-up before it meets a plain flash.
    void Arm() { armed_ = true; }

    Verdict Count(Op op, int device);
    const std::vector<std::pair<uint64_t, int>> &stuck_bits() const { return stuck_; }

private:
    struct Counter {
        Op op;
        int device;          // -1: any device
        uint64_t n;          // the Nth request, 1-based
        bool onwards;        // and every one after it
        uint64_t seen = 0;
    };
    struct Fail : Counter {
        int err;
    };
    struct Cut : Counter {
        bool after;
        std::string spec;
    };
    static bool Hit(Counter &counter, Op op, int device);

    bool armed_ = false;
    std::vector<Fail> fails_;
    std::vector<Counter> bad_writes_;
    std::vector<Cut> cuts_;
    std::vector<std::pair<uint64_t, int>> stuck_;
};

// "EIO" (or a number) as an errno value; 0 when unknown.
int ErrnoOfName(std::string_view name);
// The errno's symbolic name, "E<number>" when it has none.
std::string ErrnoName(int err);

}  // namespace flash
