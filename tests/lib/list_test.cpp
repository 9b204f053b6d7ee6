// The string list: its one-block layout, growth through the caller's pointer, ordering and joining.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <vexa/error.h>
#include <vexa/list.h>

#include "alloc_failure.h"
#include "error_sentinel.h"
#include "list_items.h"
#include "syslog_capture.h"

namespace {

using ::testing::MatchesRegex;
using vexa_test::ErrorRecordUntouched;
using vexa_test::FailAlloc;
using vexa_test::gMallocFault;
using vexa_test::Items;
using vexa_test::MarkErrorRecord;

// Bytes before the first slot; a fresh 512-byte block has 512 - kHeader free bytes.
constexpr int kHeader = static_cast<int>(offsetof(STR_LIST, slot));
// Each item costs one slot of this size plus its string bytes.
constexpr int kSlot = static_cast<int>(sizeof(char *));

// One list per test; the pointer is open to the test because the operations replace it.
struct List {
    // cbSize goes to NLIBCListAlloc as it is, and p is null if the allocation fails.
    explicit List(int cbSize = 0) : p(NLIBCListAlloc(cbSize)) {}
    // The results are not checked; tests compare Items afterwards where it matters.
    List(std::initializer_list<const char *> items) : List() {
        for (const char *item : items) NLIBCListAppend(&p, item);
    }
    // NLIBCListFree accepts null, so a list whose allocation failed still destructs.
    ~List() { NLIBCListFree(p); }
    // A copy would give two owners that both free the same block.
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    // Public because NLIBCListAppend and NLIBCListInsert replace it with a new block when they
    // grow the list.
    STR_LIST *p;
};

// One past the block's last byte, found from cbAlloc.
const char *End(const STR_LIST *l) { return reinterpret_cast<const char *>(l) + l->cbAlloc; }

// What every operation keeps: the free bytes lie exactly between the slots and the lowest string,
// and the block's last byte is the NUL that gap slots read.
void ExpectSound(const STR_LIST *l) {
    // The slot array ends at slot[nItem]. In a fresh 512-byte block that point is at kHeader and
    // pStrLow is End, so the difference is 512 - kHeader.
    EXPECT_EQ(l->cbFree, l->pStrLow - reinterpret_cast<const char *>(&l->slot[l->nItem]));
    EXPECT_EQ(End(l) - 1, l->pEmpty);
    EXPECT_EQ('\0', *l->pEmpty);
}

}  // namespace

TEST(ListAlloc, GivesAnEmptyBlockOfAtLeast512Bytes) {
    // Requests of 512 or less, negative ones included, get 512 bytes; larger ones are kept as
    // asked, as 4096 shows.
    const struct { int cbSize, cbAlloc; } cases[] = {{0, 512}, {-5, 512}, {511, 512}, {512, 512}, {4096, 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cbSize);
        List list(c.cbSize);
        ASSERT_NE(nullptr, list.p);
        EXPECT_EQ(c.cbAlloc, list.p->cbAlloc);
        EXPECT_EQ(0, list.p->nItem);
        EXPECT_EQ(c.cbAlloc - kHeader, list.p->cbFree);
        EXPECT_EQ(STR_LIST_UNSORTED, list.p->mode);
        EXPECT_EQ(End(list.p), list.p->pStrLow);
        ExpectSound(list.p);
    }
}

TEST(ListAlloc, RecordsNoMemoryWhenTheBlockCannotBeHad) {
    FailAlloc fail(gMallocFault);
    // While fail is in scope, the allocation fails, so no list exists and the error record says
    // NO_MEMORY.
    EXPECT_EQ(nullptr, NLIBCListAlloc(0));
    EXPECT_EQ(NLIBC_ERR_NO_MEMORY, NLIBCErrorCodeGet());
    NLIBCListFree(nullptr);  // accepted and ignored
}

TEST(ListInsert, PacksCopiesDownFromTheLastByte) {
    List list;
    // Append returns the new item's index.
    ASSERT_EQ(0, NLIBCListAppend(&list.p, "abc"));
    ASSERT_EQ(1, NLIBCListAppend(&list.p, "de"));
    EXPECT_EQ(End(list.p) - 4, list.p->slot[0]);  // its NUL is the shared empty byte
    // de takes three bytes, its own NUL included, right below abc's copy.
    EXPECT_EQ(End(list.p) - 7, list.p->slot[1]);
    EXPECT_EQ(list.p->slot[1], list.p->pStrLow);
    // The count is two slots and seven string bytes: four for abc, counting the shared last byte,
    // and three for de.
    EXPECT_EQ(512 - kHeader - 2 * kSlot - 7, list.p->cbFree);
    ExpectSound(list.p);
}

