// The mount table "/proc/mounts", entry by entry, without the aufs layers no caller wants.
#pragma once

#include <cerrno>
#include <cstring>
#include <mntent.h>

#include "internal/handles.h"

namespace vexa {

class MountTable {
public:
    MountTable() noexcept : fp_(setmntent("/proc/mounts", "re")), openErrno_(errno) {}
    MountTable(const MountTable &) = delete;
    MountTable &operator=(const MountTable &) = delete;

    explicit operator bool() const noexcept { return fp_ != nullptr; }
    // errno of the failed open, taken before anything else could change it.
    int OpenErrno() const noexcept { return openErrno_; }

    // The next entry whose type is not "aufs", or nullptr at the end. A line longer than the buffer
    // is cut by the C library, which passes over the rest of it. The entry lives until the next call.
    const mntent *Next() noexcept {
        while (const mntent *ent = getmntent_r(fp_.get(), &entry_, buf_, sizeof buf_)) {
            if (0 != std::strcmp(ent->mnt_type, "aufs")) return ent;
        }
        return nullptr;
    }

private:
    UniqueFile fp_;  // endmntent is fclose
    int openErrno_;
    mntent entry_{};
    char buf_[4096];
};

}  // namespace vexa
