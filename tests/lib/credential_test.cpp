// Credential switching: effective-only and full switches, regaining root, the owner of an
// executable. Every switch runs in a forked child, so the test itself stays root.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <vector>

#include <vexa/credential.h>

#include "alloc_failure.h"
#include "child_run.h"
#include "syslog_capture.h"

namespace fs = std::filesystem;
using proc_test::InChild;

namespace {

// A password entry that owns its name: the C library's own is overwritten by the next lookup.
struct User {
    std::string name;
    passwd pw{};
    bool found = false;
    // Copies the entry and points pw_name at this object's own string; the other text fields are
    // nulled instead of left pointing into the library's buffer, which the next lookup rewrites.
    // found stays false when the name has no entry.
    explicit User(const char *szName) {
        if (const passwd *entry = getpwnam(szName)) {
            name = entry->pw_name;
            pw = *entry;
            pw.pw_name = name.data();
            pw.pw_passwd = nullptr;
            pw.pw_gecos = nullptr;
            pw.pw_dir = nullptr;
            pw.pw_shell = nullptr;
            found = true;
        }
    }
};

// Real, effective and saved ids of user and group, compared all at once through the defaulted ==.
struct Ids {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    bool operator==(const Ids &) const = default;
};

// Both calls fill all three ids of their kind, so one snapshot holds all six.
Ids CurrentIds() {
    Ids ids{};
    getresuid(&ids.ruid, &ids.euid, &ids.suid);
    getresgid(&ids.rgid, &ids.egid, &ids.sgid);
    return ids;
}

// Expected ids after an effective-only switch from root: only the effective ids change, and the
// real and saved 0 that remain are what lets root be regained.
Ids EffectiveOnly(const passwd &pw) { return {0, pw.pw_uid, 0, 0, pw.pw_gid, 0}; }
// After a full switch all three ids of each kind are the target's, so nothing is left to regain
// root with.
Ids ForGood(const passwd &pw) { return {pw.pw_uid, pw.pw_uid, pw.pw_uid, pw.pw_gid, pw.pw_gid, pw.pw_gid}; }

// The first getgroups call gives the size, the second fills the vector, and its count trims it.
std::vector<gid_t> Groups() {
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    return groups;
}

using proc_test::kUnknownUid;

// The lines logged since `from`, each of which must be an authorisation error.
std::vector<std::string> AuthLinesSince(size_t from) {
    // A line at another priority is kept with a prefix, so a comparison with plain texts fails and
    // shows which line was wrong.
    std::vector<std::string> lines;
    for (size_t i = from; i < vexa_test::gLogLines.size(); ++i) {
        const auto &line = vexa_test::gLogLines[i];
        lines.push_back(line.priority == (LOG_AUTH | LOG_ERR) ? line.text : "(wrong priority) " + line.text);
    }
    return lines;
}
using Lines = std::vector<std::string>;

// Needs root and the three users; nobody's group must not be 1, so that group-one's group differs
// from the owner's own, and uid 54321 must have no entry, so the unknown-owner case fails its
// lookup.
class Credentials : public vexa_test::ScratchDirTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
        ScratchDirTest::SetUp();
        ASSERT_TRUE(nobody_.found);
        ASSERT_TRUE(daemon_.found);
        ASSERT_TRUE(root_.found);
        ASSERT_NE(1u, nobody_.pw.pw_gid) << "the owner's own group must differ from group 1";
        ASSERT_EQ(nullptr, getpwuid(kUnknownUid));
    }
    // Members are built before SetUp runs, so the entries are looked up even when the test is then
    // skipped.
    User nobody_{"nobody"}, daemon_{"daemon"}, root_{"root"};
};

}  // namespace

// Already at these ids, the call returns 1 and leaves all six alone. CredentialsGidIsOne(0, 1) is
// 1 while (1, 0) is 0, so the order of the arguments matters.
TEST(CredentialsSetEffective, AlreadyEffectiveIdsChangeNothing) {
    Ids before = CurrentIds();
    EXPECT_EQ(1, CredentialsSetEffective(geteuid(), getegid()));
    EXPECT_EQ(before, CurrentIds());
    EXPECT_EQ(1, CredentialsGidIsOne(0, 1));
    EXPECT_EQ(0, CredentialsGidIsOne(1, 0));
}

