// The checksum list in a unit: its lines against real files, devices, FIFOs and links, through the
// unit's checksum tool (whose knobs make it lie, fail or vanish), and the four-byte samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <vexa/checksum.h>
#include <vexa/error.h>

#include "emulator.h"
#include "error_sentinel.h"
#include "logged_lines.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using vexa_test::ReadAll;
using vexa_test::WriteAll;

constexpr const char *kToolLog = "/.testbed/cksum.log";
constexpr const char *kToolKnobs = "/.testbed/cksum.knobs";

// The first two fields of the unit's tool for path, "CRC SIZE", as a list line holds them.
std::string ToolFields(const std::string &path) {
    std::string fields;
    FILE *fp = popen(("/usr/bin/cksum -o 3 '" + path + "'").c_str(), "r");
    if (nullptr == fp) return fields;
    char crc[32] = {}, size[32] = {};
    if (2 == std::fscanf(fp, "%31s %31s", crc, size)) fields = std::string(crc) + " " + size;
    pclose(fp);
    return fields;
}

int ByteSum(const std::string &bytes, size_t offset) {
    int sum = 0;
    for (size_t i = offset; i < offset + 4 && i < bytes.size(); ++i) sum += static_cast<unsigned char>(bytes[i]);
    return sum;
}

class ChecksumListTest : public vexa_test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        dirText_ = dir_.string();
        Put("a", "hello world\n");                         // 12 bytes
        std::string big;
        for (int i = 0; i < 1000; ++i) big += static_cast<char>('A' + i % 26);
        Put("b", big);                                      // 1000 bytes
        Put("hundred", std::string(100, 'h'));
        Put("same", std::string(50, 'z'));                 // the same byte everywhere
        ASSERT_EQ(0, symlink("a", (dir_ / "l").c_str()));   // a link of length 1
        ASSERT_EQ(0, mkfifo((dir_ / "p").c_str(), 0600));
        ASSERT_EQ(0, mknod((dir_ / "c").c_str(), S_IFCHR | 0600, makedev(1, 3)));
        ASSERT_EQ(0, mknod((dir_ / "k").c_str(), S_IFBLK | 0600, makedev(7, 0)));
        vexa_test::MarkErrorRecord();
        vexa_test::gLogLines.clear();
    }
    void TearDown() override {
        EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
        EXPECT_EQ("", vexa_test::TakeLogged());
        ScratchDirTest::TearDown();
    }

    void Put(const std::string &name, const std::string &bytes) {
        WriteAll(dir_ / name, bytes);
        contents_[name] = bytes;
    }

    // The line of a regular file sampled at offset (inside the file, with room for four bytes).
    std::string Line(const std::string &name, size_t offset) {
        const std::string &bytes = contents_[name];
        const std::string fields = ToolFields((dir_ / name).string());
        return fields.substr(0, fields.find(' ')) + " " + std::to_string(bytes.size()) + " " + name + " " +
               std::to_string(offset + bytes.size()) + " " + std::to_string(ByteSum(bytes, offset)) + "\n";
    }
    std::string Crc(const std::string &name) {
        const std::string fields = ToolFields((dir_ / name).string());
        return fields.substr(0, fields.find(' '));
    }

    // The tool's call log then holds the verification's calls alone.
    int Verify(const std::string &list, int strict) {
        WriteAll(dir_ / SZ_CHECKSUM_LIST_NAME, list);
        WriteAll(kToolLog, "");
        return VEXAChecksumListVerify(dirText_.c_str(), strict);
    }

    std::string dirText_;
    std::map<std::string, std::string> contents_;
};

struct ListCase {
    const char *what;
    std::string list;
    int nonStrict;
    int strict;
};

