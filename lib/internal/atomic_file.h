// A new version of a file, written beside it and put in place whole: a power cut leaves the old
// file or the new one, never a mixture, and never a stray temporary file after a failure.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/eintr_retry.h"
#include "internal/handles.h"
#include "internal/write_all.h"

namespace vexa {

class AtomicFile {
public:
    // The step that failed, so that each caller can record its own code for it. SyncDirectory
    // comes after the rename: the new file is then in place, but a power cut may still undo it.
    enum class Step { None, Create, Write, Rename, SyncDirectory };

    // Makes "<target>.XXXXXX" in the target's directory (the rename must stay on one file system),
    // created with `createMode` less the umask. The default 0600 keeps a copy of a private file
    // private until SetOwnerAndMode gives it the final mode; a file that is new altogether can be
    // made with 0666, the mode it would have had if it had been created in place.
    // On failure ok() is false, failedStep() is Create and errno tells why.
    explicit AtomicFile(const char *szTarget, mode_t createMode = 0600) : target_(szTarget) {
        temp_ = target_ + ".XXXXXX";
        if (!CreateTemp(createMode)) {
            failed_ = Step::Create;
            temp_.clear();
        }
    }
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile() {
        ErrnoKeeper keep;
        if (stream_) std::fclose(stream_.release());
        if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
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
        if (!WriteAll(fd_.get(), data, size)) return Fail(Step::Write);
        return true;
    }

    // The final owner and mode are set before the commit, so that the file never shows with the
    // temporary file's mode and the file's sync covers them too. fchmod after fchown: changing
    // the owner may clear the set-id bits.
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
        if (!dirFd || fsync(dirFd.get()) != 0) {
            ErrnoKeeper keep;
            dirFd.reset();
            return Fail(Step::SyncDirectory);
        }
        return true;
    }

private:
    bool Fail(Step step) noexcept {
        failed_ = step;
        return false;
    }

    // mkostemp's way of choosing a name, with a creation mode of our own: O_EXCL never opens
    // anything that is already there, a link planted under the name included.
    bool CreateTemp(mode_t mode) {
        static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        constexpr size_t kSuffix = 6;
        constexpr int kAttempts = 100;
        const size_t base = temp_.size() - kSuffix;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            unsigned char draw[kSuffix];
            // Early in boot the kernel may have no entropy yet: the clock and the process id
            // still make a collision unlikely, and O_EXCL makes it harmless.
            if (getrandom(draw, sizeof draw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof draw)) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                                         (static_cast<unsigned long long>(getpid()) << 20) ^
                                         static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ull;
                for (unsigned char &c : draw) {
                    c = static_cast<unsigned char>(mix);
                    mix = mix >> 8 | mix << 56;
                }
            }
            for (size_t i = 0; i < kSuffix; ++i) temp_[base + i] = kLetters[draw[i] % (sizeof kLetters - 1)];
            fd_.reset(open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (fd_) return true;
            if (EEXIST != errno) return false;
        }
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
