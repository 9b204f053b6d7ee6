/* The library's process-wide record of its last failure, and the log appender. */
#ifndef VEXA_ERROR_H
#define VEXA_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every code is a category in the high byte with a zero low byte. */
#define NLIBC_ERR_BUFFER_SMALL   0x0100
#define NLIBC_ERR_NO_MEMORY      0x0200
#define NLIBC_ERR_NO_FILE        0x0700
#define NLIBC_ERR_FILE_EXISTS    0x0800
#define NLIBC_ERR_OPEN           0x0900
#define NLIBC_ERR_READ           0x0A00
#define NLIBC_ERR_WRITE          0x0B00
#define NLIBC_ERR_BAD_PARAM      0x0D00
#define NLIBC_ERR_KEY_NOT_FOUND  0x2000
#define NLIBC_ERR_SEEK           0x2600
#define NLIBC_ERR_STAT           0x2700
#define NLIBC_ERR_RENAME         0x2800
#define NLIBC_ERR_FAILED         0x2A00
#define NLIBC_ERR_EMPTY_PATH     0x3100
#define NLIBC_ERR_OUT_OF_RANGE   0x3200
#define NLIBC_ERR_CHECKSUM       0x3800
#define NLIBC_ERR_MKDIR          0x3C00
#define NLIBC_ERR_BAD_FORMAT     0x4000
#define NLIBC_ERR_UNICODE        0x8000
#define NLIBC_ERR_SYSCALL        0x8100
#define NLIBC_ERR_FORK           0x9700
#define NLIBC_ERR_NOT_DIR        0xA100
#define NLIBC_ERR_OVERFLOW       0xBF00
#define NLIBC_ERR_WAIT           0xE300

/* The record itself: one per process, no lock, never cleared by a success. */
typedef struct _NLIBC_ERROR_INFO {
    int code;
    const char *szFile;
    int line;
} NLIBC_ERROR_INFO;

/* Keeps the pointer szFile itself: it must live as long as the process. */
void NLIBCErrorSet(int code, const char *szFile, int line);
int NLIBCErrorCodeGet(void);
const char *NLIBCErrorFileGet(void);
int NLIBCErrorLineGet(void);

/* Appends szText and one newline to szPath and forces it to disk: 0, or -1. */
int NLIBCErrorLogSet(const char *szPath, const char *szText);

#ifdef __cplusplus
}
#endif

#endif
