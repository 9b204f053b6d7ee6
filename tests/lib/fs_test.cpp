// File-system records and free space: argument failures, allocation failures, paths that are no
// mount point. Only reads the mount table; the records of real mounts are tested in the testbed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <vexa/error.h>
#include <vexa/fs.h>
#include <vexa/list.h>
#include <vexa/volume.h>

#include "alloc_failure.h"
#include "internal/owners.h"
#include "error_sentinel.h"
#include "logged_lines.h"

namespace {

using ::testing::MatchesRegex;
using vexa_test::gLogLines;
using vexa_test::TakeLogged;

FS_INFO *const kPoison = reinterpret_cast<FS_INFO *>(0x10);
FS_INFO **const kPoisonArray = reinterpret_cast<FS_INFO **>(0x10);

const std::string kErr = std::to_string(LOG_ERR) + " ";

void Append(vexa::StrList &list, std::initializer_list<const char *> items) {
    ASSERT_TRUE(list);
    for (const char *item : items) EXPECT_GE(NLIBCListAppend(list.address(), item), 0) << item;
}

// The directory of the second entry of the mount table that is one of dirs, aufs layers passed
// over as the library does: the one whose record is allocated second.
std::string SecondMountAmong(const std::vector<std::string> &dirs) {
    std::ifstream table("/proc/mounts");
    int seen = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string device, dir, type;
        fields >> device >> dir >> type;
        if (type == "aufs" || std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) continue;
        if (++seen == 2) return dir;
    }
    return "";
}

TEST(FSInfo, NullArgumentsFailWithTheirLine) {
    vexa::StrList one(0);
    Append(one, {"/"});
    FS_INFO **array = kPoisonArray;
    FS_INFO *record = kPoison;
    const std::string nullInput = kErr + "fs_info_get\\.cpp:[0-9]+ null input found in FSInfoGetAll\\(\\)\n";

    gLogLines.clear();
    EXPECT_EQ(-1, FSInfoGetAll(nullptr, &array));
    EXPECT_EQ(nullptr, array);
    EXPECT_THAT(TakeLogged(), MatchesRegex(nullInput));

    EXPECT_EQ(-1, FSInfoGetAll(one.get(), nullptr));
    EXPECT_THAT(TakeLogged(), MatchesRegex(nullInput));

    for (const char *path : {static_cast<const char *>(nullptr), "/"}) {
        EXPECT_EQ(-1, FSInfoGet(path, path ? nullptr : &record));
        EXPECT_EQ(kPoison, record);
        EXPECT_THAT(TakeLogged(), MatchesRegex(kErr + "fs_info_get\\.cpp:[0-9]+ bad parameter\n"));
    }

    EXPECT_EQ(0u, VEXAFSGetFsAvailSize(nullptr));
    EXPECT_THAT(TakeLogged(), MatchesRegex(kErr + "fs_get_fs_avail_size\\.cpp\\([0-9]+\\)bad parameter\n"));
}

TEST(FSInfo, PathsThatAreNoMountPointGetNoRecord) {
    FS_INFO *record = kPoison;
    gLogLines.clear();
    EXPECT_EQ(0, FSInfoGet("/proc/self", &record));
    EXPECT_EQ(nullptr, record);

    // An empty list: no slot to fill, yet an array the caller frees as always.
    vexa::StrList none(0);
    ASSERT_TRUE(none);
    FS_INFO **array = kPoisonArray;
    EXPECT_EQ(0, FSInfoGetAll(none.get(), &array));
    EXPECT_NE(nullptr, array);
    std::free(array);
    EXPECT_EQ("", TakeLogged());
}

TEST(FSInfo, AllocationFailuresReleaseEverythingMade) {
    // "/" and "/proc" are mount points wherever this runs; the second record's allocation fails
    // after the first was made.
    const std::string second = SecondMountAmong({"/", "/proc"});
    ASSERT_NE("", second) << "no second mount of / or /proc";
    const struct {
        const char *name;
        int pass;
        std::string line;
    } cases[] = {
        {"the array", 0, "Failed to calloc for FS_INFO pointer array"},
        {"the second record", 2, "Failed to calloc for " + second},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vexa::StrList both(0);
        Append(both, {"/", "/proc"});
        FS_INFO **array = kPoisonArray;
        gLogLines.clear();
        vexa_test::MarkErrorRecord();
        {
            vexa_test::FailAlloc fail(vexa_test::gCallocFault, c.pass);
            EXPECT_EQ(-1, FSInfoGetAll(both.get(), &array));
        }
        EXPECT_EQ(nullptr, array);
        EXPECT_EQ(NLIBC_ERR_NO_MEMORY, NLIBCErrorCodeGet());
        EXPECT_THAT(TakeLogged(), MatchesRegex(kErr + "fs_info_get\\.cpp:[0-9]+ " + c.line + "\n"));
    }
}

TEST(FSPathEnum, NeedsAnExistingList) {
    STR_LIST *none = nullptr;
    gLogLines.clear();
    for (STR_LIST **ppList : {static_cast<STR_LIST **>(nullptr), &none}) {
        EXPECT_EQ(-1, VEXAFSPathEnum(nullptr, ppList));
        EXPECT_THAT(TakeLogged(),
                    MatchesRegex(std::to_string(LOG_DEBUG) + " fs_path_enum\\.cpp:[0-9]+ bad parameter\n"));
    }
}

}  // namespace
