/* The appliance's volume paths, and the mount points of the running system. */
#ifndef VEXA_VOLUME_H
#define VEXA_VOLUME_H

#include <vexa/list.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One bit per kind of volume; a parsed path carries exactly one. */
#define VOLUME_TYPE_INTERNAL 0x01 /* /volumeN, and its snapshots /volumeN.snap_M */
#define VOLUME_TYPE_X        0x02 /* /volumeXN */
#define VOLUME_TYPE_USB      0x04 /* /volumeUSBN and its usbshare directories */
#define VOLUME_TYPE_SATA     0x08 /* /volumeSATAN, its satashare directories, /volumeSATA/satashare */
#define VOLUME_TYPE_GLUSTER  0x40 /* /volumeGlusterN */

typedef struct _VOLUME_PARSE_INFO {
    int number;
    int type;
} VOLUME_PARSE_INFO;

typedef struct _VOLUME_PATH_INFO {
    char szRoot[128]; /* cut to 127 characters */
    int type;
} VOLUME_PATH_INFO;

/* FS_PATH_ENUM_FILTER.flags; 0 keeps every mount */
#define FS_PATH_ENUM_RW 0x1 /* mounted read-write */
#define FS_PATH_ENUM_RO 0x2 /* mounted read-only */

typedef struct _FS_PATH_ENUM_FILTER {
    const char *szPrefix; /* NULL: any mount point */
    int flags;
} FS_PATH_ENUM_FILTER;

/* 1 with the volume's number and type, 0 for a path of no supported volume, -1 for a NULL argument. */
int VEXAVolumePathParse(const char *szPath, VOLUME_PARSE_INFO *pInfo);
/* 0 with the root directory of the volume that holds szPath, -1 when it names none or an
 * argument is NULL. */
int VEXAVolumeRootPathGet(const char *szPath, VOLUME_PATH_INFO *pInfo);
/* Appends the mount points that pass pFilter (NULL: all) in mount-table order; the list may move.
 * 0, or -1. */
int VEXAFSPathEnum(const FS_PATH_ENUM_FILTER *pFilter, STR_LIST **ppList);

#ifdef __cplusplus
}
#endif

#endif
