// Unicode upper-casing and the case-insensitive order, and what happens when the collator cannot open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <unicode/ucol.h>
#include <vexa/error.h>
#include <vexa/list.h>
#include <vexa/unicode.h>

#include "alloc_failure.h"
#include "emulator.h"

namespace {

using vexa_test::FailAlloc;
using vexa_test::gReallocFault;

// U+0390, and its full upper-case form: three characters, U+0399 U+0308 U+0301.
const char kIotaDialytika[] = "\xCE\x90";
const char kIotaDialytikaUpper[] = "\xCE\x99\xCC\x88\xCC\x81";
const UChar kIotaDialytika16[] = {0x0390, 0};

// The library calls ucol_open through its own import; this definition in the executable takes its
// place, so a test can make the root collator fail to open and count the attempts.
bool gFailCollatorOpen = false;
int gCollatorOpens = 0;

UChar *HeapUnits(std::initializer_list<UChar> units) {
    auto *p = static_cast<UChar *>(std::malloc(units.size() * sizeof(UChar)));
    std::copy(units.begin(), units.end(), p);
    return p;
}

}  // namespace

// ICU's header renames ucol_open to its versioned symbol; dlsym needs that name as text.
#define VEXA_TEST_NAME(x) VEXA_TEST_NAME2(x)
#define VEXA_TEST_NAME2(x) #x

extern "C" UCollator *ucol_open(const char *loc, UErrorCode *status) {
    using Open = UCollator *(*)(const char *, UErrorCode *);
    static Open realOpen = reinterpret_cast<Open>(dlsym(RTLD_NEXT, VEXA_TEST_NAME(ucol_open)));
    ++gCollatorOpens;
    if (gFailCollatorOpen) {
        *status = U_FILE_ACCESS_ERROR;  // what ICU reports when its collation data cannot be loaded
        return nullptr;
    }
    return realOpen(loc, status);
}

