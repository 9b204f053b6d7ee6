/* STR_LIST: an ordered list of strings that lives, with copies of its strings, in one heap block. */
#ifndef VEXA_LIST_H
#define VEXA_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

#define STR_LIST_UNSORTED       0
#define STR_LIST_SORTED         1  /* byte order (strcmp), duplicates allowed */
#define STR_LIST_SORTED_NOCASE  16 /* the order of NLIBCUnicodeUtf8StrCaseCmp */

/*
 * The block, from its start: this header, nItem slots, cbFree free bytes, then the string copies
 * packed down from the block's end. pEmpty is the block's last byte, always NUL: a slot that points
 * to it is a gap and reads as the empty text. Copies of removed items stay counted as used until
 * the block is repacked by growth or reset.
 */
typedef struct _STR_LIST {
    int cbAlloc;   /* size of the whole block in bytes */
    int nItem;     /* number of slots */
    int cbFree;    /* bytes between the end of the slots and pStrLow */
    int mode;      /* STR_LIST_UNSORTED, STR_LIST_SORTED or STR_LIST_SORTED_NOCASE */
    char *pStrLow; /* lowest byte used by the strings; the block's end when there are none */
    char *pEmpty;  /* the block's last byte: the shared empty string */
    __extension__ char *slot[];
} STR_LIST;

/*
 * The calls that take STR_LIST ** may replace the block (it doubles when an insert lacks room) and
 * store the new one through that pointer; a failed growth leaves the list and the pointer as they
 * were. Strings handed out by a list stay valid until the next insert, reset or free.
 */
STR_LIST *NLIBCListAlloc(int cbSize);
void NLIBCListFree(STR_LIST *pList);
STR_LIST *NLIBCListReset(STR_LIST *pList);

const char *NLIBCListGet(const STR_LIST *pList, int idx);
int NLIBCListInsert(STR_LIST **ppList, int idx, const char *szItem);
int NLIBCListAppend(STR_LIST **ppList, const char *szItem);
int NLIBCListPrepend(STR_LIST **ppList, const char *szItem);
const char *NLIBCListRemove(STR_LIST *pList, int idx);
const char *NLIBCListRemoveFirst(STR_LIST *pList);
const char *NLIBCListRemoveLast(STR_LIST *pList);
int NLIBCListFind(const STR_LIST *pList, const char *szItem);

/* Joins the items with szSep into szBuf: the text's length, or -1 when it does not fit. */
int NLIBCListDump2Str(const STR_LIST *pList, const char *szSep, char *szBuf, int cbBuf);

/* The halving search over slots lo ... hi (inclusive) of a sorted list: the index of an equal item,
 * else the bitwise complement of the insertion point. */
int NLIBCListBinarySearch(const STR_LIST *pList, int hi, int lo, const char *szItem, int bNoCase);

/* A block of twice the size holding the same items; frees pList. NULL, and pList untouched, on failure. */
STR_LIST *NLIBCListExpand(STR_LIST *pList);

#ifdef __cplusplus
}
#endif

#endif
