// The FIS entry lookup by name: letter case, duplicates, refusals, and names that fill their field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../lib/logged_lines.h"
#include "patch_info.h"

namespace {

using ::testing::MatchesRegex;
using vexa_test::TakeLogged;

const std::string kErr = std::to_string(LOG_ERR) + " ";
const std::string kParamError = kErr + "GetIdxByName\\([0-9]+\\): parameter error\n";

std::string UnknownLine(const std::string &name) {
    return kErr + "GetIdxByName\\([0-9]+\\): unknown partition name \\[" + name + "\\]\n";
}

// A directory of the given names, the rest of each entry as erased flash leaves it.
std::vector<FisImageDesc> Directory(const std::vector<std::string> &names) {
    std::vector<FisImageDesc> entries(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::memset(&entries[i], 0xFF, sizeof entries[i]);
        std::memset(entries[i].name, 0, sizeof entries[i].name);
        std::memcpy(entries[i].name, names[i].data(), std::min(names[i].size(), sizeof entries[i].name));
    }
    return entries;
}

const std::vector<std::string> kUnitNames = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config",
                                             "FIS Directory"};

TEST(GetIdxByName, FindsTheEntryWhateverTheCaseOfItsLetters) {
    const auto entries = Directory(kUnitNames);
    struct Case {
        const char *name;
        int index;
    };
    const Case cases[] = {
        {"RedBoot", 0},        {"zImage", 1},        {"RD.GZ", 2},         {"vendor", 3},
        {"RedBoot config", 4}, {"fis directory", 5}, {"FIS Directory", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.index, GetIdxByName(c.name, entries.data(), static_cast<int>(entries.size())));
        EXPECT_EQ("", TakeLogged());
    }
}

TEST(GetIdxByName, AnUnknownNameOrAnEmptyDirectoryIsLoggedWithTheName) {
    const auto entries = Directory(kUnitNames);
    struct Case {
        const char *name;
        int count;
    };
    const Case cases[] = {
        {"rd.bin", 6},           // a file name, not an entry's
        {"Red", 6},              // the start of an entry's name
        {"RedBoot Config2", 6},  // an entry's name and more
        {"", 6},
        {"FIS Directory", 5},    // beyond the count
        {"RedBoot", 0},
        {"RedBoot", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.count));
        EXPECT_EQ(-1, GetIdxByName(c.name, entries.data(), c.count));
        EXPECT_THAT(TakeLogged(), MatchesRegex(UnknownLine(c.name)));
    }
}

TEST(GetIdxByName, ANameListedTwiceGivesTheFirstIndex) {
    const auto entries = Directory({"RedBoot", "zImage", "vendor", "ZIMAGE", "zImage"});
    EXPECT_EQ(1, GetIdxByName("zimage", entries.data(), static_cast<int>(entries.size())));
}

TEST(GetIdxByName, NoNameOrNoDirectoryIsAParameterError) {
    const auto entries = Directory(kUnitNames);
    EXPECT_EQ(-1, GetIdxByName(nullptr, entries.data(), 6));
    EXPECT_THAT(TakeLogged(), MatchesRegex(kParamError));
    EXPECT_EQ(-1, GetIdxByName("RedBoot", nullptr, 6));
    EXPECT_THAT(TakeLogged(), MatchesRegex(kParamError));
}

// A name of 16 characters leaves no NUL in its field. The entry here is the whole of its heap
// block and every byte of it is 'A', so a comparison that ran on past the name would read beyond
// the block (the sanitizer build stops there) or match a longer name.
TEST(GetIdxByName, ANameThatFillsItsFieldIsReadNoFurther) {
    auto *pEntry = static_cast<FisImageDesc *>(std::malloc(sizeof(FisImageDesc)));
    ASSERT_NE(nullptr, pEntry);
    std::memset(pEntry, 'A', sizeof *pEntry);
    const std::string sixteen(16, 'a');
    const std::string longer(sizeof *pEntry + 16, 'A');

    EXPECT_EQ(0, GetIdxByName(sixteen.c_str(), pEntry, 1));
    EXPECT_EQ("", TakeLogged());
    for (const std::string &name : {sixteen + "A", longer}) {
        EXPECT_EQ(-1, GetIdxByName(name.c_str(), pEntry, 1));
        EXPECT_THAT(TakeLogged(), MatchesRegex(UnknownLine(name)));
    }
    std::free(pEntry);
}

}  // namespace
