/* Service configuration: each service's default, override and runtime JSON files, the effective
 * service object they make together, its string lists, the schema of a default file, and the
 * enumeration of the services. */
#ifndef VEXA_SERVICECFG_H
#define VEXA_SERVICECFG_H

#include <vexa/list.h>

#ifdef __cplusplus
extern "C" {
#endif

/* json-c's object; every object a loader returns belongs to the caller (json_object_put). */
struct json_object;

/* The file types; a service's file of each type is its template formatted with the name. */
#define SERVICECFG_TYPE_DEFAULT  0 /* "/usr/vexa/etc/vexaservice.d/%s.cfg" */
#define SERVICECFG_TYPE_OVERRIDE 1 /* "/usr/vexa/etc/vexaservice.override/%s.cfg" */
#define SERVICECFG_TYPE_RUNTIME  2 /* "/run/vexaservice/service/%s.cfg" */

/* The ids of the key table: each names one array of strings. Ids are compared for equality, so a
 * combination of bits names no row. */
#define SERVICECFG_INFO_VOLUME           0x001
#define SERVICECFG_INFO_SHARE            0x002
#define SERVICECFG_INFO_UPSTART          0x004
#define SERVICECFG_INFO_SYSV             0x008
#define SERVICECFG_INFO_REQUIRED_SERVICE 0x010
#define SERVICECFG_INFO_CONFLICT_SERVICE 0x020
#define SERVICECFG_INFO_FIREWALL         0x040
#define SERVICECFG_INFO_CUSTOM           0x080
#define SERVICECFG_INFO_REQUEST_SERVICE  0x100

typedef struct _SERVICECFG_KEY_INFO {
    int id;
    const char *szKey;    /* the array's member name; NULL in the terminating row */
    const char *szParent; /* the top-level object that holds it, or NULL for a top-level member */
    int fileType;         /* where a write of this list goes */
} SERVICECFG_KEY_INFO;

/* The service's file of a type into szPath (cut to cbPath bytes): 0, or -1 on bad arguments (a
 * name holding "/" or ".." among them). */
int VEXAServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath);
/* The key table's first row; the table ends with a row whose szKey is NULL. */
const SERVICECFG_KEY_INFO *VEXAServiceCfgInfoTableGet(void);

/* One file's root object, or NULL. A missing or unparsable override or runtime file reads as an
 * empty object; one whose root is not an object is removed. A default file must pass the schema. */
struct json_object *VEXAServiceCfgRootObjectGetByType(const char *szServ, int type);
/* Puts every top-level member of pSrc into pDst in place of pDst's member of that name (shared,
 * not copied), each replaced member moving last. */
void VEXAServiceCfgObjectMerge(struct json_object *pSrc, struct json_object *pDst);
/* The effective service object: the default file with the override's, then the runtime file's
 * top-level members in place of its own; NULL when the default file is missing or invalid. */
struct json_object *VEXAServiceCfgRootObjectGet(const char *szServ);

/* Replaces szPath whole by pObj's pretty-printed text, mode 0644, creating its directories
 * (0755, root:root): 0, or -1 with the old file left as it was. */
int VEXAServiceCfgObjectWrite(const char *szPath, struct json_object *pObj);
int VEXAServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj, int type);

/* The effective object's top-level string szKey into szBuf (cut to cbBuf bytes): 1 found, 0
 * absent (szBuf untouched), -1 on failure or a member that is no string. */
int VEXAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
/* Appends the strings of pObj's array szKey that the list does not hold yet: the list's item
 * count, 0 when there is no such array, or -1. */
int VEXAServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey, STR_LIST **ppList);
/* Appends the service's list of the key-table row id, as the effective object has it: 0 / -1. */
int VEXAServiceCfgConfigInfoGet(const char *szServ, int id, STR_LIST **ppList);
/* Writes pList as the list of row id into the row's own file (an empty or NULL list removes the
 * member): 0 / -1. */
int VEXAServiceCfgConfigInfoSet(const char *szServ, int id, const STR_LIST *pList);

/* 0 when szPath is a readable JSON object that satisfies the default file's schema; else -1. */
int VEXAServiceCfgValidate(const char *szPath);

/* Appends the path of every valid default file; an invalid one is moved to
 * "/usr/vexa/etc/vexaservice.d/error". 0, or -1. */
int VEXAServiceCfgEnum(STR_LIST **ppPaths);
/* The same, as service names: 0, or -1. */
int VEXAServiceEnum(STR_LIST **ppNames);
/* 1 when the service's top-level string "is_package" is exactly "yes", else 0. */
int VEXAServiceIsPackage(const char *szService);

#ifdef __cplusplus
}
#endif

#endif
