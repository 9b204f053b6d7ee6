// Creating a directory with its missing parents: what is made, what stands in the way, the failure
// pointer, modes under a umask, owners, and the bad-argument lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <vexa/error.h>
#include <vexa/fs.h>

#include "error_sentinel.h"
#include "logged_texts.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using vexa_test::TakeLogged;
using vexa_test::WriteAll;

// Passing -1 as uid or gid asks for no change of that owner, so a new directory keeps the owner
// the kernel gave it; OwnerAndGroupOfNewDirectories checks what that gives.
constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
constexpr gid_t kKeepGid = static_cast<gid_t>(-1);
// As a mode, -1 hands the choice to the umask: 0777 under umask 022 gives 0755, under 077 gives
// 0700, and under 027 gives 0750.
constexpr mode_t kUmaskMode = static_cast<mode_t>(-1);

// lstat reports a link itself, never its target; the 07777 mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type. EXPECT is used because ASSERT cannot return a
// value, so a failed lstat yields 0 from the zeroed struct.
mode_t ModeOf(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

struct stat StatOf(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

class MkdirPTest : public vexa_test::ScratchDirTest {
protected:
    // Pinning the umask at 022 makes kUmaskMode produce 0755 in every test that does not set its
    // own. TakeLogged drains whatever the base setup logged, so later checks see only the call's
    // lines.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScratchDirTest::SetUp());
        oldUmask_ = umask(022);
        TakeLogged();
    }
    void TearDown() override {
        umask(oldUmask_);
        ScratchDirTest::TearDown();
    }
    // Holds the umask from before SetUp, which TearDown puts back.
    mode_t oldUmask_ = 0;
};

}  // namespace

// "/" has no component to make, so nothing is created and the failure pointer lands one past the
// slash, on the terminator.
TEST_F(MkdirPTest, RootCreatesNothingAndPointsPastTheSlash) {
    const char *szPath = "/";
    const char *pFailed = nullptr;
    EXPECT_EQ(0, VEXAFSMkdirP(szPath, &pFailed, 0, kKeepUid, kKeepGid, kUmaskMode));
    EXPECT_EQ(szPath + 1, pFailed);
    EXPECT_EQ("", TakeLogged());
}

TEST_F(MkdirPTest, RelativePathWithTrailingSlashCreatesEachComponent) {
    const fs::path cwd = fs::current_path();
    // A relative path resolves from the working directory. It is set back right after the call and
    // before any check, so a failing expectation leaves it as it was.
    fs::current_path(dir_);
    // A literal in read-only memory: the walk must never write into the caller's text.
    const char *szPath = "a/b/";
    const char *pFailed = nullptr;
    const int result = VEXAFSMkdirP(szPath, &pFailed, 0, kKeepUid, kKeepGid, kUmaskMode);
    fs::current_path(cwd);
    EXPECT_EQ(0, result);
    // "a/b/" has four characters. On success the pointer stops at offset 3, the final slash, and
    // not at the terminator as it would for a path that has no trailing slash.
    EXPECT_EQ(szPath + 3, pFailed) << "the trailing slash";
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
    // SetUp's umask 022 with kUmaskMode gives 0755 at both levels.
    EXPECT_EQ(0755, ModeOf(dir_ / "a"));
    EXPECT_EQ(0755, ModeOf(dir_ / "a" / "b"));
}

TEST_F(MkdirPTest, DoubledSlashesAndDotComponentsWalkLikeAnyOtherName) {
    // An empty component between doubled slashes, or a "." component, names a directory that
    // already exists, so the walk passes over it as over any existing directory.
    const std::string path = dir_.string() + "//a/./b//c";
    EXPECT_EQ(0, VEXAFSMkdirP(path.c_str(), nullptr, 0, kKeepUid, kKeepGid, kUmaskMode));
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
}

