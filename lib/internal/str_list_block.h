// The geometry of a STR_LIST block, shared by the operations that lay it out or fill it.
#pragma once

#include <cstddef>
#include <cstring>

#include <vexa/list.h>

namespace vexa::strlist {

inline constexpr int kHeaderSize = static_cast<int>(offsetof(STR_LIST, slot));
inline constexpr int kSlotSize = static_cast<int>(sizeof(char *));
inline constexpr int kMinBlockSize = 512;

inline char *BlockEnd(STR_LIST *pList) noexcept { return reinterpret_cast<char *>(pList) + pList->cbAlloc; }

// An empty list in a block of cbAlloc bytes: no slots, no strings, the shared empty byte last.
inline void LayOutEmpty(STR_LIST *pList, int cbAlloc, int mode) noexcept {
    pList->cbAlloc = cbAlloc;
    pList->nItem = 0;
    pList->cbFree = cbAlloc - kHeaderSize;
    pList->mode = mode;
    pList->pStrLow = BlockEnd(pList);
    pList->pEmpty = pList->pStrLow - 1;
    *pList->pEmpty = '\0';
}

// Copies the text and its NUL just below the lowest string; the caller counts the bytes in cbFree.
inline char *PlaceCopy(STR_LIST *pList, const char *szItem, size_t len) noexcept {
    pList->pStrLow -= len + 1;
    std::memcpy(pList->pStrLow, szItem, len + 1);
    return pList->pStrLow;
}

inline bool IsGap(const STR_LIST *pList, int idx) noexcept { return pList->slot[idx] == pList->pEmpty; }

}  // namespace vexa::strlist