TEST(ListInsert, PlacesByIndexInAnUnsortedList) {
    List list;
    EXPECT_EQ(0, NLIBCListAppend(&list.p, "a"));
    EXPECT_EQ(1, NLIBCListAppend(&list.p, "c"));
    // Inserting at index 1 moves c up one slot, and Prepend inserts at index 0.
    EXPECT_EQ(1, NLIBCListInsert(&list.p, 1, "b"));
    EXPECT_EQ(0, NLIBCListPrepend(&list.p, "z"));
    EXPECT_EQ((std::vector<std::string>{"z", "a", "b", "c"}), Items(list.p));
    ExpectSound(list.p);
}

TEST(ListInsert, DoublesTheBlockThroughTheCallersPointer) {
    List list;
    STR_LIST *before = list.p;
    std::string big(2000, 'x');
    // 2000 bytes plus the NUL exceed both the 512 and the 1024 block once header and slot are
    // taken, so the block doubles twice.
    ASSERT_EQ(0, NLIBCListAppend(&list.p, big.c_str()));
    // The block moved; only the caller's updated pointer is valid.
    EXPECT_NE(before, list.p);
    EXPECT_EQ(2048, list.p->cbAlloc);  // 512 → 1024 → 2048
    EXPECT_EQ(2048 - kHeader - kSlot - 2001, list.p->cbFree);
    EXPECT_EQ(big, NLIBCListGet(list.p, 0));
    ExpectSound(list.p);
}

TEST(ListInsert, PastTheEndLeavesGapSlotsThatReadEmpty) {
    List list;
    // Inserting at 3 into an empty list fills slots 0 to 2 with gaps and returns the index asked
    // for.
    ASSERT_EQ(3, NLIBCListInsert(&list.p, 3, "x"));
    ASSERT_EQ(4, list.p->nItem);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list.p->pEmpty, list.p->slot[i]);
        EXPECT_STREQ("", NLIBCListGet(list.p, i));
    }
    EXPECT_STREQ("x", NLIBCListGet(list.p, 3));
    // The count is four slots and two bytes for x: the x just below the last byte and its NUL on
    // that byte.
    EXPECT_EQ(512 - kHeader - 4 * kSlot - 2, list.p->cbFree);
    EXPECT_EQ(-1, NLIBCListFind(list.p, ""));  // gaps are passed over
    ExpectSound(list.p);
}

// The first copy in a fresh block ends on the shared empty byte; an empty text's copy is that byte.
TEST(ListInsert, FirstEmptyTextLandsOnTheSharedByteAndCountsAsAGap) {
    List list;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);  // a fresh list, then the same list reset
        // In a fresh or reset block, an empty text's copy is a single NUL at End - 1, which is
        // pEmpty itself. The slot therefore cannot be told from a gap, and Find misses it.
        ASSERT_EQ(0, NLIBCListAppend(&list.p, ""));
        EXPECT_EQ(list.p->pEmpty, list.p->slot[0]);
        EXPECT_EQ(-1, NLIBCListFind(list.p, ""));
        // pStrLow now lies below pEmpty, so the second empty text gets its own byte and is found.
        ASSERT_EQ(1, NLIBCListAppend(&list.p, ""));
        EXPECT_NE(list.p->pEmpty, list.p->slot[1]);
        EXPECT_EQ(1, NLIBCListFind(list.p, ""));
        // Reset puts pStrLow back at the block's end, so the second round repeats the first.
        NLIBCListReset(list.p);
    }
    // Growth repacks in slot order: the first empty text becomes a gap, a later one keeps a byte.
    for (const char *item : {"", "a", ""}) NLIBCListAppend(&list.p, item);
    // 600 bytes cannot fit the 512 block, which forces growth; the append returns index 3.
    ASSERT_EQ(3, NLIBCListAppend(&list.p, std::string(600, 'y').c_str()));
    EXPECT_EQ(list.p->pEmpty, list.p->slot[0]);
    EXPECT_NE(list.p->pEmpty, list.p->slot[2]);
    // Only the empty text at slot 2 still counts as an item for Find.
    EXPECT_EQ(2, NLIBCListFind(list.p, ""));
}

