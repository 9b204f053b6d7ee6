/* Key=value files (VERSION, vexainfo.conf, the updater's message files) and their text helpers. */
#ifndef VEXA_KEYVALUE_H
#define VEXA_KEYVALUE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bit 0 of flags: the last matching line wins instead of the first. */
#define NLIBC_KEYVALUE_LAST_MATCH 0x1

int NLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf, int flags);
int NLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat);
int NLIBCFileLineKeyMatch(char *szLine, const char *szKey);
int NLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue, int dflt);
char *NLIBCStrSepNonEmpty(char **ppPos, const char *szDelim);
int NLIBCStringTrimSpace(char *szStr, char *szOut);

#ifdef __cplusplus
}
#endif

#endif
