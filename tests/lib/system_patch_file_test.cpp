// The patch-file list: which names of a patch directory are kept for System Migration, in which
// rows, and what a table too small, a bad argument or a missing directory give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <vexa/system.h>

#include "logged_lines.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using vexa_test::TakeLogged;
using vexa_test::WriteAll;

// The width of one row in bytes. The tests rely on it being 64: 100 bytes then hold one row plus
// 36 bytes, and a 63-character name with its terminating NUL fills one row exactly.
constexpr int kRow = VEXA_PATCH_FILE_ROW;

class PatchFileTest : public vexa_test::ScratchDirTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
        // Fills the whole table with 0x5A, so any byte the call never wrote can be told apart from
        // one it did.
        std::memset(rows_, 0x5A, sizeof(rows_));
        TakeLogged();
    }
    void Touch(const std::string &name) { WriteAll(dir_ / name, "x"); }

    // The regular files among names, in the order the directory lists them: the order expected.
    std::vector<std::string> InListingOrder(const std::vector<std::string> &names) const {
        std::vector<std::string> ordered;
        // readdir order is unspecified, so the expected list is built from the same listing the
        // function reads rather than from a fixed order.
        DIR *dir = opendir(dir_.c_str());
        while (const dirent *entry = readdir(dir)) {
            for (const auto &name : names)
                if (name == entry->d_name) ordered.push_back(name);
        }
        closedir(dir);
        return ordered;
    }
    // Reads the first count rows as NUL-terminated strings, so count must lie between 0 and 33.
    std::vector<std::string> Rows(int count) const {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.emplace_back(rows_[i]);
        return names;
    }

    // One row more than the largest table the tests pass (32 rows), so a write just past cbRows
    // still lands inside the array.
    char rows_[33][kRow];
    // -99 is a value no call sets, so a count the call never wrote stays visible.
    int count_ = -99;
};

TEST_F(PatchFileTest, ListsRegularFilesButTheArchivesAndTheListInListingOrder) {
    const std::vector<std::string> kept = {"VERSION", "zImage", "rd.bin", "HDA1.TGZ", "Checksum.vexa", "hda1.tgz.old"};
    for (const auto &name : kept) Touch(name);
    // These names are left out, while HDA1.TGZ, Checksum.vexa and hda1.tgz.old are kept. So the
    // exclusion matches whole names and is case-sensitive; directories, symlinks and FIFOs are
    // left out as well.
    for (const char *name : {"hda1.tgz", "indexdb.txz", "vexahdpack_img.txz", "checksum.vexa", "RedBoot.msys"})
        Touch(name);
    fs::create_directory(dir_ / "packages");
    fs::create_symlink("VERSION", dir_ / "link");
    ASSERT_EQ(0, mkfifo((dir_ / "fifo").c_str(), 0600));

    ASSERT_EQ(0, VEXASystemPatchFileGet(dir_.c_str(), rows_, 32 * kRow, &count_));
    EXPECT_THAT(Rows(count_), ElementsAreArray(InListingOrder(kept)));
    EXPECT_EQ("", TakeLogged());
}

TEST_F(PatchFileTest, AnEmptyDirectoryGivesNoRows) {
    ASSERT_EQ(0, VEXASystemPatchFileGet(dir_.c_str(), rows_, 32 * kRow, &count_));
    EXPECT_EQ(0, count_);
}

TEST_F(PatchFileTest, ATableOfWholeRowsFillsEveryRowThenRefusesTheNextName) {
    const struct {
        int files;
        int cbRows;
        int result;
        int count;
    } cases[] = {
        {2, kRow, -7, 1},      {1, kRow, 0, 1},       {32, 32 * kRow, 0, 32},
        {33, 32 * kRow, -7, 32}, {1, -kRow, -7, 0},
    };
    for (const auto &c : cases) {
        // Each case starts from an empty directory, so the file count is exactly c.files.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        for (int i = 0; i < c.files; ++i) Touch("file" + std::to_string(i));
        count_ = -99;
        EXPECT_EQ(c.result, VEXASystemPatchFileGet(dir_.c_str(), rows_, c.cbRows, &count_)) << c.files << " in " << c.cbRows;
        EXPECT_EQ(c.count, count_) << c.files << " in " << c.cbRows;
        const std::string logged = TakeLogged();
        if (c.result == -7) {
            EXPECT_THAT(logged, MatchesRegex("3 system_patch_file_get\\.cpp:[0-9]+ not enough space for "
                                             "rgszPathInfo\\[\\]\\[\\]\n"));
        } else {
            EXPECT_EQ("", logged);
        }
    }
}

TEST_F(PatchFileTest, APartRowAtTheEndOfTheTableIsNeverWritten) {
    Touch("first");
    Touch("second");
    // 100 bytes hold one row and 36 bytes of another: the second name must find no room.
    EXPECT_EQ(-7, VEXASystemPatchFileGet(dir_.c_str(), rows_, 100, &count_));
    EXPECT_EQ(1, count_);
    for (int i = 0; i < kRow; ++i) ASSERT_EQ(0x5A, rows_[1][i]) << "byte " << i << " of the second row";
}

TEST_F(PatchFileTest, ANameTooLongForItsRowIsPassedOverNeverCut) {
    const std::string fits(63, 'a');
    const std::string tooLong(64, 'b');
    Touch(fits);
    Touch(tooLong);

    // A name too long for its row is logged and skipped, not stored cut short, and the call still
    // returns 0 with only the fitting name counted.
    ASSERT_EQ(0, VEXASystemPatchFileGet(dir_.c_str(), rows_, 2 * kRow, &count_));
    ASSERT_EQ(1, count_);
    EXPECT_EQ(fits, rows_[0]);
    EXPECT_THAT(TakeLogged(), MatchesRegex("3 system_patch_file_get\\.cpp:[0-9]+ name too long for rgszPathInfo"
                                           "\\[\\]\\[\\], skipped: b{64}\n"));
}

TEST_F(PatchFileTest, BadArgumentsAndAMissingDirectoryLeaveTheCountAlone) {
    const std::string dir = dir_.string();
    const std::string missing = dir + "/missing";
    const struct {
        const char *dir;
        bool rows;
        bool count;
        int cbRows;
        int result;
        std::string line;
    } cases[] = {
        {nullptr, true, true, kRow, -1, "parameter cannot be NULL"},
        {dir.c_str(), false, true, kRow, -1, "parameter cannot be NULL"},
        {dir.c_str(), true, false, kRow, -1, "parameter cannot be NULL"},
        {dir.c_str(), true, true, 0, -1, "parameter cannot be NULL"},
        {missing.c_str(), true, true, kRow, -5, "failed to open " + missing + " directory"},
    };
    for (const auto &c : cases) {
        count_ = -99;
        // A size of 0 counts as a null parameter (-1), while a directory that cannot be opened
        // gives -5. In every one of these cases count_ must stay at -99.
        EXPECT_EQ(c.result, VEXASystemPatchFileGet(c.dir, c.rows ? rows_ : nullptr, c.cbRows, c.count ? &count_ : nullptr));
        EXPECT_EQ(-99, count_);
        const std::string logged = TakeLogged();
        // rfind with position 0 tests only the prefix, so the logged line number may be anything.
        EXPECT_EQ(0u, logged.rfind("3 system_patch_file_get.cpp:", 0)) << logged;
        EXPECT_TRUE(logged.ends_with(" " + c.line + "\n")) << logged;
    }
}

}  // namespace
