// File-system records and free space: argument failures, allocation failures, paths that are no
// mount point. Only reads the mount table; the records of real mounts are tested in the testbed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include <vexa/error.h>
#include <vexa/fs.h>
#include <vexa/list.h>
#include <vexa/volume.h>

#include "alloc_failure.h"
#include "syslog_capture.h"

// calloc fails on demand like malloc and realloc (alloc_failure.h), for the record arrays.
extern "C" {
#if defined(__SANITIZE_ADDRESS__)
void *__interceptor_calloc(size_t n, size_t size);
#define VEXA_TEST_REAL_CALLOC __interceptor_calloc
#else
void *__libc_calloc(size_t n, size_t size);
#define VEXA_TEST_REAL_CALLOC __libc_calloc
#endif
}

namespace vexa_test {
inline AllocFault gCallocFault;
}

extern "C" __attribute__((no_sanitize("address"))) void *calloc(size_t n, size_t size) noexcept {
    if (vexa_test::FailThisCall(vexa_test::gCallocFault, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return VEXA_TEST_REAL_CALLOC(n, size);
}

namespace {

using vexa_test::gLogLines;

constexpr int kUntouched = 0x7777;  // a code no file-system operation records
FS_INFO *const kPoison = reinterpret_cast<FS_INFO *>(0x10);
FS_INFO **const kPoisonArray = reinterpret_cast<FS_INFO **>(0x10);

struct ListOwner {
    explicit ListOwner(std::initializer_list<const char *> items) : list(NLIBCListAlloc(0)) {
        for (const char *item : items) EXPECT_EQ(0, NLIBCListAppend(&list, item) < 0);
    }
    ~ListOwner() { NLIBCListFree(list); }
    STR_LIST *list;
};

void ExpectOneLine(const std::string &text) {
    ASSERT_EQ(1u, gLogLines.size());
    EXPECT_EQ(LOG_ERR, gLogLines[0].priority);
    EXPECT_TRUE(gLogLines[0].text.starts_with("fs_info_get.cpp:")) << gLogLines[0].text;
    EXPECT_TRUE(gLogLines[0].text.ends_with(" " + text)) << gLogLines[0].text;
}

TEST(FSInfo, NullArgumentsFailWithTheirLine) {
    ListOwner one({"/"});
    FS_INFO **array = kPoisonArray;
    FS_INFO *record = kPoison;

    gLogLines.clear();
    EXPECT_EQ(-1, FSInfoGetAll(nullptr, &array));
    EXPECT_EQ(nullptr, array);
    ExpectOneLine("null input found in FSInfoGetAll()");

    gLogLines.clear();
    EXPECT_EQ(-1, FSInfoGetAll(one.list, nullptr));
    ExpectOneLine("null input found in FSInfoGetAll()");

    for (const char *path : {static_cast<const char *>(nullptr), "/"}) {
        gLogLines.clear();
        EXPECT_EQ(-1, FSInfoGet(path, path ? nullptr : &record));
        EXPECT_EQ(kPoison, record);
        ExpectOneLine("bad parameter");
    }

    gLogLines.clear();
    EXPECT_EQ(0u, VEXAFSGetFsAvailSize(nullptr));
    ASSERT_EQ(1u, gLogLines.size());
    EXPECT_EQ(LOG_ERR, gLogLines[0].priority);
    EXPECT_TRUE(gLogLines[0].text.starts_with("fs_get_fs_avail_size.cpp(")) << gLogLines[0].text;
    EXPECT_TRUE(gLogLines[0].text.ends_with(")bad parameter"));
}

TEST(FSInfo, PathsThatAreNoMountPointGetNoRecord) {
    FS_INFO *record = kPoison;
    gLogLines.clear();
    EXPECT_EQ(0, FSInfoGet("/proc/self", &record));
    EXPECT_EQ(nullptr, record);

    // An empty list: no slot to fill, yet an array the caller frees as always.
    ListOwner none({});
    FS_INFO **array = kPoisonArray;
    EXPECT_EQ(0, FSInfoGetAll(none.list, &array));
    EXPECT_NE(nullptr, array);
    std::free(array);
    EXPECT_TRUE(gLogLines.empty());
}

TEST(FSInfo, AllocationFailuresReleaseEverythingMade) {
    // "/" and "/proc" are mount points wherever this runs; the second record's allocation fails
    // after the first was made.
    const struct {
        const char *name;
        int pass;
        std::string line;
    } cases[] = {
        {"the array", 0, "Failed to calloc for FS_INFO pointer array"},
        {"the second record", 2, "Failed to calloc for "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ListOwner both({"/", "/proc"});
        FS_INFO **array = kPoisonArray;
        gLogLines.clear();
        NLIBCErrorSet(kUntouched, "test", 0);
        {
            vexa_test::FailAlloc fail(vexa_test::gCallocFault, c.pass);
            EXPECT_EQ(-1, FSInfoGetAll(both.list, &array));
        }
        EXPECT_EQ(nullptr, array);
        EXPECT_EQ(NLIBC_ERR_NO_MEMORY, NLIBCErrorCodeGet());
        ASSERT_EQ(1u, gLogLines.size());
        EXPECT_NE(std::string::npos, gLogLines[0].text.find(c.line)) << gLogLines[0].text;
    }
}

TEST(FSPathEnum, NeedsAnExistingList) {
    STR_LIST *none = nullptr;
    for (STR_LIST **ppList : {static_cast<STR_LIST **>(nullptr), &none}) {
        gLogLines.clear();
        EXPECT_EQ(-1, VEXAFSPathEnum(nullptr, ppList));
        ASSERT_EQ(1u, gLogLines.size());
        EXPECT_EQ(LOG_DEBUG, gLogLines[0].priority);
        EXPECT_TRUE(gLogLines[0].text.starts_with("fs_path_enum.cpp:")) << gLogLines[0].text;
        EXPECT_TRUE(gLogLines[0].text.ends_with(" bad parameter")) << gLogLines[0].text;
    }
}

}  // namespace
