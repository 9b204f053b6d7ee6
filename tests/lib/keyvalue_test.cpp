// Key=value files: the reader, the writer, the line test, the check and the text helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "child_run.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using vexa_test::List;
using vexa_test::ReadAll;
using vexa_test::WriteAll;

// So that a call that records nothing shows as code 0.
void ClearErrorRecord() { NLIBCErrorSet(0, nullptr, 0); }

using KeyValueTest = vexa_test::ScratchDirTest;

const std::string kLong(10000, 'x');

// A cbBuf no real buffer has, which ReaderCases turns into a null buffer with size 0: the call
// then only reports the size the value needs, e.g. 6 for hello (five bytes and the NUL), and
// records nothing.
constexpr int kSizeOnly = INT_MIN;  // szBuf NULL, cbBuf 0
// Turned into the test buffer's full length, so the value never runs short of room.
constexpr int kWhole = INT_MAX;     // the whole test buffer

// One call of NLIBCFileGetKeyValue and what it must leave behind. On success the result is the
// value's length plus 1. A result of 0 with KEY_NOT_FOUND covers three cases: a missing key, a key
// with nothing after '=', and a key line without '='. A result of -1 with BUFFER_SMALL means the
// value and its NUL did not fit, and the buffer then stays untouched.
struct ReadCase {
    const char *name;
    std::string content;
    const char *key;
    // Bit 0 picks the last matching line instead of the first; the rows with 2 and 3 show that the
    // other bits change nothing.
    int flags;
    int cbBuf;
    int result;
    const char *value;  // what the buffer holds afterwards; nullptr: untouched
    int code;           // the error record afterwards; 0: nothing recorded
};

// Take the first row: in b = "two words", the blanks and then the quotes are trimmed, leaving nine
// characters, so the result is 10. With cbBuf 5, the five bytes of hello leave no room for the
// NUL, hence -1; 6 is the smallest buffer that works. In last-match mode only the winning line's
// value has to fit.
const ReadCase kReadCases[] = {
    {"quotes and blanks trimmed", "a=1\nb = \"two words\"  \n", "b", 0, kWhole, 10, "two words", 0},
    {"key compared with its case", "a=1\nb = \"two words\"\n", "B", 0, kWhole, 0, nullptr, NLIBC_ERR_KEY_NOT_FOUND},
    {"text inside quotes not trimmed", "k=\" v \"\n", "k", 0, kWhole, 4, " v ", 0},
    {"blanks around the key", "  k\t= v \n", "k", 0, kWhole, 2, "v", 0},
    {"comments by first byte", "#b=1\n;b=2\n", "b", 0, kWhole, 0, nullptr, NLIBC_ERR_KEY_NOT_FOUND},
    {"blank before # is no comment", " #b=1\n", "#b", 0, kWhole, 2, "1", 0},
    {"first match", "k=1\nk=2\n", "k", 0, kWhole, 2, "1", 0},
    {"last match", "k=1\nk=2\n", "k", 1, kWhole, 2, "2", 0},
    {"other flag bits ignored", "k=1\nk=2\n", "k", 2, kWhole, 2, "1", 0},
    {"other flag bits ignored, last", "k=1\nk=2\n", "k", 3, kWhole, 2, "2", 0},
    {"size only", "k=hello\n", "k", 0, kSizeOnly, 6, nullptr, 0},
    {"buffer of the value's length", "k=hello\n", "k", 0, 5, -1, nullptr, NLIBC_ERR_BUFFER_SMALL},
    {"buffer of length plus 1", "k=hello\n", "k", 0, 6, 6, "hello", 0},
    {"buffer given with size 0", "k=hello\n", "k", 0, 0, -1, nullptr, NLIBC_ERR_BUFFER_SMALL},
    {"missing key", "a=1\n", "k", 0, kWhole, 0, nullptr, NLIBC_ERR_KEY_NOT_FOUND},
    {"empty file", "", "k", 0, kWhole, 0, nullptr, NLIBC_ERR_KEY_NOT_FOUND},
    {"nothing after =", "k=\n", "k", 0, kWhole, 0, nullptr, NLIBC_ERR_KEY_NOT_FOUND},
    {"nothing after = at the end", "k=", "k", 0, kWhole, 0, nullptr, NLIBC_ERR_KEY_NOT_FOUND},
    {"blank-only value is the empty text", "k=  \n", "k", 0, kWhole, 1, "", 0},
    {"key alone", "k\n", "k", 0, kWhole, 0, nullptr, NLIBC_ERR_KEY_NOT_FOUND},
    {"CRLF", "k=v\r\n", "k", 0, kWhole, 2, "v", 0},
    {"leading = passed over", "=k=v\n", "k", 0, kWhole, 2, "v", 0},
    {"value with = signs", "url=a=b\n", "url", 0, kWhole, 4, "a=b", 0},
    {"last line without newline", "a=1\nk=v", "k", 0, kWhole, 2, "v", 0},
    {"no line length limit", "a=1\nk=" + kLong + "\n", "k", 0, kWhole, 10001, kLong.c_str(), 0},
    {"first match without value ends the search", "k=\nk=2\n", "k", 0, kWhole, 0, nullptr,
     NLIBC_ERR_KEY_NOT_FOUND},
    // Last-match mode: the latest matching line decides, also when it has no value.
    {"last match: later line without value", "k=1\nk=\n", "k", 1, kWhole, 0, nullptr, NLIBC_ERR_KEY_NOT_FOUND},
    {"last match: a value again after none", "k=1\nk\nk=3\n", "k", 1, kWhole, 2, "3", 0},
    {"last match: only the winner is sized", "k=123456789\nk=1\n", "k", 1, 3, 2, "1", 0},
    {"last match: the winner too large", "k=1\nk=123456789\n", "k", 1, 3, -1, nullptr, NLIBC_ERR_BUFFER_SMALL},
};

}  // namespace

