/* The per-thread table of the lock files that serialise the system's shared resources. */
#ifndef VEXA_LOCK_TABLE_H
#define VEXA_LOCK_TABLE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One resource in one thread's table; the table ends with a row whose bit is 0. */
typedef struct _LOCK_TABLE_ROW {
    FILE *fp;           /* the lock file this thread holds open, or NULL */
    const char *szPath; /* under "/run/vexasdk/lock/" */
    uint32_t bit;       /* distinct in every row */
    int32_t count;
    uint32_t reserved;
} LOCK_TABLE_ROW;

/* The calling thread's table, made on its first use; NULL on failure. */
LOCK_TABLE_ROW *NLIBCFileLockTableGet(void);
/* Closes the thread's open lock files: 0, or -1 when there is no table or a close failed. */
int NLIBCFileLockTableCloseAll(void);
/* Child-after-fork handler: the forking thread's lock files closed, its counts cleared. */
void NLIBCFileLockTableAtForkChild(void);
/* The thread-specific data destructor; pTable may be NULL. */
void NLIBCFileLockTableFree(void *pTable);
/* Start-up: the thread-specific data key and the fork handler. */
void NLIBCFileLockTableInit(void);

#ifdef __cplusplus
}
#endif

#endif
