// NLIBCFileSetKeyValue: the writer of key=value files, which replaces the file atomically.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "internal/error_record.h"
#include "internal/handles.h"
#include "internal/keyvalue_text.h"

namespace {

constexpr char kDefaultFormat[] = "%s=%s\n";

// A line sits in the stream's buffer until the flush, so a full volume may show only here.
bool FlushAndSync(FILE *fp) { return std::fflush(fp) == 0 && fsync(fileno(fp)) == 0; }

// Only a file that does not exist is written in place: there is no old content to keep. A file
// that is left half-written is removed again, so the key is either there whole or the file absent.
int CreateMissing(const char *szFile, const char *szFormat, const char *szKey, const char *szValue) {
    vexa::UniqueFile fp(std::fopen(szFile, "we"));
    if (!fp) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }
    vexa::ScopeGuard removeHalfWritten([szFile] { unlink(szFile); });
    const bool written = std::fprintf(fp.get(), szFormat, szKey, szValue) >= 0 && FlushAndSync(fp.get());
    if (std::fclose(fp.release()) != 0 || !written) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    removeHalfWritten.dismiss();
    return 1;
}

}  // namespace

extern "C" {

int NLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat) {
    NLIBC_CHECK_ARG(nullptr != szFile, -1);
    NLIBC_CHECK_ARG(nullptr != szKey, -1);
    NLIBC_CHECK_ARG(nullptr != szValue, -1);
    const char *format = szFormat != nullptr ? szFormat : kDefaultFormat;

    vexa::UniqueFile in(std::fopen(szFile, "re"));
    if (!in) {
        // A file that exists but cannot be read is no missing file: recreating it would throw
        // away content we could not even look at.
        if (errno != ENOENT) {
            NLIBC_ERR_SET(NLIBC_ERR_OPEN);
            return -1;
        }
        return CreateMissing(szFile, format, szKey, szValue);
    }

    struct stat st;
    if (fstat(fileno(in.get()), &st) != 0) {
        NLIBC_ERR_SET(NLIBC_ERR_STAT);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }

    // The copy is made beside the file, so that the rename stays within one file system.
    char tempName[4096];
    const int nameLen = std::snprintf(tempName, sizeof tempName, "%s.XXXXXX", szFile);
    if (nameLen < 0 || static_cast<size_t>(nameLen) >= sizeof tempName) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }
    vexa::UniqueFd tempFd(mkostemp(tempName, O_CLOEXEC));
    if (!tempFd) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }
    vexa::ScopeGuard removeTemp([&tempName] { unlink(tempName); });
    vexa::UniqueFile out(fdopen(tempFd.get(), "w"));
    if (!out) {
        NLIBC_ERR_SET(NLIBC_ERR_OPEN);
        return -1;
    }
    tempFd.release();  // the stream owns it now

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
            written = std::fwrite(line.data(), 1, line.size(), out.get()) == line.size();
        } else if (matched) {
            continue;  // a later duplicate: the first line alone carries the key from now on
        } else {
            matched = true;
            // The cut copy is the file's own key text before its "=". A line that starts with "="
            // (empty cut) or has no "=" at all (the cut is the whole line, line end included)
            // has none worth keeping, and would be rewritten as a different key or as two lines;
            // the requested key takes its place.
            const bool cleanKey = copy.data()[0] != '\0' && std::strchr(line.data(), '=') != nullptr;
            written = std::fprintf(out.get(), format, cleanKey ? copy.data() : szKey, szValue) >= 0;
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
    if (!matched && ((endsWithoutNewline && std::fputc('\n', out.get()) == EOF) ||
                     std::fprintf(out.get(), format, szKey, szValue) < 0)) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    // fchmod after fchown: changing the owner may clear the set-id bits.
    if (!FlushAndSync(out.get()) || fchown(fileno(out.get()), st.st_uid, st.st_gid) != 0 ||
        fchmod(fileno(out.get()), st.st_mode & 07777) != 0) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    if (std::fclose(out.release()) != 0) {
        NLIBC_ERR_SET(NLIBC_ERR_WRITE);
        return -1;
    }
    if (std::rename(tempName, szFile) != 0) {
        NLIBC_ERR_SET(NLIBC_ERR_RENAME);
        return -1;
    }
    removeTemp.dismiss();
    return 1;
}

}  // extern "C"