TEST_F(KeyValueTest, ReaderCases) {
    // Each case overwrites this one file in the scratch directory.
    const fs::path file = dir_ / "VERSION";
    for (const auto &c : kReadCases) {
        SCOPED_TRACE(c.name);
        WriteAll(file, c.content);
        // Large enough for kLong and its NUL, so kWhole fits every value in the table.
        std::vector<char> buf(kLong.size() + 16);
        // A marker that shows afterwards whether the reader wrote anything; every failing row
        // expects it still in place, with no partial copy.
        std::strcpy(buf.data(), "untouched");
        // kSizeOnly becomes a null buffer with size 0 and kWhole the buffer's whole size; any
        // other number is passed as it is, so a smaller size than the real buffer can be tested.
        char *szBuf = c.cbBuf == kSizeOnly ? nullptr : buf.data();
        const int cbBuf = c.cbBuf == kSizeOnly ? 0 : c.cbBuf == kWhole ? static_cast<int>(buf.size()) : c.cbBuf;

        ClearErrorRecord();
        EXPECT_EQ(c.result, NLIBCFileGetKeyValue(file.c_str(), c.key, szBuf, cbBuf, c.flags));
        EXPECT_STREQ(c.value != nullptr ? c.value : "untouched", buf.data());
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
        // The reader must leave the file's bytes as they were.
        EXPECT_EQ(c.content, ReadAll(file));
    }
}

TEST_F(KeyValueTest, ReaderRefusals) {
    const fs::path file = dir_ / "VERSION";
    const fs::path missing = dir_ / "missing";
    WriteAll(file, "k=v\n");
    // Each refused call must leave this text as it is.
    char buf[8] = "same";
    const struct {
        const char *file;
        const char *key;
        char *buf;
        int cbBuf;
        int flags;
        int code;
    } cases[] = {
        {nullptr, "k", buf, sizeof buf, 0, NLIBC_ERR_BAD_PARAM},
        {file.c_str(), nullptr, buf, sizeof buf, 0, NLIBC_ERR_BAD_PARAM},
        {file.c_str(), "k", buf, sizeof buf, -1, NLIBC_ERR_BAD_PARAM},
        {file.c_str(), "k", nullptr, 4, 0, NLIBC_ERR_BAD_PARAM},
        {missing.c_str(), "k", buf, sizeof buf, 0, NLIBC_ERR_OPEN},
    };
    // A null buffer is refused only with a nonzero size; with size 0 it is the size query that
    // kSizeOnly uses. A negative flags value is refused, though other flag bits are ignored. A
    // missing file is an open failure, not a missing key.
    for (const auto &c : cases) {
        ClearErrorRecord();
        EXPECT_EQ(-1, NLIBCFileGetKeyValue(c.file, c.key, c.buf, c.cbBuf, c.flags));
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
        EXPECT_STREQ("same", buf);
    }
}

