// VEXAVolumePathParse and VEXAVolumeRootPathGet: the kind, number and root of the volume a path names.
#include <cctype>
#include <climits>
#include <cstdio>
#include <string_view>

#include <vexa/volume.h>

#include "internal/error_record.h"
#include "internal/log.h"

namespace {

// A decimal integer as scanf's "%d" reads it: blanks, a sign, then digits; false without a digit.
// Beyond the range of an int the value stops at its end instead of wrapping.
bool ReadInt(std::string_view &text, int &value) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const size_t digits = at;
    long long magnitude = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        if (magnitude <= INT_MAX) magnitude = magnitude * 10 + (text[at] - '0');
    }
    if (at == digits) return false;
    if (negative) {
        value = magnitude > -static_cast<long long>(INT_MIN) ? INT_MIN : static_cast<int>(-magnitude);
    } else {
        value = magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
    }
    text.remove_prefix(at);
    return true;
}

// ---- VEXAVolumePathParse ----

struct VolumePrefix {
    std::string_view prefix;
    int type;
    bool numberOnly;  // only digits may follow, up to the end or a "/"
};

// The longer names first, so that "/volume" does not take them.
constexpr VolumePrefix kVolumePrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},
    {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

const VolumePrefix *MatchVolume(std::string_view path) {
    for (const VolumePrefix &row : kVolumePrefixes) {
        if (!path.starts_with(row.prefix)) continue;
        if (row.numberOnly) {
            const std::string_view rest = path.substr(row.prefix.size());
            const std::string_view number = rest.substr(0, rest.find('/'));
            if (number.find_first_not_of("0123456789") != std::string_view::npos) return nullptr;
        }
        return &row;
    }
    return nullptr;
}

// ---- VEXAVolumeRootPathGet ----

// What one scan of a path against a form read, in order.
struct Fields {
    int number[3] = {};
    int nNumber = 0;
    std::string_view segment;
    int Count() const { return nNumber + (segment.empty() ? 0 : 1); }
};

// Matches the path against a scanf-style form from its start and counts the fields read: "%d" a
// decimal integer, "%[^/]" one or more characters other than "/", any other character itself.
// The scan stops at the first mismatch, and at "%*s": what follows the last field never decides.
Fields Scan(std::string_view path, std::string_view form) {
    Fields got;
    while (!form.empty()) {
        if (form.starts_with("%*s")) break;
        if (form.starts_with("%d")) {
            if (!ReadInt(path, got.number[got.nNumber])) break;
            ++got.nNumber;
            form.remove_prefix(2);
        } else if (form.starts_with("%[^/]")) {
            const std::string_view segment = path.substr(0, path.find('/'));
            if (segment.empty()) break;
            got.segment = segment;
            path.remove_prefix(segment.size());
            form.remove_prefix(5);
        } else {
            if (path.empty() || path.front() != form.front()) break;
            path.remove_prefix(1);
            form.remove_prefix(1);
        }
    }
    return got;
}

enum class Condition { kNone, kSegmentPrefix, kSegmentEquals, kPathPrefix };

struct RootForm {
    std::string_view scan;
    int fields;
    Condition condition;
    std::string_view operand;  // what the condition compares with
    std::string_view root;     // "%d" takes the next number read, "%s" the segment
    int type;
};

// The first form that matches decides. The snapshot form stands before the plain one, which reads
// its one field from a snapshot path too. The "*" after "%[^/]" can never be matched, since the
// segment stops only at a "/" or at the end: those forms match on the number and the segment.
constexpr RootForm kRootForms[] = {
    {"/volume%d.snap_%d/%*s", 2, Condition::kNone, "", "/volume%d.snap_%d", VOLUME_TYPE_INTERNAL},
    {"/volume%d/%*s", 1, Condition::kNone, "", "/volume%d", VOLUME_TYPE_INTERNAL},
    {"/volumeGluster%d/%*s", 1, Condition::kNone, "", "/volumeGluster%d", VOLUME_TYPE_GLUSTER},
    {"/volumeX%d/%*s", 1, Condition::kNone, "", "/volumeX%d", VOLUME_TYPE_X},
    {"/volumeUSB%d/usbshare%d-%d/%*s", 3, Condition::kNone, "", "/volumeUSB%d/usbshare%d-%d", VOLUME_TYPE_USB},
    {"/volumeUSB%d/%[^/]*/%*s", 2, Condition::kSegmentPrefix, "usbshare", "/volumeUSB%d/%s", VOLUME_TYPE_USB},
    {"/volumeSATA%d/satashare%d-%d/%*s", 3, Condition::kNone, "", "/volumeSATA%d/satashare%d-%d", VOLUME_TYPE_SATA},
    {"/volumeSATA%d/%[^/]*/%*s", 2, Condition::kSegmentEquals, "satashare", "/volumeSATA%d/satashare", VOLUME_TYPE_SATA},
    {"/volumeSATA/satashare%d-%d/%*s", 2, Condition::kNone, "", "/volumeSATA/satashare%d-%d", VOLUME_TYPE_SATA},
    {"", 0, Condition::kPathPrefix, "/volumeSATA/satashare", "/volumeSATA/satashare", VOLUME_TYPE_SATA},
};

bool Holds(const RootForm &form, std::string_view path, const Fields &got) {
    switch (form.condition) {
    case Condition::kNone:
        return true;
    case Condition::kSegmentPrefix:
        return got.segment.starts_with(form.operand);
    case Condition::kSegmentEquals:
        return got.segment == form.operand;
    case Condition::kPathPrefix:
        return path.starts_with(form.operand);
    }
    return false;
}

// Writes the root into szRoot, cut to its size, with the numbers printed again in plain decimal,
// so that "/volume02/x" has the root "/volume2".
void Render(char (&szRoot)[128], std::string_view root, const Fields &got) {
    size_t used = 0;
    auto append = [&](std::string_view piece) {
        const size_t room = sizeof szRoot - 1 - used;
        const size_t n = piece.size() < room ? piece.size() : room;
        piece.copy(szRoot + used, n);
        used += n;
    };
    int next = 0;
    while (!root.empty()) {
        if (root.starts_with("%d")) {
            char digits[16];
            const int len = std::snprintf(digits, sizeof digits, "%d", got.number[next++]);
            append(std::string_view(digits, static_cast<size_t>(len)));
            root.remove_prefix(2);
        } else if (root.starts_with("%s")) {
            append(got.segment);
            root.remove_prefix(2);
        } else {
            append(root.substr(0, 1));
            root.remove_prefix(1);
        }
    }
    szRoot[used] = '\0';
}

}  // namespace

extern "C" {

int VEXAVolumePathParse(const char *szPath, VOLUME_PARSE_INFO *pInfo) {
    NLIBC_CHECK_ARG(nullptr != szPath, -1);
    NLIBC_CHECK_ARG(nullptr != pInfo, -1);

    const std::string_view path(szPath);
    const VolumePrefix *volume = MatchVolume(path);
    if (nullptr == volume) {
        VEXA_LOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
        return 0;
    }
    std::string_view rest = path.substr(volume->prefix.size());
    int number = 0;
    ReadInt(rest, number);  // no digits: volume 0
    pInfo->number = number;
    pInfo->type = volume->type;
    return 1;
}

int VEXAVolumeRootPathGet(const char *szPath, VOLUME_PATH_INFO *pInfo) {
    NLIBC_CHECK_ARG(nullptr != szPath, -1);
    NLIBC_CHECK_ARG(nullptr != pInfo, -1);

    const std::string_view path(szPath);
    for (const RootForm &form : kRootForms) {
        const Fields got = Scan(path, form.scan);
        if (got.Count() != form.fields || !Holds(form, path, got)) continue;
        pInfo->type = form.type;
        Render(pInfo->szRoot, form.root, got);
        return 0;
    }
    return -1;
}

}  // extern "C"
