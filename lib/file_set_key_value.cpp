// NLIBCFileSetKeyValue: the writer of key=value files, which replaces the file atomically.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "internal/atomic_file.h"
#include "internal/error_record.h"
#include "internal/handles.h"
#include "internal/keyvalue_text.h"
#include "internal/regular_file.h"

namespace {

constexpr char kDefaultFormat[] = "%s=%s\n";

// The temporary name "%s.XXXXXX" of the target must fit this buffer.
constexpr size_t kTempNameSize = 4096;

// The code each failed step of the replacement records. A directory that could not be synced
// after the rename is a failed sync: the new file may not survive a power cut.
int StepCode(vexa::AtomicFile::Step step) {
    switch (step) {
    case vexa::AtomicFile::Step::Create: return NLIBC_ERR_OPEN;
    case vexa::AtomicFile::Step::Rename: return NLIBC_ERR_RENAME;
    default: return NLIBC_ERR_WRITE;
    }
}

int Failed(const vexa::AtomicFile &file) {
    NLIBC_ERR_SET(StepCode(file.failedStep()));
    return -1;
}

// A missing file is made as a new file beside the target and renamed into place like every other
// version of it: the key is then there whole or the file is absent, also after a power cut. It
// gets the mode a file created in place would have had, and the process's owner.
int CreateMissing(const char *szFile, const char *szFormat, const char *szKey, const char *szValue) {
    vexa::AtomicFile file(szFile, 0666);
    FILE *out = file.Stream();
    if (nullptr == out) return Failed(file);
    if (std::fprintf(out, szFormat, szKey, szValue) < 0) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    if (!file.Commit()) return Failed(file);
    return 1;
}

}  // namespace

extern "C" {

int NLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat) {
    NLIBC_CHECK_ARG(nullptr != szFile, -1);
    NLIBC_CHECK_ARG(nullptr != szKey, -1);
    NLIBC_CHECK_ARG(nullptr != szValue, -1);
    const char *format = szFormat != nullptr ? szFormat : kDefaultFormat;

    if (std::strlen(szFile) + sizeof ".XXXXXX" > kTempNameSize) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }

    struct stat st;
    vexa::RegularOpen why;
    vexa::UniqueFile in = vexa::OpenRegularFile(szFile, why, &st);
    switch (why) {
    case vexa::RegularOpen::Ok: break;
    case vexa::RegularOpen::Missing: return CreateMissing(szFile, format, szKey, szValue);
    case vexa::RegularOpen::StatFailed: NLIBC_ERR_SET(NLIBC_ERR_STAT); return -1;
    // A file that exists but cannot be read is no missing file: recreating it would throw away
    // content we could not even look at. A directory, or a FIFO or device in the file's place,
    // is no file to rewrite either.
    case vexa::RegularOpen::Failed:
    case vexa::RegularOpen::NotRegular: NLIBC_ERR_SET(NLIBC_ERR_OPEN); return -1;
    }

    vexa::AtomicFile file(szFile);
    FILE *out = file.Stream();
    if (nullptr == out) return Failed(file);

    vexa::LineBuffer line, copy;
    bool matched = false;
    bool endsWithoutNewline = false;
    while (line.Read(in.get())) {
        endsWithoutNewline = line.data()[line.size() - 1] != '\n';
        if (!copy.CopyFrom(line)) {
            NLIBC_ERR_SET(NLIBC_ERR_NO_MEMORY);
            return -1;
        }
        bool written;
        if (NLIBCFileLineKeyMatch(copy.data(), szKey) != 1) {
            written = file.Write(line.data(), line.size());
        } else if (matched) {
            continue;  // a later duplicate: the first line alone carries the key from now on
        } else {
            matched = true;
            // The cut copy is the file's own key text before its "=". A line that starts with "="
            // (empty cut) or has no "=" at all (the cut is the whole line, line end included)
            // has none worth keeping, and would be rewritten as a different key or as two lines;
            // the requested key takes its place.
            const bool cleanKey = copy.data()[0] != '\0' && std::strchr(line.data(), '=') != nullptr;
            written = std::fprintf(out, format, cleanKey ? copy.data() : szKey, szValue) >= 0;
        }
        if (!written) {
            NLIBC_ERR_SET(NLIBC_ERR_WRITE);
            return -1;
        }
    }
    if (!std::feof(in.get())) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    // A last line without its newline would otherwise run into the appended one.
    if (!matched && ((endsWithoutNewline && std::fputc('\n', out) == EOF) ||
                     std::fprintf(out, format, szKey, szValue) < 0)) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    // The old file's owner, group and permission bits, set-id and sticky bits included.
    if (!file.SetOwnerAndMode(st.st_uid, st.st_gid, st.st_mode) || !file.Commit()) return Failed(file);
    return 1;
}

}  // extern "C"
