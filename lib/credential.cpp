// Credential switching: a user's groups, group ids and user ids, for the effective ids only or
// for good, and the forms that first regain root.
#include <cerrno>
#include <grp.h>
#include <unistd.h>

#include <vexa/credential.h>

#include "internal/errno_text.h"
#include "internal/handles.h"
#include "internal/owner_credentials.h"

extern "C" {

// Only the effective ids change; the -1 arguments leave the real and saved ids as they were. Each
// id that is already in effect is skipped, so a call that changes nothing makes no system call and
// returns 1.
int CredentialsSetEffective(uid_t uid, gid_t gid) {
    // The group first: a process that gives up root for a user can no longer change it after.
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) return 0;
    if (geteuid() == uid) return 1;
    return setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0 ? 1 : 0;
}

int CredentialsInitGroups(const char *szUser, gid_t gid) {
    if (szUser == nullptr) return 0;
    if (initgroups(szUser, gid) == 0) return 1;
    // errno is kept before the log line, which may change it.
    const int err = errno;
    CRED_LOG("ERROR: initgroups(%s, %d) [%s]", szUser, static_cast<int>(gid), vexa::ErrnoText(err).c_str());
    return 0;
}

// The uid is ignored; only gid 1 gives 1.
int CredentialsGidIsOne(uid_t, gid_t gid) { return gid == 1 ? 1 : 0; }

// The groups come first. A failed initgroups returns before any id changes, so the process keeps
// the credentials it had.
int CredentialsApply(struct passwd pw, bool bEffectiveOnly) {
    if (!CredentialsInitGroups(pw.pw_name, pw.pw_gid)) return 0;
    return vexa::CredentialsIdsApply(pw.pw_uid, pw.pw_gid, bEffectiveOnly);
}

int CredentialsByNameApply(const char *szUser, bool bEffectiveOnly) {
    if (szUser == nullptr) return 0;
    long cbBuffer;
    vexa::UniqueMalloc<char> buffer = vexa::PwBuffer(cbBuffer);
    if (!buffer) return 0;
    struct passwd entry;
    struct passwd *found = nullptr;
    // getpwnam_r gives its error as the return value, not in errno, and the entry's strings live
    // in the buffer.
    int err = getpwnam_r(szUser, &entry, buffer.get(), static_cast<size_t>(cbBuffer), &found);
    if (found == nullptr) {
        // No error from the lookup: the name is simply not there.
        vexa::ErrnoText why(err);
        CRED_LOG("ERROR: getpwnam(%s) [%s]", szUser, err != 0 ? why.c_str() : "Name not found");
        return 0;
    }
    return CredentialsApply(entry, bEffectiveOnly);
}

// The caller's flag only steers the lookup. Whether the change is for the effective ids alone
// comes from the owner record.
int CredentialsByExecutableApply(const char *szPath, bool bFollowLinks) {
    vexa::ExecutableOwner owner;
    if (!vexa::ExecutableOwnerLookup(szPath, bFollowLinks, owner)) return 0;
    return CredentialsApply(owner.entry, owner.bEffectiveOnly);
}

int ResetCredentials(struct passwd pw, bool bEffectiveOnly) {
    // Effective root is set back first: without root, setresuid can only move to the real or saved
    // uid, so this works only when one of them is 0.
    if (!CredentialsSetEffective(0, 0)) {
        CRED_LOG("ERROR: You shall not pass by ResetCredentials!");
        return 0;
    }
    return CredentialsApply(pw, bEffectiveOnly);
}

int ResetCredentialsByName(const char *szUser, bool bEffectiveOnly) {
    if (!CredentialsSetEffective(0, 0)) {
        CRED_LOG("ERROR: You shall not pass by ResetCredentialsByName!");
        return 0;
    }
    return CredentialsByNameApply(szUser, bEffectiveOnly);
}

int ResetCredentialsByExecutable(const char *szPath, bool bFollowLinks) {
    if (!CredentialsSetEffective(0, 0)) {
        CRED_LOG("ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return 0;
    }
    return CredentialsByExecutableApply(szPath, bFollowLinks);
}

}  // extern "C"

// The Str forms pass c_str(), which stays valid for the whole call.
int CredentialsByNameApplyStr(const std::string &strUser, bool bEffectiveOnly) {
    return CredentialsByNameApply(strUser.c_str(), bEffectiveOnly);
}

int CredentialsByExecutableApplyStr(const std::string &strPath, bool bFollowLinks) {
    return CredentialsByExecutableApply(strPath.c_str(), bFollowLinks);
}

int ResetCredentialsByNameStr(const std::string &strUser, bool bEffectiveOnly) {
    return ResetCredentialsByName(strUser.c_str(), bEffectiveOnly);
}

int ResetCredentialsByExecutableStr(const std::string &strPath, bool bFollowLinks) {
    return ResetCredentialsByExecutable(strPath.c_str(), bFollowLinks);
}