// A file that is there but cannot be read is no file without the key: a caller would take its
// default for a key that may well stand in it. A FIFO with no writer must not hold the reader (nor
// the writer) in its open; the check runs in a child that an alarm ends should it ever block.
TEST_F(KeyValueTest, UnreadableFilesAreFilesThatCannotBeOpened) {
    // Nothing in this test opens the FIFO for writing.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    const struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"a directory", dir_.string()},
        {"a FIFO without a writer", fifo.string()},
        // A regular file whose first read fails with EIO: nothing is mapped at address 0.
        {"a read error", "/proc/self/mem"},
    };
    // Each path must fail at the open for all three calls: a value read, a size-only read in
    // last-match mode, and a check.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda runs in a child, and its result must be the empty string it returns once
        // every check has passed.
        EXPECT_EQ("", proc_test::InChild([&c]() -> std::string {
            // SIGALRM's default action ends the child after ten seconds, so an open that blocks
            // ends the child instead of hanging the run.
            alarm(10);
            char buf[8] = "same";
            ClearErrorRecord();
            CHILD_CHECK(NLIBCFileGetKeyValue(c.path.c_str(), "k", buf, sizeof buf, 0) == -1);
            CHILD_CHECK(NLIBCErrorCodeGet() == NLIBC_ERR_OPEN);
            CHILD_CHECK(std::strcmp(buf, "same") == 0);
            ClearErrorRecord();
            // The size query must also report the failure as -1, not as the 0 of a missing key.
            CHILD_CHECK(NLIBCFileGetKeyValue(c.path.c_str(), "k", nullptr, 0, 1) == -1);
            CHILD_CHECK(NLIBCErrorCodeGet() == NLIBC_ERR_OPEN);
            ClearErrorRecord();
            // The check gives 0 here, not the 7 it gives for a key absent from a readable file
            // (see CheckKeyValue).
            CHILD_CHECK(NLIBCFileCheckKeyValue(c.path.c_str(), "k", "v", 7) == 0);
            CHILD_CHECK(NLIBCErrorCodeGet() == NLIBC_ERR_OPEN);
            return "";
        }));
    }
}

// NLIBCStringTrimSpace drops blanks, tabs, newlines and carriage returns at both ends. It then
// drops one pair of double quotes when the text is at least two bytes long and starts and ends
// with a quote, and returns the new length. Text inside the quotes keeps its blanks, a lone quote
// stays, and four quotes lose only the outer two.
TEST(KeyValueText, TrimSpace) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"  \"a b\"  ", "a b"},
        {"\"\"", ""},
        {"\"", "\""},
        {"\t\n", ""},
        {"", ""},
        {"\r\nv\r\n", "v"},
        {"\v x \f", "\v x \f"},  // only blank, tab, newline and carriage return count
        {" \" x \" ", " x "},
        {"\"a", "\"a"},
        {"\"\"\"\"", "\"\""},  // one pair only
    };
    // Every input runs twice: in place with a null output, and into a separate buffer, which must
    // leave the source as it was.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const int len = static_cast<int>(std::strlen(c.out));
        // Every input fits in 32 bytes with its NUL.
        char inPlace[32];
        std::strcpy(inPlace, c.in);
        EXPECT_EQ(len, NLIBCStringTrimSpace(inPlace, nullptr));
        EXPECT_STREQ(c.out, inPlace);

        char source[32], out[32];
        std::strcpy(source, c.in);
        EXPECT_EQ(len, NLIBCStringTrimSpace(source, out));
        EXPECT_STREQ(c.out, out);
        EXPECT_STREQ(c.in, source);
    }
}