namespace {

// Both children check the same thing: every comparison fails with NLIBC_ERR_OPEN, so a
// case-insensitive list puts each new item first. Returns the failures as text, empty when none.
std::string CheckComparisonsFail() {
    std::string failures;
    NLIBCErrorSet(0, nullptr, 0);
    if (-2 != NLIBCUnicodeUtf8StrCaseCmp("a", "b") || NLIBC_ERR_OPEN != NLIBCErrorCodeGet())
        failures += "a comparison did not fail with NLIBC_ERR_OPEN\n";
    STR_LIST *list = NLIBCListAlloc(0);
    list->mode = STR_LIST_SORTED_NOCASE;
    for (const char *item : {"b", "a", "c"}) {
        if (0 != NLIBCListInsert(&list, 5, item)) failures += std::string(item) + " was not inserted at 0\n";
    }
    if (list->nItem != 3 || 0 != std::strcmp("c", list->slot[0]) || 0 != std::strcmp("b", list->slot[2]))
        failures += "the list is not c, a, b\n";
    NLIBCListFree(list);
    return failures;
}

int Report(const std::string &failures) {
    std::fputs(failures.c_str(), stderr);
    return failures.empty() ? 0 : 1;
}

constexpr char kChildEnv[] = "VEXA_UNICODE_TEST_CHILD";
constexpr int kDataBuiltIn = 77;

// In a fresh process, where no collator has been opened yet.
int RunChild(const std::string &mode) {
    if ("no-icu-data" == mode) {
        if (nullptr != NLIBCUnicodeOpenCollator()) return kDataBuiltIn;
        return Report(CheckComparisonsFail());
    }
    if ("open-fails" == mode) {
        gFailCollatorOpen = true;
        std::string failures = CheckComparisonsFail();
        // One attempt for the comparison and one each for the second and third insert: each
        // comparison tries again. The first insert into an empty list compares nothing.
        if (3 != gCollatorOpens) failures += "attempts: " + std::to_string(gCollatorOpens) + ", not 3\n";
        gFailCollatorOpen = false;
        if (0 != NLIBCUnicodeUtf8StrCaseCmp("abc", "ABC")) failures += "no order once the collator opened\n";
        if (0 != NLIBCUnicodeUtf8StrCaseCmp("a", "A") || 4 != gCollatorOpens)
            failures += "the open collator was not kept\n";
        return Report(failures);
    }
    return 2;
}

// Started as a child, the executable runs the check and leaves before GoogleTest starts.
[[maybe_unused]] const int kChild = [] {
    if (const char *mode = std::getenv(kChildEnv)) _exit(RunChild(mode));
    return 0;
}();

struct ChildResult {
    int exitCode = -1;
    std::string output;
};

ChildResult RunSelfAsChild(const char *mode, const char *icuData) {
    ChildResult result;
    int out[2];
    if (0 != pipe2(out, O_CLOEXEC)) return result;
    pid_t pid = fork();
    if (0 == pid) {
        dup2(out[1], STDERR_FILENO);
        setenv(kChildEnv, mode, 1);
        if (nullptr != icuData) setenv("ICU_DATA", icuData, 1);
        execl("/proc/self/exe", "unicode_test", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) result.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::u16string Upper16(const UChar *src, int cchDst) {
    UChar *buf = static_cast<UChar *>(std::calloc(static_cast<size_t>(cchDst), sizeof(UChar)));
    int len = NLIBCUnicodeUtf16StrUpper(src, &buf, cchDst);
    std::u16string text = len < 0 ? u"<failed>" : std::u16string(buf, static_cast<size_t>(len));
    std::free(buf);
    return text;
}

}  // namespace

TEST(UnicodeUtf8StrUpper, UpperCasesFullyWithoutLanguageRules) {
    const struct { const char *src, *upper; int len; } cases[] = {
        {"stra\xC3\x9F" "e", "STRASSE", 7},
        {"istanbul", "ISTANBUL", 8},  // the plain capital I, not the Turkish one with a dot
        {kIotaDialytika, kIotaDialytikaUpper, 6},
        {"\xC3\xA9" "cole", "\xC3\x89" "COLE", 6},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        char dst[32] = "junk";
        EXPECT_EQ(c.len, NLIBCUnicodeUtf8StrUpper(c.src, dst, sizeof dst)) << c.upper;
        EXPECT_STREQ(c.upper, dst);
    }
}

TEST(UnicodeUtf8StrUpper, GivesTheLengthWhenTheTextDoesNotFit) {
    const char *src = "stra\xC3\x9F" "e";
    char dst[8] = "junk";
    EXPECT_EQ(7, NLIBCUnicodeUtf8StrUpper(src, dst, 7));  // no room for the NUL
    EXPECT_STREQ("", dst);
    EXPECT_EQ(7, NLIBCUnicodeUtf8StrUpper(src, dst, 8));
    EXPECT_STREQ("STRASSE", dst);
    EXPECT_EQ(7, NLIBCUnicodeUtf8StrUpper(src, nullptr, 0));
    EXPECT_EQ(6, NLIBCUnicodeUtf8StrUpper(kIotaDialytika, dst, 3));  // longer than its source
    EXPECT_STREQ("", dst);
}

TEST(UnicodeUtf8StrUpper, RefusesBadArgumentsAndIllFormedText) {
    char dst[8];
    const struct { const char *src; char *dst; int cbDst; int code; } cases[] = {
        {nullptr, dst, 8, NLIBC_ERR_BAD_PARAM},
        {"a", dst, -1, NLIBC_ERR_BAD_PARAM},
        {"a", nullptr, 8, NLIBC_ERR_BAD_PARAM},
        {"\xFF", dst, 8, NLIBC_ERR_UNICODE},
        {"a\xC3", dst, 8, NLIBC_ERR_UNICODE},  // a sequence cut short
    };
    for (const auto &c : cases) {
        NLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, NLIBCUnicodeUtf8StrUpper(c.src, c.dst, c.cbDst));
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
    }
}

TEST(UnicodeUtf16StrUpper, EnlargesTheBufferForTheResultAndItsNul) {
    const UChar ab[] = {u'a', u'b', 0};
    const struct { const UChar *src; int cchDst; std::u16string upper; size_t grownTo; } cases[] = {
        {ab, 1, u"AB", 3},
        {kIotaDialytika16, 3, u"\u0399\u0308\u0301", 4},  // the text fits, its NUL does not
        {kIotaDialytika16, 4, u"\u0399\u0308\u0301", 0},  // fits: nothing reallocated
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cchDst);
        vexa_test::gReallocFault.lastSize = 0;
        EXPECT_EQ(c.upper, Upper16(c.src, c.cchDst));
        EXPECT_EQ(c.grownTo * sizeof(UChar), vexa_test::gReallocFault.lastSize);
    }
}