TEST(ListInsert, FailedGrowthLeavesTheListAndThePointerUsable) {
    // pass 0: the first doubling fails; pass 1: the first succeeds and the second fails, so the
    // caller holds the once-doubled block with the same items.
    const struct { int pass, cbAlloc; bool moved; } cases[] = {{0, 512, false}, {1, 1024, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pass);
        List list{"a", "b"};
        STR_LIST *before = list.p;
        // Kept to show that an unmoved list lost no free space to the failed call.
        int cbFree = list.p->cbFree;
        // 1500 bytes need a 2048 block, two doublings from 512, so a failure can strike either
        // doubling.
        std::string big(1500, 'z');
        {
            // c.pass picks which allocation fails, and the block scope limits the failure to this
            // one append.
            FailAlloc fail(gMallocFault, c.pass);
            EXPECT_EQ(-1, NLIBCListAppend(&list.p, big.c_str()));
        }
        EXPECT_EQ(NLIBC_ERR_NO_MEMORY, NLIBCErrorCodeGet());
        EXPECT_EQ(c.moved, before != list.p);
        EXPECT_EQ(c.cbAlloc, list.p->cbAlloc);
        // A moved block was repacked, so its free count is not compared with the old one.
        if (!c.moved) {
            EXPECT_EQ(cbFree, list.p->cbFree);
        }
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), Items(list.p));
        ExpectSound(list.p);
        // The list still takes items afterwards, the next at index 2.
        EXPECT_EQ(2, NLIBCListAppend(&list.p, "c"));
    }
}

TEST(ListInsert, AnIndexNoBlockCanHoldFailsWithoutGrowing) {
    List list{"a"};
    STR_LIST *before = list.p;
    // Slots for INT_MAX + 1 items cannot fit in any block whose size is an int. The call fails
    // with the pointer, the 512 bytes and the single item unchanged.
    EXPECT_EQ(-1, NLIBCListInsert(&list.p, INT_MAX, "x"));
    EXPECT_EQ(NLIBC_ERR_NO_MEMORY, NLIBCErrorCodeGet());
    EXPECT_EQ(before, list.p);
    EXPECT_EQ(512, list.p->cbAlloc);
    EXPECT_EQ(1, list.p->nItem);
}

// Growth frees the old block; an item taken from the list itself must survive that.
TEST(ListInsert, OneOfTheListsOwnStringsCanBeInsertedWhileItGrows) {
    std::string big(400, 'q');
    // 400 bytes of q fill most of the 512 block.
    List list{big.c_str()};
    // The second copy needs another 401 bytes and a slot, so the block grows to 1024 while the
    // argument still points into the old block.
    ASSERT_EQ(1, NLIBCListAppend(&list.p, NLIBCListGet(list.p, 0)));
    EXPECT_EQ(1024, list.p->cbAlloc);
    EXPECT_EQ((std::vector<std::string>{big, big}), Items(list.p));
}

TEST(ListInsert, RefusesBadArguments) {
    List list{"a"};
    STR_LIST *none = nullptr;
    // Each call lacks one argument or gives a negative index; all must return -1 with BAD_PARAM.
    const struct { const char *name; std::function<int()> call; } cases[] = {
        {"insert, no pointer", [] { return NLIBCListInsert(nullptr, 0, "x"); }},
        {"insert, no list", [&] { return NLIBCListInsert(&none, 0, "x"); }},
        {"insert, no item", [&] { return NLIBCListInsert(&list.p, 0, nullptr); }},
        {"insert, negative index", [&] { return NLIBCListInsert(&list.p, -1, "x"); }},
        {"append, no pointer", [] { return NLIBCListAppend(nullptr, "x"); }},
        {"append, no list", [&] { return NLIBCListAppend(&none, "x"); }},
        {"append, no item", [&] { return NLIBCListAppend(&list.p, nullptr); }},
        {"prepend, no pointer", [] { return NLIBCListPrepend(nullptr, "x"); }},
        {"prepend, no list", [&] { return NLIBCListPrepend(&none, "x"); }},
        {"prepend, no item", [&] { return NLIBCListPrepend(&list.p, nullptr); }},
    };
    for (const auto &c : cases) {
        // The record is marked first, so the BAD_PARAM seen after each call is that call's own.
        MarkErrorRecord();
        EXPECT_EQ(-1, c.call()) << c.name;
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet()) << c.name;
    }
    list.p->mode = STR_LIST_SORTED;  // the index is ignored there, but must still not be negative
    MarkErrorRecord();
    EXPECT_EQ(-1, NLIBCListInsert(&list.p, -1, "x"));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    // None of the refused calls added an item.
    EXPECT_EQ((std::vector<std::string>{"a"}), Items(list.p));
}