// An output that starts inside the text, anywhere from its second byte up to its NUL, is refused
// with BAD_PARAM and the text is left unchanged.
TEST(KeyValueText, TrimSpaceRefusesAnOutputInsideTheText) {
    char text[16] = "  ab  ";
    const size_t len = std::strlen(text);
    for (char *out : {text + 1, text + len}) {
        ClearErrorRecord();
        EXPECT_EQ(-1, NLIBCStringTrimSpace(text, out));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        EXPECT_STREQ("  ab  ", text);
    }
    // A null text is refused too.
    ClearErrorRecord();
    EXPECT_EQ(-1, NLIBCStringTrimSpace(nullptr, nullptr));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());

    // Just past the text's NUL is outside it, and the start of the text is the in-place case.
    EXPECT_EQ(2, NLIBCStringTrimSpace(text, text + len + 1));
    // text holds 16 bytes and len is 6, so from text + 7 there are nine bytes for ab and its NUL.
    EXPECT_STREQ("ab", text + len + 1);
    EXPECT_EQ(2, NLIBCStringTrimSpace(text, text));
    EXPECT_STREQ("ab", text);
}

// NLIBCStrSepNonEmpty returns the next field between any of the delimiter bytes, passing over
// empty fields, and moves pos past it; after the last field pos is null. For ==a= the two leading
// delimiters and the trailing one yield no fields, so only a comes back.
TEST(KeyValueText, StrSepNonEmpty) {
    const struct {
        const char *in;
        const char *delim;
        std::vector<std::string> fields;
    } cases[] = {
        {"a==b", "=", {"a", "b"}},
        {"==a=", "=", {"a"}},
        {"", "=", {}},
        {"===", "=", {}},
        {"abc", "=", {"abc"}},
        {"k= v\n", "=\n", {"k", " v"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        char *pos = text.data();
        std::vector<std::string> fields;
        while (const char *field = NLIBCStrSepNonEmpty(&pos, c.delim)) fields.push_back(field);
        EXPECT_EQ(c.fields, fields);
        // Once the text is used up, pos is null and further calls keep returning null.
        EXPECT_EQ(nullptr, pos);
        EXPECT_EQ(nullptr, NLIBCStrSepNonEmpty(&pos, c.delim));
    }

    char text[] = "a=b";
    char *pos = text;
    char *none = nullptr;
    // A null pos, a null *pos and a null delimiter each give null and record no error; with the
    // null delimiter, pos stays where it was.
    ClearErrorRecord();
    EXPECT_EQ(nullptr, NLIBCStrSepNonEmpty(nullptr, "="));
    EXPECT_EQ(nullptr, NLIBCStrSepNonEmpty(&none, "="));
    EXPECT_EQ(nullptr, NLIBCStrSepNonEmpty(&pos, nullptr));
    EXPECT_EQ(text, pos);
    EXPECT_EQ(0, NLIBCErrorCodeGet());
}

// NLIBCFileLineKeyMatch returns 1 when the line's key text, with blanks and quotes trimmed, equals
// the key byte for byte, and it then writes a NUL over the line's first '='. A line without '=' is
// matched on its whole text and stays as it is. A first byte of # or ; makes a comment that never
// matches, but a blank before # does not.
TEST(KeyValueText, LineKeyMatch) {
    const struct {
        const char *line;
        const char *key;
        int result;
        const char *cut;  // the line afterwards, when it matched
    } cases[] = {
        {"  k = 1\n", "k", 1, "  k "},
        {"\"k\"=1", "k", 1, "\"k\""},
        {"=k=v\n", "k", 1, ""},
        {"k\n", "k", 1, "k\n"},
        {" #k=1", "#k", 1, " #k"},
        {"#k=1\n", "k", 0, nullptr},
        {";k=1\n", "k", 0, nullptr},
        {"#k=1\n", "#k", 0, nullptr},
        {"K=1\n", "k", 0, nullptr},
        {"kk=1\n", "k", 0, nullptr},
        {"===", "k", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        ClearErrorRecord();
        EXPECT_EQ(c.result, NLIBCFileLineKeyMatch(line.data(), c.key));
        if (c.cut != nullptr) {
            EXPECT_STREQ(c.cut, line.c_str());
        }
        // A line that does not match is no error: the record stays at 0 for every row.
        EXPECT_EQ(0, NLIBCErrorCodeGet());
    }

    // A null line or a null key gives 0, like a miss, but records BAD_PARAM.
    char line[] = "k=1";
    for (auto [szLine, szKey] : {std::pair<char *, const char *>{nullptr, "k"}, {line, nullptr}}) {
        ClearErrorRecord();
        EXPECT_EQ(0, NLIBCFileLineKeyMatch(szLine, szKey));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    }
}

// NLIBCFileSetKeyValue returns 1 on success. Without a format it writes key=value and a newline;
// with one, the format receives the key and the value. The first matching line is rebuilt from its
// own key text up to its '=', and later matching lines are dropped. Other lines are kept byte for
// byte. With no match, the line is appended, after a newline if the file lacked one.
TEST_F(KeyValueTest, WriterCases) {
    const struct {
        const char *name;
        const char *initial;  // nullptr: no file
        std::string content;
        const char *key;
        const char *value;
        const char *format;
        std::string expected;
    } cases[] = {
        {"missing file created", nullptr, "", "k", "9", nullptr, "k=9\n"},
        {"missing file, message format", nullptr, "", "extramsg", "Disk full", "%s=\"%s\"\n",
         "extramsg=\"Disk full\"\n"},
        {"empty file", "", "", "k", "9", nullptr, "k=9\n"},
        {"appended after a newline", "", "a=1\n", "k", "9", nullptr, "a=1\nk=9\n"},
        {"newline added before the appended line", "", "a=1", "k", "9", nullptr, "a=1\nk=9\n"},
        {"first of two rewritten, key text kept", "", "  k = 1\nx=2\nk=3\n", "k", "9", nullptr, "  k =9\nx=2\n"},
        {"quoted key text kept", "", "\"k\" = 1\n", "k", "9", nullptr, "\"k\" =9\n"},
        {"other lines kept as they are", "", "#k=1\n;k=2\n k2=3\r\nk=4\n", "k", "9", nullptr,
         "#k=1\n;k=2\n k2=3\r\nk=9\n"},
        {"message format rewrite", "", "extramsg=\"old\"\n", "extramsg", "new", "%s=\"%s\"\n", "extramsg=\"new\"\n"},
        {"matching last line without newline", "", "a=1\nk=1", "k", "9", nullptr, "a=1\nk=9\n"},
        {"long lines kept", "", "x=" + kLong + "\nk=1\n", "k", "9", nullptr, "x=" + kLong + "\nk=9\n"},
        // Lines without a key text of their own take the requested key.
        {"line starting with =", "", "a=1\n==k=1\n", "k", "9", nullptr, "a=1\nk=9\n"},
        {"line without =", "", "k\na=1\n", "k", "9", nullptr, "k=9\na=1\n"},
        {"line without = at the end", "", "a=1\n  k", "k", "9", nullptr, "a=1\nk=9\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "update.message";
        // Rows with a null initial start without a file, and their content is not written.
        if (c.initial != nullptr) WriteAll(file, c.content);
        ClearErrorRecord();
        ASSERT_EQ(1, NLIBCFileSetKeyValue(file.c_str(), c.key, c.value, c.format));
        EXPECT_EQ(0, NLIBCErrorCodeGet());
        EXPECT_EQ(c.expected, ReadAll(file));
        // The directory holds only the target afterwards, so no temporary file is left behind.
        EXPECT_EQ(std::set<std::string>{"update.message"}, List(dir_));
        // Reading back shows the value a reader now gets; the reader trims the message format's
        // quotes, so Disk full reads back without them.
        char value[64] = {};
        EXPECT_EQ(static_cast<int>(std::strlen(c.value)) + 1,
                  NLIBCFileGetKeyValue(file.c_str(), c.key, value, sizeof value, 1));
        EXPECT_STREQ(c.value, value);
        // Each row starts without the file, which the rows with a null initial rely on.
        fs::remove(file);
    }
}

// The file is replaced by a new one, yet its owner, its group and all twelve mode bits must carry
// over; 07654 sets setuid, setgid and sticky as well.
TEST_F(KeyValueTest, WriterKeepsOwnerGroupAndAllModeBits) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    const fs::path file = dir_ / "vexainfo.conf";
    WriteAll(file, "a=1\nk=1\n");
    // Ids other than root's, so that keeping them is visible.
    ASSERT_EQ(0, chown(file.c_str(), 1234, 5678));
    ASSERT_EQ(0, chmod(file.c_str(), 07654));
    struct stat before {};
    ASSERT_EQ(0, stat(file.c_str(), &before));

    ASSERT_EQ(1, NLIBCFileSetKeyValue(file.c_str(), "k", "2", nullptr));
    struct stat after {};
    ASSERT_EQ(0, stat(file.c_str(), &after));
    EXPECT_EQ(1234u, after.st_uid);
    EXPECT_EQ(5678u, after.st_gid);
    EXPECT_EQ(07654u, after.st_mode & 07777);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over, not a rewrite in place
    EXPECT_EQ("a=1\nk=2\n", ReadAll(file));
}

// Null arguments give BAD_PARAM. A directory at the path, or a path whose parent directory is
// missing, gives OPEN. Every case returns -1 and leaves the scratch directory as it was: no file,
// no temporary file, and nothing inside sub.
TEST_F(KeyValueTest, WriterRefusals) {
    const fs::path file = dir_ / "update.message";
    const fs::path sub = dir_ / "sub";
    const fs::path noDir = dir_ / "missing" / "f";
    ASSERT_TRUE(fs::create_directory(sub));
    const struct {
        const char *file;
        const char *key;
        const char *value;
        int code;
    } cases[] = {
        {nullptr, "k", "v", NLIBC_ERR_BAD_PARAM},
        {file.c_str(), nullptr, "v", NLIBC_ERR_BAD_PARAM},
        {file.c_str(), "k", nullptr, NLIBC_ERR_BAD_PARAM},
        {sub.c_str(), "k", "v", NLIBC_ERR_OPEN},
        {noDir.c_str(), "k", "v", NLIBC_ERR_OPEN},
    };
    for (const auto &c : cases) {
        ClearErrorRecord();
        EXPECT_EQ(-1, NLIBCFileSetKeyValue(c.file, c.key, c.value, nullptr));
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
        EXPECT_EQ(std::set<std::string>{"sub"}, List(dir_));
        EXPECT_TRUE(fs::is_empty(sub));
    }
}

// A FIFO or a device in the file's place is no file to rewrite, and the writer must not wait in its
// open for a writer that never comes.
TEST_F(KeyValueTest, WriterRefusesWhatIsNotARegularFile) {
    // The FIFO takes the file's own name, so the writer meets it where it expects a regular file.
    const fs::path fifo = dir_ / "update.message";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    // /dev/null is a character device and opens at once, so its refusal cannot come from a
    // blocking open.
    for (const char *path : {fifo.c_str(), "/dev/null"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ("", proc_test::InChild([path]() -> std::string {
            alarm(10);
            ClearErrorRecord();
            CHILD_CHECK(NLIBCFileSetKeyValue(path, "extramsg", "new", "%s=\"%s\"\n") == -1);
            CHILD_CHECK(NLIBCErrorCodeGet() == NLIBC_ERR_OPEN);
            return "";
        }));
    }
    // The FIFO is still in place, not replaced by a renamed file, and nothing else was created.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(std::set<std::string>{"update.message"}, List(dir_));
}

// A missing file is made with the mode a file created in place would have had: 0666 less the
// umask, not the 0600 of a temporary file.
TEST_F(KeyValueTest, WriterCreatesAMissingFileWithTheDefaultMode) {
    const fs::path file = dir_ / "update.message";
    // The expected mode is 0666 without the masked bits: 022 gives 0644, 077 gives 0600 and 0
    // gives 0666.
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        // The old umask is put back before any assertion, so a failing case cannot leave the
        // process's umask changed for later tests.
        const mode_t old = umask(mask);
        const int result = NLIBCFileSetKeyValue(file.c_str(), "k", "9", nullptr);
        umask(old);
        ASSERT_EQ(1, result);
        struct stat st {};
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(0666 & ~mask, st.st_mode & 07777);
        // The new file belongs to the caller.
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ("k=9\n", ReadAll(file));
        EXPECT_EQ(std::set<std::string>{"update.message"}, List(dir_));
        fs::remove(file);
    }
}

// A file that exists but cannot be read must not be taken for a missing one and recreated: its
// content would be lost. Here it is writable but not readable for the caller.
TEST_F(KeyValueTest, WriterRefusesAFileItCannotRead) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    const fs::path file = dir_ / "customized_reason";
    WriteAll(file, "reason=keep me\n");
    // Write-only for everyone, so the nobody user can write the file but cannot read it.
    ASSERT_EQ(0, chmod(file.c_str(), 0222));
    // Others need search permission on the directory to reach the file at all.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));

    EXPECT_EQ("", proc_test::InChild([&file]() -> std::string {
        const passwd *nobody = proc_test::Nobody();
        CHILD_CHECK(nobody != nullptr);
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        // Supplementary groups and group ids are dropped before the user id, because a process
        // whose ids are all nobody's can no longer change them.
        CHILD_CHECK(setgroups(0, nullptr) == 0);
        CHILD_CHECK(setresgid(gid, gid, gid) == 0);
        CHILD_CHECK(setresuid(uid, uid, uid) == 0);
        CHILD_CHECK(NLIBCFileSetKeyValue(file.c_str(), "reason", "new", nullptr) == -1);
        CHILD_CHECK(NLIBCErrorCodeGet() == NLIBC_ERR_OPEN);
        return "";
    }));
    // The content survives and no temporary file is left.
    EXPECT_EQ("reason=keep me\n", ReadAll(file));
    EXPECT_EQ(std::set<std::string>{"customized_reason"}, List(dir_));
}

// NLIBCFileCheckKeyValue compares the key's value with the given one, ignoring case, after the
// reader's trimming. It gives 1 on a match and 0 on a difference or a missing file. It gives its
// last argument, 7 here, when a readable file has no value for the key. Only the first matching
// line counts.
TEST_F(KeyValueTest, CheckKeyValue) {
    const std::string k511(511, 'y'), k512(512, 'y');
    const struct {
        const char *content;  // nullptr: no file
        const char *value;
        int result;
    } cases[] = {
        {"k=YES\n", "yes", 1},
        {"k=\"Yes\"\n", "yes", 1},
        {"k=no\n", "yes", 0},
        {"k=yes\nk=no\n", "yes", 1},  // the first line counts
        {"a=1\n", "yes", 7},
        {"k=\n", "yes", 7},
        {nullptr, "yes", 0},
    };
    const fs::path file = dir_ / "vexainfo.conf";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        // Each row starts from no file; rows without content then run with none at all.
        fs::remove(file);
        if (c.content != nullptr) WriteAll(file, c.content);
        EXPECT_EQ(c.result, NLIBCFileCheckKeyValue(file.c_str(), "k", c.value, 7));
    }

    // The value is read into 512 bytes: 511 characters fit, 512 make an unreadable key.
    WriteAll(file, "k=" + k511 + "\n");
    EXPECT_EQ(1, NLIBCFileCheckKeyValue(file.c_str(), "k", k511.c_str(), 7));
    WriteAll(file, "k=" + k512 + "\n");
    // The longer value is not compared at all: the check gives 0, and the error record holds
    // BUFFER_SMALL.
    EXPECT_EQ(0, NLIBCFileCheckKeyValue(file.c_str(), "k", k512.c_str(), 7));
    EXPECT_EQ(NLIBC_ERR_BUFFER_SMALL, NLIBCErrorCodeGet());

    // A null file, key or value gives 0 with BAD_PARAM, not the default 7.
    for (auto [szFile, szKey, szValue] : {std::tuple<const char *, const char *, const char *>{nullptr, "k", "v"},
                                          {file.c_str(), nullptr, "v"},
                                          {file.c_str(), "k", nullptr}}) {
        ClearErrorRecord();
        EXPECT_EQ(0, NLIBCFileCheckKeyValue(szFile, szKey, szValue, 7));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    }
}