TEST(UnicodeUtf16StrUpper, KeepsTheOldBufferWhenItCannotGrow) {
    const UChar ab[] = {u'a', u'b', 0};
    UChar *buf = HeapUnits({u'x'});
    UChar *before = buf;
    {
        FailAlloc fail(gReallocFault);
        EXPECT_EQ(-1, NLIBCUnicodeUtf16StrUpper(ab, &buf, 1));
    }
    EXPECT_EQ(NLIBC_ERR_NO_MEMORY, NLIBCErrorCodeGet());
    EXPECT_EQ(before, buf);
    std::free(buf);
}

TEST(UnicodeUtf16StrUpper, RefusesBadArguments) {
    const UChar a[] = {u'a', 0};
    UChar *buf = HeapUnits({0, 0});
    const struct { const UChar *src; UChar **ppDst; int cchDst; } cases[] = {
        {a, nullptr, 2}, {nullptr, &buf, 2}, {a, &buf, 0}, {a, &buf, -1}};
    for (const auto &c : cases) {
        NLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-1, NLIBCUnicodeUtf16StrUpper(c.src, c.ppDst, c.cchDst));
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
    }
    std::free(buf);
}

TEST(UnicodeUtf8StrCaseCmp, OrdersUpperCaseFormsByTheRootCollation) {
    const struct { const char *a, *b; int result; } cases[] = {
        {"abc", "ABC", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"stra\xC3\x9F" "e", "STRASSE", 0},
        {"\xC3\xA9", "f", -1},  // é before f, though its code point is higher
        {"", "", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.result, NLIBCUnicodeUtf8StrCaseCmp(c.a, c.b)) << c.a << " " << c.b;
}

TEST(UnicodeUtf8StrCaseCmp, FailsWithTheCodeOfTheFailingStep) {
    const struct { const char *a, *b; int code; } cases[] = {
        {nullptr, "abc", NLIBC_ERR_BAD_PARAM},
        {"abc", nullptr, NLIBC_ERR_BAD_PARAM},
        {"\xFF", "a", NLIBC_ERR_UNICODE},
        {"a", "\xFF", NLIBC_ERR_UNICODE},
    };
    for (const auto &c : cases) {
        NLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(-2, NLIBCUnicodeUtf8StrCaseCmp(c.a, c.b));
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
    }
}

TEST(UnicodeOpenCollator, OpensOnceAndKeepsIt) {
    UCollator *first = NLIBCUnicodeOpenCollator();
    ASSERT_NE(nullptr, first);
    int opens = gCollatorOpens;
    EXPECT_EQ(first, NLIBCUnicodeOpenCollator());
    EXPECT_EQ(opens, gCollatorOpens);
}

TEST(UnicodeOpenCollator, EveryComparisonTriesAgainWhileItCannotOpen) {
    VEXA_SKIP_UNDER_EMULATOR(VEXA_REEXEC_REASON);
    ChildResult child = RunSelfAsChild("open-fails", nullptr);
    EXPECT_EQ(0, child.exitCode) << child.output;
}

TEST(UnicodeOpenCollator, WithoutIcuDataEveryComparisonFails) {
    VEXA_SKIP_UNDER_EMULATOR(VEXA_REEXEC_REASON);
    char dir[] = "/tmp/unicode_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ChildResult child = RunSelfAsChild("no-icu-data", dir);
    std::filesystem::remove_all(dir);
    if (kDataBuiltIn == child.exitCode)
        GTEST_SKIP() << "this ICU has its collation data built into libicudata, so an empty ICU_DATA "
                        "directory cannot hide it; EveryComparisonTriesAgainWhileItCannotOpen covers the failure";
    EXPECT_EQ(0, child.exitCode) << child.output;
}