TEST(ListGet, RefusesAnIndexOutsideTheSlots) {
    List list{"a"};
    // Valid indices run from 0 to nItem - 1, so -1 and 1 are refused for a one-item list, as is a
    // null list.
    const struct { const STR_LIST *list; int idx; } cases[] = {{nullptr, 0}, {list.p, -1}, {list.p, 1}};
    for (const auto &c : cases) {
        MarkErrorRecord();
        EXPECT_EQ(nullptr, NLIBCListGet(c.list, c.idx)) << c.idx;
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    }
}

TEST(ListRemove, ClosesTheGapAndFreesOneSlotOnly) {
    List list{"a", "b", "c"};
    int cbFree = list.p->cbFree;
    char *low = list.p->pStrLow;
    // The removed string is returned and stays readable, since only its slot is taken away.
    EXPECT_STREQ("b", NLIBCListRemove(list.p, 1));
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), Items(list.p));
    // Only one slot's bytes return to cbFree.
    EXPECT_EQ(cbFree + kSlot, list.p->cbFree);
    EXPECT_EQ(low, list.p->pStrLow);  // the copy of b stays until the block is repacked
    EXPECT_STREQ("a", NLIBCListRemoveFirst(list.p));
    EXPECT_STREQ("c", NLIBCListRemoveLast(list.p));
    // RemoveFirst and RemoveLast took a and c, leaving no items.
    EXPECT_EQ(0, list.p->nItem);
    ExpectSound(list.p);
}

TEST(ListRemove, RefusesAnEmptyListAndIndicesOutsideIt) {
    List empty;
    List full{"a"};
    // Removing needs a list, at least one item and an index within 0 to nItem - 1.
    const struct { const char *name; std::function<const char *()> call; } cases[] = {
        {"remove, no list", [] { return NLIBCListRemove(nullptr, 0); }},
        {"remove, empty", [&] { return NLIBCListRemove(empty.p, 0); }},
        {"remove, negative", [&] { return NLIBCListRemove(full.p, -1); }},
        {"remove, past the end", [&] { return NLIBCListRemove(full.p, 1); }},
        {"first, no list", [] { return NLIBCListRemoveFirst(nullptr); }},
        {"first, empty", [&] { return NLIBCListRemoveFirst(empty.p); }},
        {"last, no list", [] { return NLIBCListRemoveLast(nullptr); }},
        {"last, empty", [&] { return NLIBCListRemoveLast(empty.p); }},
    };
    for (const auto &c : cases) {
        MarkErrorRecord();
        EXPECT_EQ(nullptr, c.call()) << c.name;
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet()) << c.name;
    }
    // The refused calls left the one item in place.
    EXPECT_EQ(1, full.p->nItem);
}

TEST(ListReset, EmptiesAGrownBlockAndKeepsItsSizeAndMode) {
    List list;
    // 2000 bytes grow the block to 2048.
    NLIBCListAppend(&list.p, std::string(2000, 'x').c_str());
    ASSERT_EQ(2048, list.p->cbAlloc);
    list.p->mode = STR_LIST_SORTED;
    char *empty = list.p->pEmpty;
    // Reset empties the block in place and returns it: size, mode and pEmpty are kept, while
    // cbFree and pStrLow become those of a fresh block.
    EXPECT_EQ(list.p, NLIBCListReset(list.p));
    EXPECT_EQ(2048, list.p->cbAlloc);
    EXPECT_EQ(0, list.p->nItem);
    EXPECT_EQ(2048 - kHeader, list.p->cbFree);
    EXPECT_EQ(STR_LIST_SORTED, list.p->mode);
    EXPECT_EQ(End(list.p), list.p->pStrLow);
    EXPECT_EQ(empty, list.p->pEmpty);
    MarkErrorRecord();
    // A null list gives null and leaves the error record alone.
    EXPECT_EQ(nullptr, NLIBCListReset(nullptr));
    EXPECT_TRUE(ErrorRecordUntouched());
}

