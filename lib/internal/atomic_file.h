// A new version of a file, written beside it and put in place whole: a power cut leaves the old
// file or the new one, never a mixture, and never a stray temporary file after a failure.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/handles.h"

namespace vexa {

class AtomicFile {
public:
    // The step that failed, so that each caller can record its own code for it.
    enum class Step { None, Create, Write, Rename };

    // Makes "<target>.XXXXXX" in the target's directory (the rename must stay on one file system).
    // On failure ok() is false, failedStep() is Create and errno tells why.
    explicit AtomicFile(const char *szTarget) : target_(szTarget) {
        temp_ = target_ + ".XXXXXX";
        fd_.reset(mkostemp(temp_.data(), O_CLOEXEC));
        if (!fd_) {
            failed_ = Step::Create;
            temp_.clear();
        }
    }
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile() {
        const int savedErrno = errno;
        if (stream_) std::fclose(stream_.release());
        if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
        errno = savedErrno;
    }

    bool ok() const noexcept { return Step::None == failed_; }
    Step failedStep() const noexcept { return failed_; }
    const char *tempPath() const noexcept { return temp_.c_str(); }
    int fd() const noexcept { return stream_ ? fileno(stream_.get()) : fd_.get(); }

    // A stdio stream over the temporary file, for writers that format line by line.
    FILE *Stream() {
        if (!ok()) return nullptr;
        if (!stream_) {
            stream_.reset(fdopen(fd_.get(), "w"));
            if (!stream_) return Fail(Step::Create), nullptr;
            fd_.release();
        }
        return stream_.get();
    }

    bool Write(const void *data, size_t size) {
        if (!ok()) return false;
        if (stream_) {
            if (std::fwrite(data, 1, size, stream_.get()) != size) return Fail(Step::Write);
            return true;
        }
        const char *p = static_cast<const char *>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), p, size);
            if (n < 0 && EINTR == errno) continue;
            if (n <= 0) return Fail(Step::Write);
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // The final owner and mode are set before the rename, so the file never shows with the
    // temporary file's 0600. fchmod after fchown: changing the owner may clear the set-id bits.
    bool SetOwnerAndMode(uid_t uid, gid_t gid, mode_t mode) {
        if (!ok()) return false;
        if (fchown(fd(), uid, gid) != 0 || fchmod(fd(), mode & 07777) != 0) return Fail(Step::Write);
        return true;
    }
    bool SetMode(mode_t mode) {
        if (!ok()) return false;
        if (fchmod(fd(), mode & 07777) != 0) return Fail(Step::Write);
        return true;
    }

    // Flush and fsync the file, rename it over the target, then fsync the directory: without
    // the last step a power cut just after the rename can bring back the old entry, or none.
    bool Commit() {
        if (!ok()) return false;
        if (stream_) {
            if (std::fflush(stream_.get()) != 0) return Fail(Step::Write);
            if (fsync(fileno(stream_.get())) != 0) return Fail(Step::Write);
            if (std::fclose(stream_.release()) != 0) return Fail(Step::Write);
        } else {
            if (fsync(fd_.get()) != 0) return Fail(Step::Write);
            if (::close(fd_.release()) != 0) return Fail(Step::Write);
        }
        if (std::rename(temp_.c_str(), target_.c_str()) != 0) return Fail(Step::Rename);
        committed_ = true;
        std::string dir = target_;
        UniqueFd dirFd(open(dirname(dir.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The new file is in place whatever the directory's sync says; a failure here only
        // weakens the promise against a power cut, so it is reported but nothing is undone.
        if (!dirFd || fsync(dirFd.get()) != 0) return Fail(Step::Rename);
        return true;
    }

private:
    bool Fail(Step step) noexcept {
        failed_ = step;
        return false;
    }

    std::string target_;
    std::string temp_;
    UniqueFd fd_;
    UniqueFile stream_;
    Step failed_ = Step::None;
    bool committed_ = false;
};

}  // namespace vexa