TEST_F(MkdirPTest, WhatStandsInTheWay) {
    enum Obstacle { kRegularFile, kLinkToDirectory, kLinkToFile, kDanglingLink };
    const struct {
        const char *name;
        Obstacle obstacle;
        const char *rest;  // appended to "<dir>/x"
        // Nonzero asks for a non-directory in the way to be replaced; a link to a directory is
        // kept either way.
        int bForce;
        int result;
        int err;
        int code;
        bool pointsAtX;    // the failure pointer ends the component x
    } cases[] = {
        {"file as last component", kRegularFile, "", 0, -1, EEXIST, NLIBC_ERR_FILE_EXISTS, true},
        {"file as inner component", kRegularFile, "/y", 0, -1, ENOTDIR, NLIBC_ERR_NOT_DIR, true},
        {"file replaced with force", kRegularFile, "/y", 1, 0, 0, 0, false},
        {"file as last component replaced with force", kRegularFile, "", 1, 0, 0, 0, false},
        {"link to a directory is a directory", kLinkToDirectory, "/y", 0, 0, 0, 0, false},
        {"link to a directory stays with force", kLinkToDirectory, "/y", 1, 0, 0, 0, false},
        {"link to a file without force", kLinkToFile, "/y", 0, -1, ENOTDIR, NLIBC_ERR_NOT_DIR, true},
        {"link to a file replaced with force", kLinkToFile, "/y", 1, 0, 0, 0, false},
        {"dangling link", kDanglingLink, "/y", 0, -1, ENOENT, NLIBC_ERR_MKDIR, true},
        {"dangling link with force", kDanglingLink, "/y", 1, -1, ENOENT, NLIBC_ERR_MKDIR, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory named after it, so obstacles from earlier cases never
        // meet later ones.
        const fs::path base = dir_ / c.name;
        fs::create_directory(base);
        const fs::path x = base / "x";
        switch (c.obstacle) {
        case kRegularFile:
            WriteAll(x, "data");
            break;
        case kLinkToDirectory:
            fs::create_directory(base / "target");
            // The link target is relative, so it resolves inside base.
            fs::create_symlink("target", x);
            break;
        case kLinkToFile:
            WriteAll(base / "target", "data");
            fs::create_symlink("target", x);
            break;
        case kDanglingLink:
            // The dangling link fails with ENOENT even with force: it is not replaced the way a
            // link to a file is.
            fs::create_symlink("missing", x);
            break;
        }
        const std::string path = x.string() + c.rest;
        const char *pFailed = nullptr;
        // The error record is marked and errno cleared, so a success can be shown to leave the
        // record alone and a failure's errno can only come from this call.
        vexa_test::MarkErrorRecord();
        errno = 0;
        EXPECT_EQ(c.result, VEXAFSMkdirP(path.c_str(), &pFailed, c.bForce, kKeepUid, kKeepGid, kUmaskMode));
        if (0 == c.result) {
            EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
            // On success the pointer is at the terminator, path.size() characters in.
            EXPECT_EQ(path.c_str() + path.size(), pFailed);
            EXPECT_TRUE(fs::is_directory(path));
        } else {
            EXPECT_EQ(c.err, errno);
            EXPECT_EQ(c.code, NLIBCErrorCodeGet());
            EXPECT_STREQ("fs_mkdir_p.cpp", NLIBCErrorFileGet());
            // On failure the pointer ends the component x: it is the slash before "y", or the
            // terminator when rest is empty.
            EXPECT_EQ(path.c_str() + x.string().size(), pFailed);
        }
        switch (c.obstacle) {
        case kLinkToDirectory:
            EXPECT_TRUE(fs::is_symlink(x)) << "the link stays";
            break;
        case kLinkToFile:
            // symlink_status does not follow links, so with force x itself must now be a directory
            // while the file it pointed at is still there.
            EXPECT_EQ(c.bForce != 0, fs::is_directory(fs::symlink_status(x))) << "the link, not its target, goes";
            EXPECT_TRUE(fs::is_regular_file(base / "target"));
            break;
        default:
            break;
        }
    }
    // Ten cases run, and none of them may log anything.
    EXPECT_EQ("", TakeLogged()) << "only the caller reports failures";
}

// The existing directory is 0700 and owned by 1234:1234. The call passes force, owner 0:0 and mode
// 0755; only the directory it creates may take those values.
TEST_F(MkdirPTest, AnExistingDirectoryKeepsItsModeAndOwner) {
    const fs::path existing = dir_ / "existing";
    ASSERT_EQ(0, mkdir(existing.c_str(), 0700));
    ASSERT_EQ(0, chown(existing.c_str(), 1234, 1234));
    const std::string path = (existing / "new").string();
    EXPECT_EQ(0, VEXAFSMkdirP(path.c_str(), nullptr, 1, 0, 0, 0755));
    const struct stat old = StatOf(existing);
    EXPECT_EQ(0700u, old.st_mode & 07777);
    EXPECT_EQ(1234u, old.st_uid);
    EXPECT_EQ(1234u, old.st_gid);
    const struct stat made = StatOf(existing / "new");
    EXPECT_EQ(0u, made.st_uid);
    EXPECT_EQ(0u, made.st_gid);
}

// Each case first creates base/new/n, which always succeeds, then base/a/b/c. When the case has an
// obstacle, that second call fails at the file b. The modes are checked on the two directories the
// first call made.
TEST_F(MkdirPTest, ModeIsExactWhateverTheUmaskAndTheUmaskIsRestored) {
    const struct {
        const char *name;
        mode_t umaskValue;
        mode_t mode;
        const char *obstacle;  // a regular file at "<path>/b", so that the call fails there
        mode_t made;
    } cases[] = {
        {"explicit mode under umask 077", 077, 0755, nullptr, 0755},
        {"explicit mode 0700 under umask 0", 0, 0700, nullptr, 0700},
        {"umask mode under umask 022", 022, kUmaskMode, nullptr, 0755},
        {"umask mode under umask 077", 077, kUmaskMode, nullptr, 0700},
        {"explicit mode, failing call", 077, 0755, "b", 0755},
        {"umask mode, failing call", 027, kUmaskMode, "b", 0750},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = dir_ / c.name;
        fs::create_directory(base);
        fs::create_directory(base / "a");
        if (nullptr != c.obstacle) WriteAll(base / "a" / c.obstacle, "");
        const fs::path target = base / "a" / "b" / "c";
        umask(c.umaskValue);
        // The first call returns 0, so the sum is the second call's result: -1 when the obstacle
        // blocks it.
        const int result = VEXAFSMkdirP((base / "new" / "n").c_str(), nullptr, 0, kKeepUid, kKeepGid, c.mode) +
                           VEXAFSMkdirP(target.c_str(), nullptr, 0, kKeepUid, kKeepGid, c.mode);
        // umask(022) returns the mask in force after both calls and resets it for the next case.
        // Equality shows the calls left the umask as they found it, even when one failed.
        const mode_t after = umask(022);
        EXPECT_EQ(c.umaskValue, after);
        EXPECT_EQ(nullptr != c.obstacle ? -1 : 0, result);
        EXPECT_EQ(c.made, ModeOf(base / "new"));
        EXPECT_EQ(c.made, ModeOf(base / "new" / "n"));
    }
}

TEST_F(MkdirPTest, OwnerAndGroupOfNewDirectories) {
    // A setgid directory hands its group to what is made inside it, unless the call sets one.
    const fs::path shared = dir_ / "shared";
    ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
    // Group 1234 with the setgid bit set from chmod 02775 is what a new subdirectory would
    // inherit. The table expects that group only when both ids are -1; when just one id is given,
    // the -1 one becomes the caller's effective id.
    ASSERT_EQ(0, chown(shared.c_str(), 0, 1234));
    ASSERT_EQ(0, chmod(shared.c_str(), 02775));
    const struct {
        const char *name;
        uid_t uid;
        gid_t gid;
        uid_t wantUid;
        gid_t wantGid;
    } cases[] = {
        {"uid 0, gid -1: the effective group", 0, kKeepGid, 0, getegid()},
        {"uid -1, gid 77: the effective user", kKeepUid, 77, geteuid(), 77},
        {"both given", 55, 66, 55, 66},
        {"both -1: no change, the directory's group", kKeepUid, kKeepGid, geteuid(), 1234},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The call makes two levels, c.name and inner, and both are checked below.
        const fs::path made = shared / c.name / "inner";
        ASSERT_EQ(0, VEXAFSMkdirP(made.c_str(), nullptr, 0, c.uid, c.gid, 0755));
        for (const fs::path &p : {made.parent_path(), made}) {
            const struct stat st = StatOf(p);
            EXPECT_EQ(c.wantUid, st.st_uid) << p;
            EXPECT_EQ(c.wantGid, st.st_gid) << p;
        }
    }
}

TEST_F(MkdirPTest, BadArgumentsLogTheirConditionAndLeaveErrno) {
    const struct {
        const char *path;
        const char *condition;
    } cases[] = {
        {nullptr, "((void *)0) != szPath"},
        {"", "0 != *szPath"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition);
        // Pointing pFailed at a known literal and setting errno to 1234 shows that a rejected
        // argument writes neither.
        const char *pFailed = "untouched";
        errno = 1234;
        EXPECT_EQ(-1, VEXAFSMkdirP(c.path, &pFailed, 1, 0, 0, 0755));
        EXPECT_EQ(1234, errno);
        EXPECT_STREQ("untouched", pFailed);
        EXPECT_EQ(NLIBC_ERR_BAD_PARAM, NLIBCErrorCodeGet());
        // A single level-3 line names the failed condition: a null path for the first case, an
        // empty one for the second.
        EXPECT_EQ("3 fs_mkdir_p.cpp:N Invaild Argument (" + std::string(c.condition) + ")=[0]\n\n",
                  vexa_test::TakeLoggedTexts());
    }
}
