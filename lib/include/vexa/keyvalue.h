/* Key=value files (VERSION, vexainfo.conf, the updater's message files) and their text helpers. */
#ifndef VEXA_KEYVALUE_H
#define VEXA_KEYVALUE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bit 0 of flags: the last matching line wins instead of the first. */
#define NLIBC_KEYVALUE_LAST_MATCH 0x1

/* The value's length plus 1 (szBuf NULL with cbBuf 0 asks for that alone), 0 when the key has no
 * value, -1 on error. szBuf is written only with a value that the result describes. */
int NLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf, int flags);
/* Replaces the file with a synced copy whose first line of the key is rewritten (later ones are
 * dropped) or which gains the line; szFormat takes the key then the value, NULL for "%s=%s\n".
 * 1, or -1 with the file as it was. */
int NLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat);
/* 1 when the line is no comment and its key is szKey. Cuts szLine to its key's raw text. */
int NLIBCFileLineKeyMatch(char *szLine, const char *szKey);
/* 1 when the key's value is szValue ignoring letter case, 0 when not or unreadable, dflt when the
 * key has no value. */
int NLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue, int dflt);
/* strsep(3) that passes over empty fields. */
char *NLIBCStrSepNonEmpty(char **ppPos, const char *szDelim);
/* Trims blanks, tabs, newlines and carriage returns, then one pair of enclosing double quotes,
 * into szOut or (szOut NULL or szStr) in place; the result's length, or -1. */
int NLIBCStringTrimSpace(char *szStr, char *szOut);

#ifdef __cplusplus
}
#endif

#endif
