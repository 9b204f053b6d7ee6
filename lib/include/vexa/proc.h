/* Child processes: exec-and-wait, forks prepared by option bits, pipes, and retried descriptor I/O. */
#ifndef VEXA_PROC_H
#define VEXA_PROC_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The option word of NLIBCProcForkEx and NLIBCProcExecl. The child applies the bits in a fixed
 * order, whatever their values: priority, environment, lock files, standard streams, other
 * descriptors, detaching, session, working directory. */
#define NLIBC_FORK_NULL_STDIO    0x01 /* standard streams on "/dev/null" */
#define NLIBC_FORK_CLOSE_LOCKS   0x02 /* the lock-file table's open files closed */
#define NLIBC_FORK_CLOSE_FDS     0x04 /* every descriptor from 3 up closed (lock files too) */
#define NLIBC_FORK_ENV_PATH_ONLY 0x08 /* the environment cut down to PATH */
#define NLIBC_FORK_CHDIR_ROOT    0x10 /* working directory "/" */
#define NLIBC_FORK_SETSID        0x20 /* a session of its own */
#define NLIBC_FORK_DETACH        0x40 /* the child forks again and only the grandchild goes on */
#define NLIBC_FORK_PRIORITY_ZERO 0x80 /* scheduling priority 0 */
#define NLIBC_EXEC_AS_OWNER      0x100 /* exec only: the credentials of the executable's owner */

/* One stream handed out by NLIBCProcPopenArgv, in the process-wide list, newest first. */
typedef struct _PROC_POPEN_NODE {
    FILE *fp;
    pid_t pid;
    struct _PROC_POPEN_NODE *next;
} PROC_POPEN_NODE;

/* The program's exit code (0 to 255; 255 when it could not be started), 0 when the child was
 * reaped elsewhere, -1 (NLIBC_ERR_FAILED) when it could not be made or waited for or ended by a
 * signal. The arguments after flags end with a null pointer; argv[0] is szPath itself. */
int NLIBCProcExecl(const char *szPath, unsigned int flags, ...);
/* NLIBCProcExecl with 0xBB; a null argument ends the list early. */
int NLIBCProcExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4);

/* The child's pid (with NLIBC_FORK_DETACH: 1, or -1 when the detaching failed), 0 in the child
 * that goes on, -1 when fork fails (NLIBC_ERR_FORK). */
pid_t NLIBCProcForkEx(unsigned int flags);
/* A fork whose child has its standard streams on "/dev/null" and keeps everything else. */
pid_t NLIBCProcFork(void);

/* Mode letters: exactly one of "r" and "w"; "B" (standard output and error into the pipe) and
 * "E" (standard error only), the later one deciding; "e" keeps close-on-exec on the caller's
 * end; "p" runs the program with its owner's credentials. Close the stream with
 * NLIBCProcPclose only. The arguments after szMode end with a null pointer. */
FILE *NLIBCProcPopen(const char *szPath, const char *szMode, ...);
/* argv is null-terminated and holds element 0. */
FILE *NLIBCProcPopenArgv(const char *szPath, const char *szMode, char *const argv[]);
/* The child's raw wait status, 0 when it was reaped elsewhere, -1 on failure. */
int NLIBCProcPclose(FILE *fp);
void NLIBCProcPopenListLock(void);
void NLIBCProcPopenListUnlock(void);
/* Start-up: every child starts with the list lock free. */
void NLIBCProcPopenInit(void);

/* At most three attempts while the call fails with EINTR; errno is left as it was. */
ssize_t NLIBCProcRead(int fd, void *pBuf, size_t cb);
ssize_t NLIBCProcWrite(int fd, const void *pBuf, size_t cb);
char *NLIBCProcFgets(char *szBuf, int cb, FILE *fp);

/* 1 when the process exists (also when it belongs to another user), else 0. */
int NLIBCProcAlive(pid_t pid);
/* The number in the pid file, 0 when it holds none, -1 when it cannot be opened. */
int NLIBCProcPidFileRead(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif
