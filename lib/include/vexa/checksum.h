/* The checksum list "checksum.vexa": sampling a file, verifying a directory against its list. */
#ifndef VEXA_CHECKSUM_H
#define VEXA_CHECKSUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The list file inside the directory it describes, and the scratch file of the verification. */
#define SZ_CHECKSUM_LIST_NAME "checksum.vexa"
#define SZF_CHECKSUM_SCRATCH  "/tmp/cksum.tmp"

/* These operations return an error code of vexa/error.h (0 for success); they neither record it
 * in the error record nor log. */

/* Samples four bytes of szPath. *pOffset on input: negative for a new pseudo-random position,
 * else a stored position plus size; on output the offset used. Nothing is written on failure. */
int VEXAChecksumFileSample(const char *szPath, int32_t *pOffset, int32_t *pSum, int32_t *pSize);
/* Verifies every entry of szDir's list against szDir's files; with bStrict the list must end
 * with its trailer of totals. */
int VEXAChecksumListVerify(const char *szDir, int bStrict);
/* VEXAChecksumListVerify without bStrict; NLIBC_ERR_EMPTY_PATH for NULL or "". */
int VEXAChecksumDirVerify(const char *szDir);
/* Whether the scratch file's first line begins with exactly these two fields. */
int VEXAChecksumTmpCompare(const char *szCrc, const char *szSize);

#ifdef __cplusplus
}
#endif

#endif