TEST(ListExpand, RepacksInSlotOrderKeepingGapsAndDroppingRemovedBytes) {
    List list;
    NLIBCListAppend(&list.p, "first");
    NLIBCListAppend(&list.p, "gone");
    // Index 3 with two items makes slot 2 a gap.
    NLIBCListInsert(&list.p, 3, "last");  // slot 2 is a gap
    NLIBCListRemove(list.p, 1);
    // Expand takes the list itself and returns the doubled block; the test stores it in list.p so
    // that the destructor frees it.
    STR_LIST *grown = NLIBCListExpand(list.p);
    ASSERT_NE(nullptr, grown);
    list.p = grown;
    EXPECT_EQ(1024, list.p->cbAlloc);
    // After slot 1 was removed, the items are first, the gap and last; gone's bytes are not
    // copied.
    EXPECT_EQ((std::vector<std::string>{"first", "", "last"}), Items(list.p));
    EXPECT_EQ(list.p->pEmpty, list.p->slot[1]);
    // Repacking goes in slot order, so first is copied first and its NUL lands on pEmpty.
    EXPECT_EQ(End(list.p) - 6, list.p->slot[0]);
    // The count is three slots, six bytes for first (sharing the last byte) and five for last.
    EXPECT_EQ(1024 - kHeader - 3 * kSlot - 6 - 5, list.p->cbFree);
    ExpectSound(list.p);
}

TEST(ListFind, ScansUnsortedAndHalvesSorted) {
    List list{"b", "a", "b"};
    MarkErrorRecord();
    // An unsorted list is scanned from the front, so the b at index 0 is found rather than the one
    // at index 2.
    EXPECT_EQ(0, NLIBCListFind(list.p, "b"));  // the first of equal items
    EXPECT_EQ(1, NLIBCListFind(list.p, "a"));
    EXPECT_EQ(-1, NLIBCListFind(list.p, "c"));
    EXPECT_TRUE(ErrorRecordUntouched()) << "not found is no failure";

    List sorted{"a", "c", "e"};
    // Setting mode directly marks the already ordered items as sorted.
    sorted.p->mode = STR_LIST_SORTED;
    EXPECT_EQ(2, NLIBCListFind(sorted.p, "e"));
    EXPECT_EQ(-1, NLIBCListFind(sorted.p, "d"));
    // Misses give the complement of the insertion point; an empty range is insertion point 0.
    EXPECT_EQ(~1, NLIBCListBinarySearch(sorted.p, 2, 0, "b", 0));
    EXPECT_EQ(~3, NLIBCListBinarySearch(sorted.p, 2, 0, "f", 0));
    // -1 as the second argument leaves an empty range, so a miss gives ~0, which is -1.
    EXPECT_EQ(-1, NLIBCListBinarySearch(sorted.p, -1, 0, "a", 0));
}

TEST(ListFind, RefusesBadArgumentsAndTheCaseInsensitiveMode) {
    List list{"a"};
    // Null arguments also give -1.
    EXPECT_EQ(-1, NLIBCListFind(nullptr, "a"));
    EXPECT_EQ(-1, NLIBCListFind(list.p, nullptr));
    // Find refuses the case-insensitive sorted mode with BAD_PARAM.
    list.p->mode = STR_LIST_SORTED_NOCASE;
    MarkErrorRecord();
    EXPECT_EQ(-1, NLIBCListFind(list.p, "a"));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
}

TEST(ListSorted, KeepsByteOrderWhateverTheIndex) {
    List list;
    list.p->mode = STR_LIST_SORTED;
    // In sorted mode the index, 0 each time, is ignored, and each item goes to its place in byte
    // order.
    for (const char *item : {"b", "a", "c"}) NLIBCListInsert(&list.p, 0, item);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Items(list.p));
    // A second b goes before the b the halving met first, here the middle one.
    EXPECT_EQ(1, NLIBCListInsert(&list.p, 0, "b"));
    // The new b is the latest copy, so it is the lowest string, and it sits in slot 1.
    EXPECT_EQ(list.p->pStrLow, list.p->slot[1]);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "b", "c"}), Items(list.p));
    // Growth keeps the mode, and the order with it.
    NLIBCListInsert(&list.p, 0, std::string(600, 'B').c_str());
    EXPECT_EQ(STR_LIST_SORTED, list.p->mode);
    EXPECT_EQ(std::string(600, 'B'), NLIBCListGet(list.p, 0));
}

