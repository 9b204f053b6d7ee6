// The flash's fault knobs and power-cut points.
#include "flash_knobs.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "flash_layout.h"

namespace flash {

namespace {

// Each name's index is the numeric value of the Op it names: ParseOp casts the index to Op and
// OpName indexes back with it, so this order must follow the enum's order.
constexpr std::array<const char *, 9> kOpNames = {"open",     "getinfo",  "erase", "lock", "unlock",
                                                  "partsize", "fisentry", "write", "read"};

// Exact, case-sensitive match; on an unknown name it returns false and leaves *op as it was.
bool ParseOp(std::string_view name, Op *op) {
    for (size_t i = 0; i < kOpNames.size(); ++i) {
        if (name == kOpNames[i]) {
            *op = static_cast<Op>(i);
            return true;
        }
    }
    return false;
}

// Empty fields are kept: "fail::3" gives "fail", "" and "3", and an empty text gives one empty
// field, so callers can always read f[0].
std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        size_t colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        text.remove_prefix(colon + 1);
    }
}

// "N" or "N+", N from 1.
bool ParseCount(std::string_view text, uint64_t *n, bool *onwards) {
    *onwards = !text.empty() && text.back() == '+';
    // "3+" becomes 3 with onwards set; a lone "+" leaves an empty text, which ParseNumber refuses.
    // Zero is refused because counts are 1-based.
    if (*onwards) text.remove_suffix(1);
    std::optional<uint64_t> value = ParseNumber(text);
    if (!value || 0 == *value) return false;
    *n = *value;
    return true;
}

// "mtdN" or "any".
bool ParseTarget(std::string_view text, int *device) {
    // -1 is the any-device value that Hit matches against every device.
    if (text == "any") {
        *device = -1;
        return true;
    }
    std::optional<int> parsed = ParseDevice(text);
    if (parsed) *device = *parsed;
    return parsed.has_value();
}

bool Refuse(std::string *error, std::string_view spec, const char *form) {
    *error = "not " + std::string(form) + ": " + std::string(spec);
    return false;
}

}  // namespace

// No range check; op must be one of the nine enum values.
const char *OpName(Op op) { return kOpNames[static_cast<size_t>(op)]; }

// A number from 1 to 4095 is taken as it is ("5" gives 5, "0" gives 0). A name is searched for
// among errno values 1 to 255 by their symbolic names. Zero means unknown, and AddFault refuses
// the spec when it gets zero.
int ErrnoOfName(std::string_view name) {
    std::optional<uint64_t> number = ParseNumber(name);
    if (number) return *number > 0 && *number < 4096 ? static_cast<int>(*number) : 0;
    for (int err = 1; err < 256; ++err) {
        const char *known = strerrorname_np(err);
        if (nullptr != known && name == known) return err;
    }
    return 0;
}

std::string ErrnoName(int err) {
    const char *known = strerrorname_np(err);
    // An errno with no symbolic name, such as 300, becomes "E300".
    return nullptr != known ? known : "E" + std::to_string(err);
}

bool Knobs::AddFault(std::string_view spec, std::string *error) {
    std::vector<std::string_view> f = Split(spec);
    if (f[0] == "fail") {
        const char *form = "fail:KIND:N[+][:DEV[:ERRNO]]";
        // A fail spec without DEV matches any device, and one without ERRNO answers EIO. ERRNO is
        // assigned inside the condition and only when there is a fifth field.
        Fail fail{};
        fail.device = -1;
        fail.err = EIO;
        if (f.size() < 3 || f.size() > 5 || !ParseOp(f[1], &fail.op) ||
            !ParseCount(f[2], &fail.n, &fail.onwards) || (f.size() > 3 && !ParseTarget(f[3], &fail.device)) ||
            (f.size() > 4 && 0 == (fail.err = ErrnoOfName(f[4])))) {
            return Refuse(error, spec, form);
        }
        fails_.push_back(fail);
        return true;
    }
    if (f[0] == "stuck") {
        std::optional<uint64_t> offset, bit;
        // The offset is only parsed here and is not checked against any image size; the bit must
        // be from 0 to 7.
        if (f.size() != 3 || !(offset = ParseNumber(f[1])) || !(bit = ParseNumber(f[2])) || *bit > 7) {
            return Refuse(error, spec, "stuck:OFFSET:BIT with BIT from 0 to 7");
        }
        stuck_.emplace_back(*offset, static_cast<int>(*bit));
        return true;
    }
    if (f[0] == "badwrite") {
        // Counts writes only. "N+" is refused, so each badwrite corrupts exactly one write.
        Counter bad{Op::kWrite, -1, 0, false};
        if (f.size() < 2 || f.size() > 3 || !ParseCount(f[1], &bad.n, &bad.onwards) || bad.onwards ||
            (f.size() > 2 && !ParseTarget(f[2], &bad.device))) {
            return Refuse(error, spec, "badwrite:N[:DEV]");
        }
        bad_writes_.push_back(bad);
        return true;
    }
    return Refuse(error, spec, "fail:..., stuck:... or badwrite:...");
}

bool Knobs::AddCut(std::string_view spec, std::string *error) {
    std::vector<std::string_view> f = Split(spec);
    const char *form = "mtd:KIND:N[:DEV][:before|:after]";
    Cut cut{};
    cut.device = -1;
    cut.spec = spec;
    // An onwards count is refused, so each cut point fires at most once.
    if (f.size() < 3 || f.size() > 5 || f[0] != "mtd" || !ParseOp(f[1], &cut.op) ||
        !ParseCount(f[2], &cut.n, &cut.onwards) || cut.onwards) {
        return Refuse(error, spec, form);
    }
    // The device may only be the fourth field, and before or after must come last.
    // "mtd:erase:2:after" is accepted, while "mtd:erase:2:after:mtd1" is refused. Without either
    // word the cut comes before the request.
    for (size_t i = 3; i < f.size(); ++i) {
        if (f[i] == "before" || f[i] == "after") {
            if (i + 1 != f.size()) return Refuse(error, spec, form);
            cut.after = f[i] == "after";
        } else if (3 != i || !ParseTarget(f[i], &cut.device)) {
            return Refuse(error, spec, form);
        }
    }
    cuts_.push_back(cut);
    return true;
}

// A counter advances only on requests of its kind and device, so seen counts those requests alone.
// With n=3 it fires on the third; with onwards it also fires on the fourth and later.
bool Knobs::Hit(Counter &counter, Op op, int device) {
    if (counter.op != op || (counter.device >= 0 && counter.device != device)) return false;
    ++counter.seen;
    return counter.seen == counter.n || (counter.onwards && counter.seen > counter.n);
}

Verdict Knobs::Count(Op op, int device) {
    Verdict verdict;
    // Requests before Arm advance no counter at all.
    if (!armed_) return verdict;
    // Every counter is checked even after one has matched, so all of them keep counting. When
    // several cuts fire, the last one's spec is the one logged.
    for (Cut &cut : cuts_) {
        if (!Hit(cut, op, device)) continue;
        (cut.after ? verdict.cut_after : verdict.cut_before) = true;
        verdict.cut = cut.spec;
    }
    for (Fail &fail : fails_) {
        // The first matching fail, in the order added, gives the errno; later matches still
        // advance their counts.
        if (Hit(fail, op, device) && 0 == verdict.fail_errno) verdict.fail_errno = fail.err;
    }
    for (Counter &bad : bad_writes_) {
        if (Hit(bad, op, device)) verdict.corrupt = true;
    }
    return verdict;
}

}  // namespace flash
