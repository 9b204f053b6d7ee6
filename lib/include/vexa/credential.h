/* Taking on a user's identity: by password entry, by name or as an executable's owner. */
#ifndef VEXA_CREDENTIAL_H
#define VEXA_CREDENTIAL_H

#include <pwd.h>
#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every routine returns 1 for success and 0 for failure. bEffectiveOnly keeps the real and
 * saved ids, so that root can be regained; otherwise all three are set, for good. */
int CredentialsSetEffective(uid_t uid, gid_t gid);
int CredentialsInitGroups(const char *szUser, gid_t gid);
int CredentialsGidIsOne(uid_t uid, gid_t gid);
int CredentialsApply(struct passwd pw, bool bEffectiveOnly);
int CredentialsByNameApply(const char *szUser, bool bEffectiveOnly);
/* The owner's identity, effective ids only exactly when the file's group id is 1. */
int CredentialsByExecutableApply(const char *szPath, bool bFollowLinks);

/* The same, after regaining root; they refuse when root cannot be regained. */
int ResetCredentials(struct passwd pw, bool bEffectiveOnly);
int ResetCredentialsByName(const char *szUser, bool bEffectiveOnly);
int ResetCredentialsByExecutable(const char *szPath, bool bFollowLinks);

#ifdef __cplusplus
}

#include <string>

/* The forms above applied to the text of a string object. */
int CredentialsByNameApplyStr(const std::string &strUser, bool bEffectiveOnly);
int CredentialsByExecutableApplyStr(const std::string &strPath, bool bFollowLinks);
int ResetCredentialsByNameStr(const std::string &strUser, bool bEffectiveOnly);
int ResetCredentialsByExecutableStr(const std::string &strPath, bool bFollowLinks);
#endif

#endif