TEST(ListSorted, CaseInsensitiveModeFollowsTheRootCollation) {
    List list;
    list.p->mode = STR_LIST_SORTED_NOCASE;
    // Each item is inserted at index 0; the mode alone decides the order.
    for (const char *item : {"b", "\xC3\x84", "a", "C", "stra\xC3\x9F" "e"}) NLIBCListInsert(&list.p, 0, item);
    // Ä between a and b, and C after b: neither byte order nor code point order.
    EXPECT_EQ((std::vector<std::string>{"a", "\xC3\x84", "b", "C", "stra\xC3\x9F" "e"}), Items(list.p));
    EXPECT_EQ(4, NLIBCListInsert(&list.p, 0, "STRASSE"));  // equal to straße, placed before it
}

// NLIBCListDump2Str joins the items with sep and returns the text's length. When the total would
// reach cbBuf, there is no room for the NUL: the result is -1 with OVERFLOW, and the buffer keeps
// the items that fitted. With cbBuf 7, for example, a, b, c needs 8 bytes, so only a, b stays.
TEST(ListDump2Str, JoinsWithTheSeparatorUntilTheBufferIsFull) {
    const struct {
        std::vector<const char *> items;
        const char *sep;
        int cbBuf;
        int result;
        const char *text;
    } cases[] = {
        {{"a", "b", "c"}, ", ", 8, 7, "a, b, c"},
        {{"a", "b", "c"}, ", ", 7, -1, "a, b"},  // the total reached cbBuf: no room for the NUL
        {{"a", "b", "c"}, "", 8, 3, "abc"},
        {{"a"}, ", ", 1, -1, ""},
        {{}, ", ", 1, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cbBuf);
        List list;
        for (const char *item : c.items) NLIBCListAppend(&list.p, item);
        std::vector<char> buf(c.cbBuf + 1, 'X');  // one byte beyond cbBuf that must stay as it is
        MarkErrorRecord();
        EXPECT_EQ(c.result, NLIBCListDump2Str(list.p, c.sep, buf.data(), c.cbBuf));
        EXPECT_STREQ(c.text, buf.data());
        // No byte past cbBuf is written, whatever the result.
        EXPECT_EQ('X', buf[c.cbBuf]);
        if (c.result < 0) {
            EXPECT_EQ(NLIBC_ERR_OVERFLOW, NLIBCErrorCodeGet());
        } else {
            EXPECT_TRUE(ErrorRecordUntouched());
        }
    }
    List gaps;
    NLIBCListInsert(&gaps.p, 2, "x");
    char buf[16];
    // Gaps join as empty items, so two gaps and x give ,,x, of length 3.
    EXPECT_EQ(3, NLIBCListDump2Str(gaps.p, ",", buf, sizeof buf));
    EXPECT_STREQ(",,x", buf);
}

TEST(ListDump2Str, RefusesBadArgumentsWithALogLine) {
    List list{"a"};
    char buf[8];
    // A null list, sep or buffer, and a size of 0 or less, are each refused.
    const struct { const STR_LIST *list; const char *sep; char *buf; int cbBuf; } cases[] = {
        {nullptr, ",", buf, 8}, {list.p, nullptr, buf, 8}, {list.p, ",", nullptr, 8},
        {list.p, ",", buf, 0},  {list.p, ",", buf, -1},
    };
    for (const auto &c : cases) {
        // Cleared so that only the line from this call is counted.
        vexa_test::gLogLines.clear();
        MarkErrorRecord();
        EXPECT_EQ(-1, NLIBCListDump2Str(c.list, c.sep, c.buf, c.cbBuf));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        ASSERT_EQ(1u, vexa_test::gLogLines.size());
        EXPECT_EQ(LOG_ERR, vexa_test::gLogLines[0].priority);
        // The log line names the source file and line, followed by Parameter error.
        EXPECT_THAT(vexa_test::gLogLines[0].text, MatchesRegex("list_dump_2_str\\.cpp:[0-9]+ Parameter error"));
    }
}
