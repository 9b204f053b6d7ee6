// Listing a directory, matching names and lines, the regular-file test and touch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <vexa/error.h>
#include <vexa/file.h>
#include <vexa/list.h>

#include "list_items.h"
#include "error_sentinel.h"
#include "logged_lines.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;
using vexa_test::Items;
using vexa_test::ReadAll;
using vexa_test::TakeLogged;
using vexa_test::WriteAll;

// A non-ASCII name that the NOCASE listing case finds with the all-ASCII pattern "STRASSE", while
// the same pattern without NOCASE finds nothing.
const std::string kStrasse = "Stra\xC3\x9F" "e.txt";
const std::string kEcole = "\xC3\x89" "cole";

// One of each kind of entry: regular files (hidden, comment-like and non-ASCII names among them),
// directories, links to each, a dangling link, a link to a device node, and a FIFO.
class FileTest : public vexa_test::ScratchDirTest {
protected:
    // If the scratch directory cannot be made, this returns at once and none of the entries below
    // are created.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
        // Names starting with '#' or ';' count as comment lines for NLIBCFileLineMatch, so a
        // non-null pattern never picks them out.
        for (const std::string &name : {std::string("plain.cfg"), std::string(".hidden"), std::string("#note"),
                                        std::string(";note"), kStrasse})
            WriteAll(dir_ / name, "text\n");
        for (const std::string &name : {std::string("sub"), std::string(".hiddendir"), kEcole})
            fs::create_directory(dir_ / name);
        // Link targets are relative, so they resolve inside the scratch directory: link_file is
        // counted as a file and link_dir as a directory, by what they point to.
        fs::create_symlink("plain.cfg", dir_ / "link_file");
        fs::create_symlink("sub", dir_ / "link_dir");
        fs::create_symlink("missing", dir_ / "dangling");
        // Points at a device node, so it is neither a regular file nor a directory and appears in
        // no listing.
        fs::create_symlink("/dev/null", dir_ / "link_dev");
        // A FIFO is listed by neither entry bit; the touch test also uses it because opening it
        // with no reader fails.
        ASSERT_EQ(0, mkfifo((dir_ / "fifo").c_str(), 0600));
        // Each test gets a fresh list, and TearDown frees it.
        list_ = NLIBCListAlloc(0);
    }
    void TearDown() override {
        NLIBCListFree(list_);
        ScratchDirTest::TearDown();
    }
    std::string Path(const std::string &name) const { return (dir_ / name).string(); }

    STR_LIST *list_ = nullptr;
};

// What EnumDir should report as files or as directories. The dangling link, link_dev and fifo
// appear in neither list.
const std::vector<std::string> kFiles = {"plain.cfg", ".hidden", "#note", ";note", kStrasse, "link_file"};
const std::vector<std::string> kDirs = {"sub", ".hiddendir", kEcole, "link_dir"};

// The expected listing when the flags hold no entry bit or both entry bits: every file and
// directory, with no order implied.
std::vector<std::string> Both() {
    std::vector<std::string> both = kFiles;
    both.insert(both.end(), kDirs.begin(), kDirs.end());
    return both;
}

}  // namespace

TEST_F(FileTest, EnumDirListsDirectoriesAndRegularFilesByWhatLinksPointTo) {
    const struct {
        const char *name;
        int flags;
        const char *pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"files", NLIBC_ENUM_FILE, nullptr, kFiles},
        {"directories", NLIBC_ENUM_DIR, nullptr, kDirs},
        {"no entry bit", 0, nullptr, Both()},
        {"both bits", NLIBC_ENUM_FILE | NLIBC_ENUM_DIR, nullptr, Both()},
        {"suffix", NLIBC_ENUM_FILE | NLIBC_MATCH_SUFFIX, "cfg", {"plain.cfg"}},
        {"substring", 0, "note", {}},  // comment-like names never match a pattern
        {"empty pattern", NLIBC_ENUM_FILE, "", {"plain.cfg", ".hidden", kStrasse, "link_file"}},
        {"prefix with case", NLIBC_MATCH_PREFIX, "STRASSE", {}},
        {"prefix without case", NLIBC_MATCH_PREFIX | NLIBC_MATCH_NOCASE, "STRASSE", {kStrasse}},
        {"directory without case", NLIBC_ENUM_DIR | NLIBC_MATCH_NOCASE, "\xC3\xA9" "co", {kEcole}},
    };
    // The list is emptied before each case, so the returned count and the items belong to that
    // case alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NLIBCListReset(list_);
        EXPECT_EQ(static_cast<int>(c.expected.size()), NLIBCFileEnumDir(dir_.c_str(), c.pattern, &list_, c.flags));
        EXPECT_THAT(Items(list_), UnorderedElementsAreArray(c.expected));
    }
}

