/* Listing a directory into a STR_LIST, matching a line or name to a pattern, small file tests. */
#ifndef VEXA_FILE_H
#define VEXA_FILE_H

#include <vexa/list.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One flags word serves both calls; NLIBCFileLineMatch reads only the match bits. Without a match
 * bit the pattern may stand anywhere; with both, the prefix bit decides. Without an entry bit both
 * kinds are listed. */
#define NLIBC_MATCH_PREFIX  0x02
#define NLIBC_MATCH_SUFFIX  0x04  /* the text ends at its last newline, or at its end without one */
#define NLIBC_ENUM_DIR      0x40
#define NLIBC_ENUM_FILE     0x80
#define NLIBC_MATCH_NOCASE  0x400

/* Appends the names of szDir's directories and regular files (links followed; "." and ".." left
 * out) that match szPattern (NULL: every name): the list's item count after the call, or -1. */
int NLIBCFileEnumDir(const char *szDir, const char *szPattern, STR_LIST **ppList, int flags);

/* 1 when szText matches szPattern; 0 when not, on failure, and for a comment line ("#" or ";"). */
int NLIBCFileLineMatch(const char *szText, const char *szPattern, int flags);

/* 1 when szPath is a regular file, links followed; else 0. */
int NLIBCFileIsRegular(const char *szPath);

/* Creates an empty file unless a regular file is there already (left untouched): 0, or -1. */
int NLIBCFileTouch(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif
