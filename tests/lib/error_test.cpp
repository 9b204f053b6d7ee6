// The error record and the log appender.
#include <gtest/gtest.h>

#include "test_files.h"

#include <filesystem>
#include <string>

#include <vexa/error.h>

namespace fs = std::filesystem;

namespace {

using vexa_test::ReadAll;
using vexa_test::WriteAll;

using LogSetTest = vexa_test::ScratchDirTest;

}  // namespace

TEST(ErrorRecord, EmptyBeforeAnyFailure) {
    EXPECT_EQ(0, NLIBCErrorCodeGet());
    EXPECT_EQ(nullptr, NLIBCErrorFileGet());
    EXPECT_EQ(0, NLIBCErrorLineGet());
}

// Every code is a multiple of 0x100, the zero low byte that lets 0x7777 serve as a mark no code
// matches.
TEST(ErrorRecord, CodesHaveTheirFixedValues) {
    const struct { int code; int value; } table[] = {
        {NLIBC_ERR_BUFFER_SMALL, 0x0100}, {NLIBC_ERR_NO_MEMORY, 0x0200},  {NLIBC_ERR_NO_FILE, 0x0700},
        {NLIBC_ERR_FILE_EXISTS, 0x0800},  {NLIBC_ERR_OPEN, 0x0900},       {NLIBC_ERR_READ, 0x0A00},
        {NLIBC_ERR_WRITE, 0x0B00},        {NLIBC_ERR_BAD_PARAM, 0x0D00},  {NLIBC_ERR_KEY_NOT_FOUND, 0x2000},
        {NLIBC_ERR_SEEK, 0x2600},         {NLIBC_ERR_STAT, 0x2700},       {NLIBC_ERR_RENAME, 0x2800},
        {NLIBC_ERR_FAILED, 0x2A00},       {NLIBC_ERR_EMPTY_PATH, 0x3100}, {NLIBC_ERR_OUT_OF_RANGE, 0x3200},
        {NLIBC_ERR_CHECKSUM, 0x3800},     {NLIBC_ERR_MKDIR, 0x3C00},      {NLIBC_ERR_BAD_FORMAT, 0x4000},
        {NLIBC_ERR_UNICODE, 0x8000},      {NLIBC_ERR_SYSCALL, 0x8100},    {NLIBC_ERR_FORK, 0x9700},
        {NLIBC_ERR_NOT_DIR, 0xA100},      {NLIBC_ERR_OVERFLOW, 0xBF00},   {NLIBC_ERR_WAIT, 0xE300},
    };
    for (const auto &row : table) EXPECT_EQ(row.value, row.code);
}

TEST_F(LogSetTest, KeepsTheLastFailureThroughLaterSuccesses) {
    static const char kFile[] = "caller.cpp";
    NLIBCErrorSet(NLIBC_ERR_WAIT, kFile, 42);
    EXPECT_EQ(0xE300, NLIBCErrorCodeGet());
    EXPECT_EQ(kFile, NLIBCErrorFileGet());  // the pointer itself, not a copy
    EXPECT_EQ(42, NLIBCErrorLineGet());

    // A null path fails as a bad parameter and replaces the earlier record with the appender's own
    // file.
    ASSERT_EQ(-1, NLIBCErrorLogSet(nullptr, "x"));
    // The line is kept to show that the successful append below does not touch it.
    int line = NLIBCErrorLineGet();
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    EXPECT_STREQ("error_log_set.cpp", NLIBCErrorFileGet());

    const fs::path log = dir_ / "history.log";
    ASSERT_EQ(0, NLIBCErrorLogSet(log.c_str(), "fine"));
    EXPECT_EQ("fine\n", ReadAll(log));
    // Success writes the text plus a newline and leaves the record as the last failure left it.
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    EXPECT_EQ(line, NLIBCErrorLineGet());
}

TEST_F(LogSetTest, AppendsEachTextWithExactlyOneNewline) {
    fs::path log = dir_ / "history.log";
    WriteAll(log, "earlier\n");
    // Format signs are written as they are, an empty text still makes a line, and a text already
    // ending in a newline gains a second one, the blank line in the expected file.
    const char *texts[] = {"100%d done %s", "", "ends in newline\n", "last"};
    for (const char *text : texts) ASSERT_EQ(0, NLIBCErrorLogSet(log.c_str(), text)) << text;
    EXPECT_EQ("earlier\n100%d done %s\n\nends in newline\n\nlast\n", ReadAll(log));
}

TEST_F(LogSetTest, MissingDirectoryFailsAndCreatesNothing) {
    fs::path log = dir_ / "missing" / "history.log";
    // The open fails as NLIBC_ERR_OPEN, and no parent directory is made on the way.
    EXPECT_EQ(-1, NLIBCErrorLogSet(log.c_str(), "x"));
    EXPECT_EQ(NLIBC_ERR_OPEN, NLIBCErrorCodeGet());
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LogSetTest, NullArgumentsAreRefused) {
    fs::path log = dir_ / "history.log";
    // A null text is refused before the file is opened, so the log is never created.
    EXPECT_EQ(-1, NLIBCErrorLogSet(log.c_str(), nullptr));
    EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    EXPECT_FALSE(fs::exists(log));
}

// The line is buffered until the flush, so a full device shows there: it must not count as written.
TEST_F(LogSetTest, FullDeviceIsAFailedWrite) {
    ASSERT_TRUE(fs::exists("/dev/full"));
    // Writes to /dev/full fail with ENOSPC, so the call returns -1 and records NLIBC_ERR_WRITE.
    EXPECT_EQ(-1, NLIBCErrorLogSet("/dev/full", "lost"));
    EXPECT_EQ(NLIBC_ERR_WRITE, NLIBCErrorCodeGet());
}