// The return value is the total the list holds after the call, not the number added: 2 for an
// empty directory on top of "one" and "two", then 3 once x exists.
TEST_F(FileTest, EnumDirAppendsAfterWhatTheListHolds) {
    NLIBCListAppend(&list_, "one");
    NLIBCListAppend(&list_, "two");
    fs::create_directory(dir_ / "empty");
    EXPECT_EQ(2, NLIBCFileEnumDir(Path("empty").c_str(), nullptr, &list_, 0));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), Items(list_));
    WriteAll(dir_ / "empty" / "x", "");
    EXPECT_EQ(3, NLIBCFileEnumDir(Path("empty").c_str(), nullptr, &list_, 0));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "x"}), Items(list_));
}

// Each case clears the error record first, so the code read back was set by this call.
TEST_F(FileTest, EnumDirRefusesBadArgumentsAndUnopenableDirectories) {
    STR_LIST *none = nullptr;
    // A list pointer that points to a null list is refused like a null pointer, and so are
    // negative flags.
    const struct { const char *dir; STR_LIST **ppList; int flags; int code; } cases[] = {
        {nullptr, &list_, 0, NLIBC_ERR_BAD_PARAM},
        {dir_.c_str(), nullptr, 0, NLIBC_ERR_BAD_PARAM},
        {dir_.c_str(), &none, 0, NLIBC_ERR_BAD_PARAM},
        {dir_.c_str(), &list_, -1, NLIBC_ERR_BAD_PARAM},
        {"/nonexistent/dir", &list_, 0, NLIBC_ERR_OPEN},
    };
    for (const auto &c : cases) {
        NLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, NLIBCFileEnumDir(c.dir, nullptr, c.ppList, c.flags));
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
    }
    // A path that names a regular file fails to open as a directory and leaves the list empty.
    std::string file = Path("plain.cfg");
    EXPECT_EQ(-1, NLIBCFileEnumDir(file.c_str(), nullptr, &list_, 0));
    EXPECT_EQ(NLIBC_ERR_OPEN, NLIBCErrorCodeGet());
    EXPECT_EQ(0, list_->nItem);
}

// In a directory whose path is 4093 characters long, "dir/a" fits in PATH_MAX and "dir/ab" does
// not; cut to fit, the path of the directory ab would name the file a.
TEST_F(FileTest, EnumDirJudgesEachEntryByItselfNearThePathLimit) {
    std::string deep = dir_.string();
    while (deep.size() < 4093) {
        // Each step adds '/' plus up to 200 'd's, and the last step is cut so the length lands on
        // 4093 exactly. For example, at 4000 characters the next part is 92 characters plus the
        // slash.
        deep += "/" + std::string(std::min<size_t>(200, 4093 - deep.size() - 1), 'd');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700)) << deep.size();
    }
    ASSERT_EQ(4093u, deep.size());
    WriteAll(deep + "/a", "");
    // deep + "/ab" plus its NUL is longer than PATH_MAX, so ab is made relative to a descriptor of
    // the directory rather than by its full path.
    int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, mkdirat(fd, "ab", 0700));
    EXPECT_EQ(1, NLIBCFileEnumDir(deep.c_str(), nullptr, &list_, NLIBC_ENUM_FILE));
    EXPECT_EQ((std::vector<std::string>{"a"}), Items(list_));
    NLIBCListReset(list_);
    EXPECT_EQ(1, NLIBCFileEnumDir(deep.c_str(), nullptr, &list_, NLIBC_ENUM_DIR));
    EXPECT_EQ((std::vector<std::string>{"ab"}), Items(list_));
    // Removed through the same descriptor, for the same reason it was made that way.
    unlinkat(fd, "ab", AT_REMOVEDIR);
    close(fd);
}

TEST(FileLineMatch, MatchesAsPrefixSuffixOrAnywhere) {
    // Only the match bits matter here; one case adds the entry bits to show they are ignored.
    const int P = NLIBC_MATCH_PREFIX, S = NLIBC_MATCH_SUFFIX, N = NLIBC_MATCH_NOCASE;
    // An empty pattern matches any line that is not a comment line, under either the prefix bit or
    // the suffix bit.
    const struct { const char *text, *pattern; int flags, result; } cases[] = {
        {"abc", "ab", P, 1},
        {"cab", "ab", P, 0},
        {"abc", "ab", P | NLIBC_ENUM_FILE | NLIBC_ENUM_DIR, 1},  // entry bits are not read
        {"x.cfg", "cfg", S, 1},
        {"x.cfg\n", "cfg", S, 1},
        {"x.cfgz", "cfg", S, 0},
        {"cfg", "x.cfg", S, 0},
        {"a.cfg\nb.txt", "cfg", S, 1},  // the end of the first line: the second has no newline
        {"a.txt\nb.cfg", "cfg", S, 0},
        {"abc", "ab", P | S, 1},  // the prefix bit decides
        {"abc", "bc", P | S, 0},
        {"abc", "b", 0, 1},
        {"abc", "d", 0, 0},
        {"abc", "", P, 1},
        {"abc", "", S, 1},
        {"", "", 0, 1},
        {"#abc", "", 0, 0},  // comment lines never match
        {";abc", "a", 0, 0},
        {"abc", "AB", P, 0},
        {"abc", "AB", P | N, 1},
        {"stra\xC3\x9F" "e", "STRASSE", N, 1},
        {"\xC3\x89" "COLE", "\xC3\xA9" "cole", N | S, 1},
        // Upper-case forms longer in bytes than their text (U+0390 → U+0399 U+0308 U+0301).
        {"abc", "\xCE\x90", N, 0},
        {"x\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81", N | S, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, NLIBCFileLineMatch(c.text, c.pattern, c.flags))
            << "'" << c.text << "' '" << c.pattern << "' " << c.flags;
    }
}