// In one child: an effective switch to nobody keeps root as real and saved id, drops group 0 and
// adds nobody's group; a further effective switch to daemon works from there; resetting to root
// with false then sets every id to root.
TEST_F(Credentials, EffectiveOnlySwitchCanRegainRoot) {
    EXPECT_EQ("", InChild([&]() -> std::string {
                  CHILD_CHECK(CredentialsByNameApply("nobody", true) == 1);
                  CHILD_CHECK(CurrentIds() == EffectiveOnly(nobody_.pw));
                  std::vector<gid_t> groups = Groups();
                  CHILD_CHECK(std::find(groups.begin(), groups.end(), nobody_.pw.pw_gid) != groups.end());
                  CHILD_CHECK(std::find(groups.begin(), groups.end(), 0u) == groups.end());

                  CHILD_CHECK(ResetCredentials(daemon_.pw, true) == 1);
                  CHILD_CHECK(CurrentIds() == EffectiveOnly(daemon_.pw));
                  CHILD_CHECK(ResetCredentialsByName("root", false) == 1);
                  CHILD_CHECK(CurrentIds() == ForGood(root_.pw));
                  // Nothing on this path may log.
                  CHILD_CHECK(vexa_test::gLogLines.empty());
                  return "";
              }));
}

// After a full switch each of the three resets is refused and logs its own line; a later apply
// fails at initgroups, since the process is no longer root, and ids and groups must stay as the
// switch left them.
TEST_F(Credentials, FullSwitchCannotRegainRoot) {
    EXPECT_EQ("", InChild([&]() -> std::string {
                  CHILD_CHECK(CredentialsApply(nobody_.pw, false) == 1);
                  const Ids switched = ForGood(nobody_.pw);
                  CHILD_CHECK(CurrentIds() == switched);
                  const std::vector<gid_t> groups = Groups();
                  // Lines logged by the switch itself are not compared, only those of the refused
                  // calls after it.
                  const size_t mark = vexa_test::gLogLines.size();
                  CHILD_CHECK(ResetCredentials(root_.pw, false) == 0);
                  CHILD_CHECK(ResetCredentialsByName("root", true) == 0);
                  CHILD_CHECK(ResetCredentialsByExecutable("/bin/true", true) == 0);
                  // Not root: the groups cannot be set, and nothing changes.
                  CHILD_CHECK(CredentialsApply(daemon_.pw, true) == 0);
                  CHILD_CHECK(CurrentIds() == switched);
                  CHILD_CHECK(Groups() == groups);
                  const std::string initgroups =
                      "ERROR: initgroups(daemon, " + std::to_string(daemon_.pw.pw_gid) + ") [Operation not permitted]";
                  CHILD_CHECK(AuthLinesSince(mark) == (Lines{"ERROR: You shall not pass by ResetCredentials!",
                                                             "ERROR: You shall not pass by ResetCredentialsByName!",
                                                             "ERROR: You shall not pass by ResetCredentialsByExecutable!",
                                                             initgroups}));
                  return "";
              }));
}

TEST_F(Credentials, ExecutableOwnerDecidesAndGroupOneKeepsRootRegainable) {
    const fs::path &dir = dir_;
    const fs::path groupOne = dir / "group-one", otherGroup = dir / "other-group", unknown = dir / "unknown";
    const fs::path link = dir / "link";
    for (const auto &file : {groupOne, otherGroup, unknown}) vexa_test::WriteAll(file, "#!/bin/sh\n");
    // group-one, nobody's with group 1, is expected to give an effective-only switch; other-group,
    // with group 0, a full switch.
    ASSERT_EQ(0, chown(groupOne.c_str(), nobody_.pw.pw_uid, 1));
    ASSERT_EQ(0, chown(otherGroup.c_str(), nobody_.pw.pw_uid, 0));
    ASSERT_EQ(0, chown(unknown.c_str(), kUnknownUid, 0));
    fs::create_symlink(groupOne, link);
    // lchown gives the link itself daemon as owner, so following it or not picks a different user.
    ASSERT_EQ(0, lchown(link.c_str(), daemon_.pw.pw_uid, 0));

    // Each failing case must leave the ids as the test process has them, since each child is
    // forked from it.
    const Ids unchanged = CurrentIds();
    const struct {
        const char *name;
        fs::path path;
        bool bFollowLinks;
        int result;
        Ids ids;
        Lines log;
    } cases[] = {
        {"group 1: effective ids only", groupOne, true, 1, EffectiveOnly(nobody_.pw), {}},
        {"other group: for good, with the owner's group", otherGroup, true, 1, ForGood(nobody_.pw), {}},
        {"link followed: the target's owner and group", link, true, 1, EffectiveOnly(nobody_.pw), {}},
        {"link not followed: the link's own", link, false, 1, ForGood(daemon_.pw), {}},
        {"owner without an entry", unknown, true, 0, unchanged, {"ERROR: getpwuid(54321) [UID not found]"}},
        {"missing file", dir / "missing", true, 0, unchanged,
         {"ERROR: stat(" + (dir / "missing").string() + ") [No such file or directory]"}},
        {"dangling link not followed: the link's own", dir / "dangling", false, 1, ForGood(daemon_.pw), {}},
    };
    // The dangling link points at the missing file; not followed, its own owner daemon decides,
    // and its group 0 makes the switch full.
    fs::create_symlink(dir / "missing", dir / "dangling");
    ASSERT_EQ(0, lchown((dir / "dangling").c_str(), daemon_.pw.pw_uid, 0));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", InChild([&]() -> std::string {
                      CHILD_CHECK(CredentialsByExecutableApply(c.path.c_str(), c.bFollowLinks) == c.result);
                      CHILD_CHECK(CurrentIds() == c.ids);
                      CHILD_CHECK(AuthLinesSince(0) == c.log);
                      return "";
                  }));
    }
    // A null path is refused in the test process itself, with no switch, so it needs no child.
    const size_t mark = vexa_test::gLogLines.size();
    EXPECT_EQ(0, CredentialsByExecutableApply(nullptr, true));
    EXPECT_EQ(unchanged, CurrentIds());
    EXPECT_EQ(Lines{"ERROR: path shall NOT be NULL"}, AuthLinesSince(mark));
}

