// The identity of an executable's owner: looked up in one step, taken on in another, so that a
// child between fork and exec takes it on with async-signal-safe calls alone.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <vexa/credential.h>

#include "internal/errno_text.h"
#include "internal/handles.h"

// The authorisation trail: no file and line prefix, the facility of its own.
#define CRED_LOG(fmt, ...) syslog(LOG_AUTH | LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace vexa {

// The work buffer of one password-database lookup; logged and empty when it cannot be had.
inline UniqueMalloc<char> PwBuffer(long &cbBuffer) {
    constexpr long kDefaultPwBufferSize = 16384;
    cbBuffer = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (cbBuffer == -1) cbBuffer = kDefaultPwBufferSize;
    UniqueMalloc<char> buffer(static_cast<char *>(std::malloc(static_cast<size_t>(cbBuffer))));
    if (!buffer) {
        const int err = errno;
        CRED_LOG("ERROR: malloc(%ld) [%s]", cbBuffer, ErrnoText(err).c_str());
    }
    return buffer;
}

// The password entry of an executable's owner, and whether only the effective ids change: the
// owner's own groups and group id are taken, not the file's group, which decides only that.
struct ExecutableOwner {
    struct passwd entry {};
    UniqueMalloc<char> buffer;  // holds the entry's texts
    bool bEffectiveOnly = false;
};

// Every failure is logged as the credential routines log it; false when there is no entry. A
// relative path is taken from `dirFd`, the working directory by default.
inline bool ExecutableOwnerLookup(const char *szPath, bool bFollowLinks, ExecutableOwner &owner,
                                  int dirFd = AT_FDCWD) {
    if (szPath == nullptr) {
        CRED_LOG("ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st;
    if (fstatat(dirFd, szPath, &st, bFollowLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        CRED_LOG("ERROR: stat(%s) [%s]", szPath, ErrnoText(err).c_str());
        return false;
    }
    long cbBuffer;
    owner.buffer = PwBuffer(cbBuffer);
    if (!owner.buffer) return false;
    struct passwd *found = nullptr;
    const int err = getpwuid_r(st.st_uid, &owner.entry, owner.buffer.get(), static_cast<size_t>(cbBuffer), &found);
    if (found == nullptr) {
        // No error from the lookup: the id is simply not there.
        ErrnoText why(err);
        CRED_LOG("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid), err != 0 ? why.c_str() : "UID not found");
        return false;
    }
    owner.bEffectiveOnly = CredentialsGidIsOne(st.st_uid, st.st_gid) != 0;
    return true;
}

// The group ids and then the user ids of an entry: the effective ones only, or all three for good.
// Async-signal-safe; errno tells why on 0.
inline int CredentialsIdsApply(uid_t uid, gid_t gid, bool bEffectiveOnly) noexcept {
    if (bEffectiveOnly) return CredentialsSetEffective(uid, gid);
    if (setresgid(gid, gid, gid) != 0) return 0;
    return setresuid(uid, uid, uid) == 0 ? 1 : 0;
}

// The switch to an executable's owner for a child that is about to exec the executable.
class OwnerSwitch {
public:
    // In the parent: the owner's entry and group list. Failures are logged with the lines the
    // switch itself would log; false means that the child must not run the program. A relative
    // path is looked up from `dirFd`: the directory the child will be in when it calls execv.
    bool Prepare(const char *szPath, int dirFd = AT_FDCWD) {
        ExecutableOwner owner;
        if (!ExecutableOwnerLookup(szPath, true, owner, dirFd)) return false;
        name_ = owner.entry.pw_name;
        uid_ = owner.entry.pw_uid;
        gid_ = owner.entry.pw_gid;
        bEffectiveOnly_ = owner.bEffectiveOnly;
        // What initgroups would look up: the user's groups, the entry's group among them.
        int count = 32;
        for (;;) {
            groups_.resize(static_cast<size_t>(count));
            const int wanted = count;
            if (getgrouplist(name_.c_str(), gid_, groups_.data(), &count) >= 0) break;
            if (count <= wanted) {
                const int err = 0 != errno ? errno : ENOMEM;
                LogGroupsFailure(err);
                return false;
            }
        }
        groups_.resize(static_cast<size_t>(count));
        ready_ = true;
        return true;
    }

    // In the child: groups, group ids, user ids. Async-signal-safe. 1, or 0 with errno telling why
    // and groupsFailed set when the supplementary groups were refused.
    int Apply(bool &groupsFailed) const noexcept {
        groupsFailed = false;
        if (!ready_) return 0;
        // As initgroups does: as many of the groups as the kernel takes.
        size_t count = groups_.size();
        int result;
        do {
            result = setgroups(count, groups_.data());
        } while (result == -1 && EINVAL == errno && --count > 0);
        if (result != 0) {
            groupsFailed = true;
            return 0;
        }
        return CredentialsIdsApply(uid_, gid_, bEffectiveOnly_);
    }

    // In the parent: the line of a failed initgroups, for the child that could not set the groups.
    void LogGroupsFailure(int err) const {
        CRED_LOG("ERROR: initgroups(%s, %d) [%s]", name_.c_str(), static_cast<int>(gid_), ErrnoText(err).c_str());
    }

private:
    bool ready_ = false;
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool bEffectiveOnly_ = false;
    std::vector<gid_t> groups_;
};

}  // namespace vexa