// A failed call returns 0, the same as a mismatch; only the error code tells them apart.
TEST(FileLineMatch, FailsAsAMismatch) {
    const struct { const char *text, *pattern; int flags, code; } cases[] = {
        {nullptr, "a", 0, NLIBC_ERR_BAD_PARAM},
        {"a", nullptr, 0, NLIBC_ERR_BAD_PARAM},
        {"a", "a", -1, NLIBC_ERR_BAD_PARAM},
        {"\xFF", "", NLIBC_MATCH_NOCASE, NLIBC_ERR_UNICODE},
        {"a", "\xFF", NLIBC_MATCH_NOCASE, NLIBC_ERR_UNICODE},
    };
    for (const auto &c : cases) {
        NLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(0, NLIBCFileLineMatch(c.text, c.pattern, c.flags));
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
    }
}

// Judged by the target: link_file counts, but a dangling link, a FIFO and a link to a device do
// not.
TEST_F(FileTest, IsRegularFollowsLinks) {
    const struct { const char *name; int result; } cases[] = {
        {"plain.cfg", 1}, {"link_file", 1}, {"sub", 0}, {"link_dir", 0},
        {"dangling", 0},  {"fifo", 0},      {"link_dev", 0}, {"missing", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.result, NLIBCFileIsRegular(Path(c.name).c_str())) << c.name;
    // A null path gives 0 without writing to the error record.
    vexa_test::MarkErrorRecord();
    EXPECT_EQ(0, NLIBCFileIsRegular(nullptr));
    EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
}

TEST_F(FileTest, TouchLeavesARegularFileAsItWas) {
    // Both names lead to plain.cfg, so its time is pushed back a day before each call. Any rewrite
    // or time update would then show in the comparison.
    for (const char *name : {"plain.cfg", "link_file"}) {
        SCOPED_TRACE(name);
        auto old = fs::last_write_time(dir_ / "plain.cfg") - std::chrono::hours(24);
        fs::last_write_time(dir_ / "plain.cfg", old);
        EXPECT_EQ(0, NLIBCFileTouch(Path(name).c_str()));
        EXPECT_EQ("text\n", ReadAll(dir_ / "plain.cfg"));
        EXPECT_EQ(old, fs::last_write_time(dir_ / "plain.cfg"));
    }
}

TEST_F(FileTest, TouchCreatesAMissingFileEmpty) {
    // A path that does not exist yet is created as a zero-length regular file.
    EXPECT_EQ(0, NLIBCFileTouch(Path("marker").c_str()));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "marker"));
    EXPECT_EQ(0u, fs::file_size(dir_ / "marker"));
}

// A FIFO is not a regular file, so touch opens it; without a reader that open fails at once.
TEST_F(FileTest, TouchFailsWithALogLineWhereNoFileCanBeMade) {
    // Each failure is reported through the log line with strerror text, and the error record is
    // left untouched.
    const struct { std::string path; const char *why; } cases[] = {
        {Path("sub"), "Is a directory"},
        {Path("nodir/marker"), "No such file or directory"},
        {Path("fifo"), "No such device or address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        vexa_test::gLogLines.clear();
        vexa_test::MarkErrorRecord();
        EXPECT_EQ(-1, NLIBCFileTouch(c.path.c_str()));
        EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
        EXPECT_THAT(TakeLogged(), MatchesRegex(std::to_string(LOG_ERR) + " file_touch\\.cpp:[0-9]+ file exist: " + c.path +
                                               ", errno=" + c.why + "\n"));
    }
    // Touch does not make missing parent directories.
    EXPECT_FALSE(fs::exists(dir_ / "nodir"));
}

// Unlike NLIBCFileIsRegular, a null path here sets NLIBC_ERR_BAD_PARAM and logs a line.
TEST(FileTouch, RefusesNoPathWithALogLine) {
    vexa_test::gLogLines.clear();
    EXPECT_EQ(-1, NLIBCFileTouch(nullptr));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    EXPECT_THAT(TakeLogged(), MatchesRegex(std::to_string(LOG_ERR) + " file_touch\\.cpp:[0-9]+ Bad parameters\n"));
}
