// A child's failures between fork and exec, told to its parent, which logs them: the child of a
// process with other threads may call only async-signal-safe functions, and syslog is none of them
// (another thread may have held its lock at the moment of the fork).
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "internal/handles.h"

namespace vexa {

class ChildReport {
public:
    // What failed in the child; each kind has its one log line in the parent.
    enum What : int { kInitGroups = 1, kFcntl, kFork };

    ChildReport() noexcept = default;
    ChildReport(const ChildReport &) = delete;
    ChildReport &operator=(const ChildReport &) = delete;

    // A close-on-exec pipe, its child end above the standard streams so that no dup2 onto them
    // ever covers it. Without descriptors to spare the child's failures go unlogged; nothing else
    // changes.
    void Open() noexcept {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        read_.reset(ends[0]);
        write_.reset(ends[1]);
        if (write_.get() <= 2) write_.reset(fcntl(write_.get(), F_DUPFD_CLOEXEC, 3));
        if (!write_) read_.reset();
    }

    // The child's end; -1 when the channel could not be opened.
    int childFd() const noexcept { return write_.get(); }

    // In the child: one record. Async-signal-safe; errno is left as it was.
    void Tell(What what, int err) const noexcept {
        if (!write_) return;
        const int savedErrno = errno;
        const Record record{what, err};
        // A record is far below PIPE_BUF: it arrives whole or not at all.
        while (write(write_.get(), &record, sizeof record) < 0 && EINTR == errno) {
        }
        errno = savedErrno;
    }

    // In the parent, right after the fork: its own copy of the child's end goes, so that the end
    // of the file comes when the child has executed its program or ended.
    void CloseChildEnd() noexcept { write_.reset(); }

    // In a child that carries on without exec: both inherited ends go at once, so that neither
    // keeps the parent's reader waiting nor stays behind in the caller's process.
    void DropInChild() noexcept {
        if (write_) close(write_.release());
        if (read_) close(read_.release());
    }

    // In the parent: hands every record to onRecord(what, err). With untilEnd the call waits until
    // every holder of the child's end has executed a program or ended (a child that another thread
    // forks meanwhile holds it too, until it does the same); without untilEnd it takes only what is
    // already there (the child is known to have ended).
    template <typename F>
    void Receive(F onRecord, bool untilEnd) {
        if (!read_) return;
        if (!untilEnd) fcntl(read_.get(), F_SETFL, O_NONBLOCK);
        Record record;
        for (;;) {
            const ssize_t n = read(read_.get(), &record, sizeof record);
            if (n < 0 && EINTR == errno) continue;
            if (n != static_cast<ssize_t>(sizeof record)) break;
            onRecord(record.what, record.err);
        }
        read_.reset();
    }

private:
    struct Record {
        What what;
        int err;
    };

    UniqueFd read_;
    UniqueFd write_;
};

}  // namespace vexa
