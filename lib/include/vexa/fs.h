/* Mounted file systems: the record of a mount point, and the free space under any path. */
#ifndef VEXA_FS_H
#define VEXA_FS_H

#include <stdint.h>
#include <sys/types.h>

#include <vexa/list.h>

#ifdef __cplusplus
extern "C" {
#endif

/* FS_INFO.access */
#define FS_ACCESS_RW 1
#define FS_ACCESS_RO 2 /* mounted read-only, or marked corrupt */

/* FS_INFO.type: the mount's type name decides for ext4 and GlusterFS, the magic number for the
 * rest. 12, 15, 16 and 17 are never given. */
#define FS_TYPE_FAT       0  /* MS-DOS FAT, vfat */
#define FS_TYPE_EXT3      1  /* ext2, ext3, an ext4 mounted under another name, and tmpfs */
#define FS_TYPE_EXT4      2
#define FS_TYPE_BTRFS     3
#define FS_TYPE_ZFS       4
#define FS_TYPE_FUSE      5  /* FUSE other than GlusterFS, and NTFS */
#define FS_TYPE_CIFS      6
#define FS_TYPE_HFSPLUS   7
#define FS_TYPE_ISO9660   8
#define FS_TYPE_UDF       9
#define FS_TYPE_GLUSTERFS 10
#define FS_TYPE_UBIFS     11
#define FS_TYPE_AUFS      13
#define FS_TYPE_NFS       14
#define FS_TYPE_EXFAT     18

typedef struct _FS_INFO {
    char szPath[256];     /* the mount point as requested */
    char szDevice[256];   /* the source as the mount table names it, cut to 255 characters */
    uint64_t cbAvail;     /* bytes an unprivileged user may still write */
    uint64_t cbTotal;
    int32_t access;       /* FS_ACCESS_RW or FS_ACCESS_RO */
    int32_t type;         /* FS_TYPE_... */
    uint64_t nInodeFree;
    uint64_t nInodeTotal;
} FS_INFO;

/* One slot per item of pList, in order: the record of a path that is a mount point of a known
 * type, else NULL. The array and each record belong to the caller (free, FSInfoFree). The number
 * of records made (a path mounted several times counts each time; its slot holds the topmost), or
 * -1 with NULL stored. */
int FSInfoGetAll(const STR_LIST *pList, FS_INFO ***rgpFSInfo);
/* FSInfoGetAll for one path; *ppFSInfo receives the record or NULL, and is left untouched when
 * the call fails without an answer: set it to NULL first. */
int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo);
void FSInfoFree(FS_INFO *pFSInfo);

/* Bytes an unprivileged user may still write on the file system that holds szPath; 0 on failure. */
uint64_t VEXAFSGetFsAvailSize(const char *szPath);

/* Creates szPath and every missing directory above it: 0, or -1 with the error record set. New
 * directories get mode (exactly; -1: 0777 less the umask) and uid:gid (both -1: unchanged; one -1:
 * the effective id). With bForce a non-directory in the way is removed. *pszFailed, when given,
 * points into szPath at the end of the last component handled. */
int VEXAFSMkdirP(const char *szPath, const char **pszFailed, int bForce, uid_t uid, gid_t gid, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