TEST_F(ChecksumListTest, ListsAgainstTheirFiles) {
    const std::string a = Line("a", 3);              // 12 bytes: totals 12, 15, sum
    const std::string b = Line("b", 500);
    const int sumA = ByteSum(contents_["a"], 3), sumB = ByteSum(contents_["b"], 500);
    const std::string totals = std::to_string(12 + 1000) + " " + std::to_string(15 + 1500) + " " +
                               std::to_string(sumA + sumB);
    const std::string crcA = Crc("a");
    const std::string fixedRows = "0 0 k 117 2552\n0 0 c 130 1814\n0 0 p 51 1824\n0 1 l 6 5\n";
    // Two links sampled two thousand million bytes in: the totals pass 2^31 and wrap.
    const std::string far = "0 1 l 2000000001 2000000000\n";
    const int32_t wrappedPositions = static_cast<int32_t>(uint32_t{2000000001} * 2);
    const int32_t wrappedSums = static_cast<int32_t>(uint32_t{2000000000} * 2);

    const std::vector<ListCase> cases = {
        {"no lines", "", NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"only a trailer", "#Vexacksum 0 0 0\n", NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"entries without a trailer", a + b, 0, NLIBC_ERR_CHECKSUM},
        {"entries and their trailer", a + b + "# Vexacksum " + totals + "\n", 0, 0},
        {"a trailer right after the #", a + b + "#Vexacksum\t" + totals + "\n", 0, 0},
        {"an empty line before the trailer", a + "\n" + b + "#Vexacksum " + totals + "\n", NLIBC_ERR_CHECKSUM,
         NLIBC_ERR_CHECKSUM},
        {"a line of blanks", a + " \t \n", NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"a comment before the trailer", a + "# made by hand\n" + b + "#Vexacksum " + totals + "\n",
         NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"a wrong size total", a + b + "#Vexacksum 1013 1515 " + std::to_string(sumA + sumB) + "\n",
         NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"a wrong position total", a + b + "#Vexacksum 1012 1514 " + std::to_string(sumA + sumB) + "\n",
         NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"a wrong sum total", a + b + "#Vexacksum 1012 1515 " + std::to_string(sumA + sumB + 1) + "\n",
         NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"a trailer without its third total", a + b + "#Vexacksum 1012 1515\n", NLIBC_ERR_CHECKSUM,
         NLIBC_ERR_CHECKSUM},
        {"another tag", a + b + "#VexaCksum " + totals + "\n", NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"nothing after the trailer is read", a + b + "#Vexacksum " + totals + "\n\n# junk\n0 0 gone 1 1\n", 0, 0},
        {"totals past 2^31 wrap", far + far + "#Vexacksum 2 " + std::to_string(wrappedPositions) + " " +
                                      std::to_string(wrappedSums) + "\n",
         0, 0},
        {"totals past 2^31 written unwrapped", far + far + "#Vexacksum 2 4000000002 4000000000\n",
         NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"a missing file", a + "0 0 gone 117 2552\n" + b, NLIBC_ERR_STAT, NLIBC_ERR_STAT},
        {"field 4 below the size", crcA + " 12 a 11 0\n", NLIBC_ERR_OUT_OF_RANGE, NLIBC_ERR_OUT_OF_RANGE},
        {"a sample past the file's end", crcA + " 12 a 100 0\n", NLIBC_ERR_READ, NLIBC_ERR_READ},
        // "0000000000000015" is cut after 15 characters: field 4 reads 1 and "5" becomes field 5.
        {"a field of 16 characters", crcA + " 12 a 0000000000000015 " + std::to_string(sumA) + "\n",
         NLIBC_ERR_OUT_OF_RANGE, NLIBC_ERR_OUT_OF_RANGE},
        {"the 16th character begins the next field",
         crcA + " 12 a 000000000000015" + std::to_string(sumA) + " trailing words\n", 0, NLIBC_ERR_CHECKSUM},
        {"devices, a FIFO and a link by their fixed rows", fixedRows, 0, NLIBC_ERR_CHECKSUM},
        {"a FIFO with another sum", "0 0 p 51 1825\n", NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"a link of another length", "0 2 l 6 5\n", NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"field 2 written 0100 for the tool's 100", Crc("hundred") + " 0100 hundred 110 416\n", NLIBC_ERR_CHECKSUM,
         NLIBC_ERR_CHECKSUM},
        {"field 2 as the tool writes it", Crc("hundred") + " 100 hundred 110 416\n", 0, NLIBC_ERR_CHECKSUM},
        {"a negative field 4 samples anywhere", Crc("same") + " 50 same -1 488\n", 0, NLIBC_ERR_CHECKSUM},
        {"a last line without a newline", a + b.substr(0, b.size() - 1), 0, NLIBC_ERR_CHECKSUM},
        {"a wrong last line without a newline", a + crcA + " 12 a 15 1", NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
        {"a line that ends before field 5", crcA + " 12 a 15\n", NLIBC_ERR_CHECKSUM, NLIBC_ERR_CHECKSUM},
    };
    for (const ListCase &c : cases) {
        EXPECT_EQ(c.nonStrict, Verify(c.list, 0)) << c.what;
        EXPECT_EQ(c.strict, Verify(c.list, 1)) << c.what << " (strict)";
        EXPECT_EQ(c.nonStrict, VEXAChecksumDirVerify(dirText_.c_str())) << c.what << " (through the entry point)";
    }
}

TEST_F(ChecksumListTest, TheToolIsConsultedForEveryRegularFile) {
    const std::string b = Line("b", 10);
    ASSERT_EQ(0, Verify(b, 0));

    // A byte far from the sampled window: the size and the sample still match, the CRC does not.
    std::string changed = contents_["b"];
    changed[600] = '!';
    WriteAll(dir_ / "b", changed);
    EXPECT_EQ(NLIBC_ERR_CHECKSUM, Verify(b, 0));

    const std::string path = dirText_ + "/b";
    // Read before ToolFields runs the tool again and adds its own line.
    const std::string calls = ReadAll(kToolLog);
    EXPECT_EQ("/usr/bin/cksum -o 3 " + path + "\t0\t" + ToolFields(path) + " " + path + "\n", calls);
    // The scratch file keeps the tool's answer for the last entry.
    EXPECT_EQ(ToolFields(dirText_ + "/b") + " " + dirText_ + "/b\n", ReadAll(SZF_CHECKSUM_SCRATCH));
}

TEST_F(ChecksumListTest, TheFirstFailingEntryEndsTheScan) {
    const std::string a = Line("a", 0);
    WriteAll(dir_ / "a", "HELLO WORLD\n");
    EXPECT_EQ(NLIBC_ERR_CHECKSUM, Verify(a + Line("b", 0), 0));
    const std::string log = ReadAll(kToolLog);
    EXPECT_EQ(0u, log.find("/usr/bin/cksum -o 3 " + dirText_ + "/a\t0\t")) << log;
    EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;
}

TEST_F(ChecksumListTest, AToolThatFailsLiesOrSaysNothing) {
    const std::string list = Line("a", 2) + Line("b", 2);
    struct {
        const char *knob;
        int expected;
    } const cases[] = {
        {"fail 1 */b\n", NLIBC_ERR_SYSCALL},
        {"fail 255 */a\n", NLIBC_ERR_SYSCALL},
        {"silent */b\n", NLIBC_ERR_CHECKSUM},
        {"lie 1 */a\n", NLIBC_ERR_CHECKSUM},
    };
    for (const auto &c : cases) {
        WriteAll(kToolKnobs, c.knob);
        EXPECT_EQ(c.expected, Verify(list, 0)) << c.knob;
    }
    // A verification that fails once, then passes.
    EXPECT_EQ(0, Verify(list, 0));
    EXPECT_EQ("lie 0 */a\n", ReadAll(kToolKnobs));
}

TEST_F(ChecksumListTest, AMissingToolFailsTheEntry) {
    const std::string list = "0 0 p 51 1824\n" + Line("a", 2);
    // The unit without /usr/bin: the tool cannot be started.
    ASSERT_EQ(0, mount("testbed-empty", "/usr/bin", "tmpfs", MS_RDONLY, nullptr)) << std::strerror(errno);
    EXPECT_EQ(NLIBC_ERR_SYSCALL, Verify(list, 0));
    EXPECT_EQ(0, Verify("0 0 p 51 1824\n", 0)) << "a FIFO needs no tool";
}

TEST_F(ChecksumListTest, AnEntryPathLongerThanItsBufferIsNotCut) {
    // "DIR/" + name is 256 characters; cut to the buffer's 255 it would name the file beside it.
    const std::string name(256 - dirText_.size() - 1, 'x');
    const std::string cut = name.substr(0, name.size() - 1);
    Put(cut, "hello world\n");
    const std::string sample = " 12 " + std::to_string(ByteSum(contents_[cut], 0)) + "\n";
    ASSERT_EQ(0, Verify(Crc(cut) + " 12 " + cut + sample, 0));
    EXPECT_EQ(NLIBC_ERR_STAT, Verify(Crc(cut) + " 12 " + name + sample, 0));
}

TEST_F(ChecksumListTest, TheScratchFileFollowsNoPlantedLink) {
    WriteAll("/etc/victim", "precious\n");
    ASSERT_EQ(0, symlink("/etc/victim", SZF_CHECKSUM_SCRATCH));
    EXPECT_EQ(0, Verify(Line("a", 1), 0));
    EXPECT_EQ("precious\n", ReadAll("/etc/victim"));

    // A file that someone else made there is replaced by one of our own.
    fs::remove(SZF_CHECKSUM_SCRATCH);
    WriteAll(SZF_CHECKSUM_SCRATCH, "planted\n");
    ASSERT_EQ(0, chown(SZF_CHECKSUM_SCRATCH, 1000, 1000));
    ASSERT_EQ(0, chmod(SZF_CHECKSUM_SCRATCH, 0666));
    EXPECT_EQ(0, Verify(Line("a", 1), 0));
    struct stat st;
    ASSERT_EQ(0, lstat(SZF_CHECKSUM_SCRATCH, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);

    // The comparison reads no link either.
    fs::remove(SZF_CHECKSUM_SCRATCH);
    ASSERT_EQ(0, symlink("/etc/victim", SZF_CHECKSUM_SCRATCH));
    EXPECT_EQ(NLIBC_ERR_OPEN, VEXAChecksumTmpCompare("precious", ""));
}

TEST_F(ChecksumListTest, DirectoryPathsThatAreNoneOrEmpty) {
    EXPECT_EQ(NLIBC_ERR_EMPTY_PATH, VEXAChecksumDirVerify(nullptr));
    EXPECT_EQ(NLIBC_ERR_EMPTY_PATH, VEXAChecksumDirVerify(""));
    EXPECT_EQ(NLIBC_ERR_OPEN, VEXAChecksumDirVerify("/tmp/no such directory"));
    EXPECT_EQ(NLIBC_ERR_OPEN, VEXAChecksumListVerify("/tmp/no such directory", 1));
}

TEST_F(ChecksumListTest, TheScratchFileAgainstTheTwoFields) {
    struct {
        const char *scratch;
        const char *crc;
        const char *size;
        int expected;
    } const cases[] = {
        {"123 45 /x/name\n", "123", "45", 0},
        {" \t123\t 45\nsecond line\n", "123", "45", 0},
        {"123 45\n", "123", "045", NLIBC_ERR_CHECKSUM},
        {"123 45\n", "12", "45", NLIBC_ERR_CHECKSUM},
        {"123\n45\n", "123", "45", NLIBC_ERR_CHECKSUM},
        {"", "", "", NLIBC_ERR_CHECKSUM},
        {"1234567890123456 7\n", "123456789012345", "6", 0},  // a field is 15 characters at most
    };
    for (const auto &c : cases) {
        fs::remove(SZF_CHECKSUM_SCRATCH);
        WriteAll(SZF_CHECKSUM_SCRATCH, c.scratch);
        EXPECT_EQ(c.expected, VEXAChecksumTmpCompare(c.crc, c.size)) << c.scratch;
    }
    fs::remove(SZF_CHECKSUM_SCRATCH);
    EXPECT_EQ(NLIBC_ERR_OPEN, VEXAChecksumTmpCompare("123", "45"));
}

struct SampleCase {
    const char *what;
    const char *name;
    int32_t offsetIn;
    int expected;
    int32_t offset;
    int32_t sum;
    int32_t size;
};

TEST_F(ChecksumListTest, Samples) {
    Put("one", "A");
    Put("five", "ABCDE");
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>(i);
    Put("count", hundred);
    Put("empty", "");
    const std::vector<SampleCase> cases = {
        {"a one-byte file", "one", -1, 0, 0, 'A', 1},
        {"five bytes at 3", "five", 3 + 5, 0, 1, 'B' + 'C' + 'D' + 'E', 5},
        {"100 bytes at 98", "count", 98 + 100, 0, 94, 94 + 95 + 96 + 97, 100},
        {"100 bytes at 96 stays", "count", 96 + 100, 0, 96, 96 + 97 + 98 + 99, 100},
        {"100 bytes at 2", "count", 2 + 100, 0, 2, 2 + 3 + 4 + 5, 100},
        {"a block device", "k", 999, 0, 117, 2552, 0},
        {"a character device", "c", -1, 0, 130, 1814, 0},
        {"a FIFO, never opened", "p", 0, 0, 51, 1824, 0},
        {"an empty file", "empty", 5, 0, 0, 2767, 0},
        {"a link", "l", 3 + 1, 0, 3, 3, 1},
        {"a link's new sample", "l", -1, 0, 0, 0, 1},
        // Nothing is written on failure: the offset stays as given, sum and size as they were.
        {"field 4 below the size", "five", 4, NLIBC_ERR_OUT_OF_RANGE, 4, -7, -7},
        {"past the end", "five", 5 + 50, NLIBC_ERR_READ, 55, -7, -7},
        {"a missing file", "gone", 10, NLIBC_ERR_STAT, 10, -7, -7},
    };
    for (const SampleCase &c : cases) {
        int32_t offset = c.offsetIn, sum = -7, size = -7;
        EXPECT_EQ(c.expected, VEXAChecksumFileSample((dir_ / c.name).c_str(), &offset, &sum, &size)) << c.what;
        EXPECT_EQ(c.offset, offset) << c.what;
        EXPECT_EQ(c.sum, sum) << c.what;
        EXPECT_EQ(c.size, size) << c.what;
    }
}

// The first sample of a fresh process takes the unseeded generator's first value, 1804289383. Its
// remainder stays, unless offset + size would pass the list's 32-bit field 4: then it is taken
// down into the offsets that still fit, and the line made from it verifies. The large files are
// sparse but for four bytes where the sample must fall, so that no other position gives their sum.
TEST_F(ChecksumListTest, AFreshProcessTakesTheGeneratorsFirstValue) {
    // Under the emulator the test's program cannot be started again; a fork of this process is as
    // fresh, since each test runs in a process of its own and nothing here draws from the generator.
    GTEST_FLAG_SET(death_test_style, kUnderEmulator ? "fast" : "threadsafe");
    const struct {
        const char *what;
        int64_t length;
        int64_t offset;
    } cases[] = {
        // 1804289383 is 383 past a multiple of 1000.
        {"a thousand bytes", 1000, 383},
        // 1804289383 + 1804289384 would not fit: 1804289383 % (2^31 - 1804289384) = 88318063.
        {"one byte more than the first value", 1804289384, 88318063},
        {"2^31 - 1 bytes", INT32_MAX, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir_ / "sampled").string();
        int sum = 4 * 'q';
        if (1000 == c.length) {
            Put("sampled", std::string(1000, 'q'));
        } else {
            WriteAll(path, "");
            ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(c.length)));
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_LE(0, fd);
            const ssize_t written = pwrite(fd, "WXYZ", 4, static_cast<off_t>(c.offset));
            close(fd);
            ASSERT_EQ(4, written);
            sum = 'W' + 'X' + 'Y' + 'Z';
        }
        const std::string fields = ToolFields(path);
        const std::string dir = dirText_;
        const auto sampleAndExit = [&path, &fields, &dir] {
            int32_t offset = -1;
            int32_t sum = 0;
            int32_t size = 0;
            const int result = VEXAChecksumFileSample(path.c_str(), &offset, &sum, &size);
            const int64_t position = int64_t{offset} + size;
            WriteAll(dir + "/" + SZ_CHECKSUM_LIST_NAME,
                     fields + " sampled " + std::to_string(position) + " " + std::to_string(sum) + "\n");
            std::fprintf(stderr, "result %d offset %d sum %d size %d position %lld verify %d\n", result, offset, sum,
                         size, static_cast<long long>(position), VEXAChecksumDirVerify(dir.c_str()));
            std::exit(0);
        };
        const std::string expected = "result 0 offset " + std::to_string(c.offset) + " sum " + std::to_string(sum) +
                                     " size " + std::to_string(c.length) + " position " +
                                     std::to_string(c.offset + c.length) + " verify 0";
        EXPECT_EXIT(sampleAndExit(), ::testing::ExitedWithCode(0), expected);
        fs::remove(path);
    }
}

}  // namespace
