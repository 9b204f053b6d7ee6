/* The small files of a patch directory, which the updater keeps for System Migration. */
#ifndef VEXA_SYSTEM_H
#define VEXA_SYSTEM_H

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the name table: a file name of at most 63 characters, NUL-terminated. */
#define VEXA_PATCH_FILE_ROW 64

/* Lists the regular files of szDir, in the directory's own order, into rows of 64 bytes, passing
 * over the archives and the checksum list ("hda1.tgz", "indexdb.txz", "vexahdpack_img.txz",
 * "checksum.vexa", "RedBoot.msys"). cbRows is the table's size in bytes; only whole rows are
 * filled. Results: 0 with *pCount the rows filled; -1 for a NULL argument or cbRows 0 (*pCount
 * untouched); -5 when the directory cannot be opened (*pCount untouched); -7 when a further name
 * found no free row (*pCount the rows filled before). A name of 64 characters or more fits no
 * row: it is passed over and logged. */
int VEXASystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[VEXA_PATCH_FILE_ROW], int cbRows,
                           int *pCount);

#ifdef __cplusplus
}
#endif

#endif