// Failed lookups change nothing, so these run in the test process; each one logs one getpwnam
// line.
TEST_F(Credentials, UnknownOrMissingNamesChangeNothing) {
    const Ids before = CurrentIds();
    const size_t mark = vexa_test::gLogLines.size();
    EXPECT_EQ(0, CredentialsByNameApply("vexa-no-such-user", true));
    EXPECT_EQ(0, ResetCredentialsByName("vexa-no-such-user", false));
    EXPECT_EQ(before, CurrentIds());
    EXPECT_EQ((Lines{"ERROR: getpwnam(vexa-no-such-user) [Name not found]",
                     "ERROR: getpwnam(vexa-no-such-user) [Name not found]"}),
              AuthLinesSince(mark));
    // No user at all is refused without a lookup.
    EXPECT_EQ(0, CredentialsByNameApply(nullptr, true));
    EXPECT_EQ(0, CredentialsInitGroups(nullptr, 0));
    EXPECT_EQ(0, ResetCredentialsByName(nullptr, true));
    EXPECT_EQ(before, CurrentIds());
}

// Each string form must return 1 and give the ids its char* form gives for that text; /bin/true is
// expected to give root's full ids.
TEST_F(Credentials, StringFormsHandOnTheirText) {
    const struct {
        const char *name;
        std::function<int()> call;
        Ids ids;
    } cases[] = {
        {"by name", [] { return CredentialsByNameApplyStr(std::string("nobody"), true); }, EffectiveOnly(nobody_.pw)},
        {"by executable", [] { return CredentialsByExecutableApplyStr(std::string("/bin/true"), true); }, ForGood(root_.pw)},
        {"reset by name", [] { return ResetCredentialsByNameStr(std::string("daemon"), false); }, ForGood(daemon_.pw)},
        {"reset by executable", [] { return ResetCredentialsByExecutableStr(std::string("/bin/true"), false); },
         ForGood(root_.pw)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", InChild([&]() -> std::string {
                      CHILD_CHECK(c.call() == 1);
                      CHILD_CHECK(CurrentIds() == c.ids);
                      return "";
                  }));
    }
}

TEST_F(Credentials, LookupBufferThatCannotBeAllocatedIsLogged) {
    // The logged malloc size is the system's lookup-buffer hint, or 16384 when it gives none, so
    // the expected line names the same number.
    long cbBuffer = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (cbBuffer == -1) cbBuffer = 16384;
    const std::string line = "ERROR: malloc(" + std::to_string(cbBuffer) + ") [Cannot allocate memory]";
    const struct {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"by name", [] { return CredentialsByNameApply("nobody", true); }},
        {"by executable", [] { return CredentialsByExecutableApply("/bin/true", true); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = vexa_test::gLogLines.size();
        int result;
        {
            // Allocation failure is armed for this block alone, so the call's buffer fails while
            // the expectations after it can allocate.
            vexa_test::FailAlloc fail(vexa_test::gMallocFault);
            result = c.call();
        }
        EXPECT_EQ(0, result);
        EXPECT_EQ(Lines{line}, AuthLinesSince(mark));
        // The failed call runs in the test process and must leave it root.
        EXPECT_EQ(0u, geteuid());
    }
}
