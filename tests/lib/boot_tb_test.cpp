// The boot-device lock and the boot partitions' mounts in a unit: a real ext2 partition on a loop
// device, the semaphore of the unit's IPC namespace, and the kernel flag files of its /proc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/sysmacros.h>
#include <vector>

#include <vexa/boot.h>
#include <vexa/disk.h>
#include <vexa/fs.h>

#include "child_process.h"
#include "loop_device.h"
#include "logged_lines.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using ::testing::MatchesRegex;
using vexa_test::Child;
using vexa_test::gLogLines;
using vexa_test::TakeLogged;
using vexa_test::ReadAll;
using vexa_test::WriteAll;

// Error lines in the log begin with the LOG_ERR priority as a number and a space; the expected
// lines below are regular expressions, so their dots and parentheses are escaped.
const std::string kErr = std::to_string(LOG_ERR) + " ";
const std::string kOpenInstallFlag = kErr + "boot_lock\\.cpp\\([0-9]+\\): failed to open " SZF_SYS_INSTALL_FLAG "\n";

// The lock's value: 1 free, 0 held; -1 while no process has made the set.
int SemValue() {
    // semget without IPC_CREAT only finds an existing set, so reading the value never makes the
    // set itself and a test can still see -1.
    const int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

bool Mounted(const std::string &device, const std::string &dir) {
    // A /proc/mounts line begins "device dir type"; the space after dir keeps /tmp/bootmnt from
    // matching a line for /tmp/bootmnt2.
    return ReadAll("/proc/mounts").find(device + " " + dir + " ") != std::string::npos;
}

enum class Flag { kZero, kMissing, kFull };

// The install flag as a file holding "0", missing, or a device that takes no write.
void SetInstallFlag(Flag flag) {
    // Removed first in every state; fs::remove takes away a symlink left by kFull, not /dev/full,
    // so the "0" written next lands in a plain file.
    fs::remove(SZF_SYS_INSTALL_FLAG);
    if (flag == Flag::kZero) WriteAll(SZF_SYS_INSTALL_FLAG, "0");
    if (flag == Flag::kFull) {
        vexa_test::MakeNode("/dev/full", S_IFCHR, makedev(1, 7));
        // Opening the flag through this link succeeds and only the write fails, which is why kFull
        // logs "failed to inc refcnt" and not "failed to open".
        fs::create_symlink("/dev/full", SZF_SYS_INSTALL_FLAG);
    }
}

void SetBootDevice(const char *flag) {
    // nullptr leaves no flag file, which the library logs as a failure to open; any text is
    // written as the file's whole content.
    if (flag == nullptr) {
        fs::remove(SZF_SYS_HAS_DYN_MODULE);
    } else {
        WriteAll(SZF_SYS_HAS_DYN_MODULE, flag);
    }
}

class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts on a unit where no process has asked for the lock yet.
        const int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
        // The set outlives a test in the unit's IPC namespace, so it is removed for SemValue to
        // read -1 until the library makes it again.
        if (id >= 0) semctl(id, 0, IPC_RMID);
        for (const char *dir : {"/tmp/bootmnt", "/boot/efi"}) fs::remove_all(dir);
        // The default unit is not a boot-device unit and its install count is "0".
        SetBootDevice("0");
        SetInstallFlag(Flag::kZero);
        // Cleared so that TakeLogged sees only this test's lines.
        gLogLines.clear();
    }
    void TearDown() override {
        // Detached lazily, so that a mount left busy by a failed test does not outlast it; this is
        // done before loops_ is cleared, because those mounts sit on its devices.
        for (const char *dir : {"/tmp/bootmnt", "/boot/efi"}) umount2(dir, MNT_DETACH);
        loops_.clear();
    }

public:
    // An image on a loop device with a node of the unit's name: ext2, or zeros when fsType is null.
    void Partition(const char *node, const char *fsType) {
        // For example, "/dev/vexaboot2" gives "/tmp/vexaboot2.img".
        const std::string image = std::string("/tmp/") + fs::path(node).filename().string() + ".img";
        vexa_test::MakeImage(image, 2048, fsType);
        loops_.push_back(std::make_unique<vexa_test::LoopDevice>(image));
        // The node takes the loop device's number, so the library opens the unit's device name and
        // reaches this image.
        vexa_test::MakeNode(node, S_IFBLK, loops_.back()->dev());
    }

protected:
    // Partition is public so that the case lambdas in AFailedMountGivesTheLockBack can call it;
    // these devices live until TearDown.
    std::vector<std::unique_ptr<vexa_test::LoopDevice>> loops_;
};

TEST_F(BootTest, TheSemaphoreIsMadeOnceFreeAndOpenToAll) {
    // Without a place for the id, the call returns 0 and makes no set, as the -1 below shows.
    EXPECT_EQ(0, VEXABootSemGet(nullptr));
    EXPECT_EQ(-1, SemValue());
    int first = -1, second = -1;
    ASSERT_EQ(1, VEXABootSemGet(&first));
    EXPECT_EQ(1, SemValue());
    semid_ds ds{};
    ASSERT_EQ(0, semctl(first, 0, IPC_STAT, &ds));
    // The mode of 0666 lets a process of any user take the lock.
    EXPECT_EQ(0666, ds.sem_perm.mode & 0777);
    EXPECT_EQ(1u, ds.sem_nsems);
    // Opening the set again does not free a held device.
    ASSERT_EQ(1, VEXABootLock());
    ASSERT_EQ(1, VEXABootSemGet(&second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(0, SemValue());
    EXPECT_EQ(1, VEXABootUnlock());
    EXPECT_EQ("", TakeLogged());
}

TEST_F(BootTest, TheInstallCountFollowsTheLockOnlyOnABootDeviceUnit) {
    const std::string openDyn = kErr + "manutil_is_usb_boot\\.cpp\\([0-9]+\\): failed to open " SZF_SYS_HAS_DYN_MODULE "\n";
    const struct {
        const char *bootDevice;  // the flag file's text; nullptr: none
        Flag install;
        const char *whileLocked;  // the install flag's text while locked
        std::string log;          // of the lock, and again of the unlock
    } cases[] = {
        {"1", Flag::kZero, "1", ""},
        // Elsewhere the install flag is never opened: a missing one is no failure.
        {"0", Flag::kMissing, nullptr, ""},
        {"abc", Flag::kMissing, nullptr, ""},
        {nullptr, Flag::kMissing, nullptr, openDyn},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bootDevice ? c.bootDevice : "no flag file");
        SetBootDevice(c.bootDevice);
        SetInstallFlag(c.install);
        // The lock is taken in every case, even when the boot-device flag cannot be read; only the
        // log differs.
        EXPECT_EQ(1, VEXABootLock());
        EXPECT_EQ(0, SemValue());
        EXPECT_THAT(TakeLogged(), MatchesRegex(c.log));
        if (c.whileLocked) {
            EXPECT_EQ(c.whileLocked, ReadAll(SZF_SYS_INSTALL_FLAG));
        }
        EXPECT_EQ(1, VEXABootUnlock());
        EXPECT_EQ(1, SemValue());
        EXPECT_THAT(TakeLogged(), MatchesRegex(c.log));
        if (c.whileLocked) {
            EXPECT_EQ("0", ReadAll(SZF_SYS_INSTALL_FLAG));
        } else {
            // Nothing on these units creates the install flag.
            EXPECT_FALSE(fs::exists(SZF_SYS_INSTALL_FLAG));
        }
    }
}

TEST_F(BootTest, AnInstallFlagThatCannotBeWrittenGivesTheSemaphoreBack) {
    SetBootDevice("1");
    const std::string inc = kErr + "boot_lock\\.cpp\\([0-9]+\\): failed to inc refcnt on " SZF_SYS_INSTALL_FLAG "\n";
    const std::string dec = kErr + "boot_lock\\.cpp\\([0-9]+\\): failed to dec refcnt on " SZF_SYS_INSTALL_FLAG "\n";
    for (const auto &[flag, lockLog, unlockLog] :
         {std::tuple{Flag::kMissing, kOpenInstallFlag, kOpenInstallFlag}, std::tuple{Flag::kFull, inc, dec}}) {
        SCOPED_TRACE(flag == Flag::kMissing ? "missing" : "full");
        SetInstallFlag(flag);
        // When the count cannot be raised, the lock fails and its slot is given back, so the value
        // reads 1 again and not 0.
        EXPECT_EQ(0, VEXABootLock());
        EXPECT_EQ(1, SemValue());
        EXPECT_THAT(TakeLogged(), MatchesRegex(lockLog));

        // When unlocking, the semaphore is signalled all the same.
        SetInstallFlag(Flag::kZero);
        // The lock is taken while the flag is good and the flag is broken only afterwards, so the
        // unlock below starts from a held lock.
        ASSERT_EQ(1, VEXABootLock());
        SetInstallFlag(flag);
        EXPECT_EQ(0, VEXABootUnlock());
        EXPECT_EQ(1, SemValue());
        EXPECT_THAT(TakeLogged(), MatchesRegex(unlockLog));
    }
}

TEST_F(BootTest, MountsTheRealPartitionUnderTheLockAndReleasesBoth) {
    Partition("/dev/vexaboot2", "ext2");
    Partition("/dev/vexaboot1", "ext2");
    // Partition's helpers may fail fatally, which only ends the helper; this return stops the test
    // before it uses a device that is missing.
    if (HasFatalFailure()) return;
    SetBootDevice("1");
    const struct {
        const char *name;
        std::function<int()> take, release;
        const char *device, *dir;
    } cases[] = {
        {"boot partition", VEXABootPartitionMount, VEXABootPartitionUmount, "/dev/vexaboot2", "/tmp/bootmnt"},
        {"any device", [] { return VEXABootDevMount("/dev/vexaboot1", 1); },
         [] { return VEXABootDevMount("/dev/vexaboot1", 0); }, "/dev/vexaboot1", "/tmp/bootmnt"},
        {"the default device", [] { return VEXABootDevMount(nullptr, 1); }, [] { return VEXABootDevMount(nullptr, 0); },
         "/dev/vexaboot2", "/tmp/bootmnt"},
        {"EFI partition", [] { return VEXAEfiPartitionMount(1); }, [] { return VEXAEfiPartitionMount(0); },
         "/dev/vexaboot1", "/boot/efi"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, c.take());
        EXPECT_TRUE(Mounted(c.device, c.dir)) << ReadAll("/proc/mounts");
        EXPECT_EQ(0, SemValue());
        EXPECT_EQ("1", ReadAll(SZF_SYS_INSTALL_FLAG));
        FS_INFO *info = nullptr;
        // Each take and release pair raises the install count from "0" to "1" and back, checked
        // above and below.
        EXPECT_EQ(1, FSInfoGet(c.dir, &info));
        ASSERT_NE(nullptr, info);
        EXPECT_STREQ(c.device, info->szDevice);
        // The test expects FS_TYPE_EXT3 for this ext2 image.
        EXPECT_EQ(FS_TYPE_EXT3, info->type);
        FSInfoFree(info);

        EXPECT_EQ(0, c.release());
        EXPECT_FALSE(Mounted(c.device, c.dir));
        EXPECT_EQ(1, SemValue());
        EXPECT_EQ("0", ReadAll(SZF_SYS_INSTALL_FLAG));
        EXPECT_EQ("", TakeLogged());
    }

    // A release with nothing mounted still gives a slot back, as many as it is called.
    EXPECT_EQ(0, VEXABootPartitionUmount());
    // The last case's release left the value at 1, and this call adds a second slot.
    EXPECT_EQ(2, SemValue());
    EXPECT_EQ("", TakeLogged());
}

TEST_F(BootTest, AFailedMountGivesTheLockBack) {
    const std::string mountFailed =
        kErr + "boot_lock\\.cpp\\([0-9]+\\): failed to mount boot device /dev/vexaboot2 /tmp/bootmnt \\(errno:[0-9]+\\)\n";
    const struct {
        const char *name;
        std::function<void(BootTest &)> prepare;
        std::string log;
    } cases[] = {
        {"already mounted there: busy, and no line",
         [](BootTest &t) {
             t.Partition("/dev/vexaboot2", "ext2");
             fs::create_directories("/tmp/bootmnt");
             // Mounted directly by the test, so the library's own mount finds the device busy.
             ASSERT_EQ(0, mount("/dev/vexaboot2", "/tmp/bootmnt", "ext2", 0, nullptr)) << std::strerror(errno);
         },
         ""},
        {"neither ext2 nor vfat", [](BootTest &t) { t.Partition("/dev/vexaboot2", nullptr); }, mountFailed},
        {"no device", [](BootTest &) { fs::remove("/dev/vexaboot2"); }, mountFailed},
        {"no mount point can be made",
         [](BootTest &t) {
             t.Partition("/dev/vexaboot2", "ext2");
             // A plain file holds the mount point's path, so the directory cannot be made.
             WriteAll("/tmp/bootmnt", "");
         },
         kErr + "boot_lock\\.cpp\\([0-9]+\\): failed to mkdir\\.\n"},
    };
    SetBootDevice("1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts clean: the previous case's mount and loop devices are gone before
        // prepare runs.
        TearDown();
        fs::remove_all("/tmp/bootmnt");
        c.prepare(*this);
        // An ASSERT inside prepare returns only from the lambda, so the test checks for it here.
        if (HasFatalFailure()) return;
        // Cleared after prepare, so that only the library's lines are compared.
        gLogLines.clear();
        EXPECT_EQ(-1, VEXABootPartitionMount());
        EXPECT_EQ(1, SemValue());
        EXPECT_EQ("0", ReadAll(SZF_SYS_INSTALL_FLAG));
        EXPECT_THAT(TakeLogged(), MatchesRegex(c.log));
    }
}

TEST_F(BootTest, NoMountWithoutTheLock) {
    Partition("/dev/vexaboot2", "ext2");
    SetBootDevice("1");
    SetInstallFlag(Flag::kMissing);
    EXPECT_EQ(-1, VEXABootPartitionMount());
    EXPECT_FALSE(Mounted("/dev/vexaboot2", "/tmp/bootmnt"));
    EXPECT_FALSE(fs::exists("/tmp/bootmnt"));
    EXPECT_EQ(1, SemValue());
    EXPECT_THAT(TakeLogged(), MatchesRegex(kOpenInstallFlag));
}

TEST_F(BootTest, AVfatPartitionMountsOnTheSecondTry) {
    // Lines of /proc/filesystems end in a tab, the name and a newline, so the whole name must
    // match.
    if (ReadAll("/proc/filesystems").find("\tvfat\n") == std::string::npos)
        GTEST_SKIP() << "this kernel has no vfat";
    if (std::system("command -v mkfs.vfat >/dev/null") != 0) GTEST_SKIP() << "mkfs.vfat is not installed";
    vexa_test::MakeImage("/tmp/vfat.img", 2048);
    ASSERT_EQ(0, std::system("mkfs.vfat /tmp/vfat.img >/dev/null 2>&1"));
    vexa_test::LoopDevice loop("/tmp/vfat.img");
    vexa_test::MakeNode("/dev/vexaboot2", S_IFBLK, loop.dev());
    // The first try, as ext2, fails without a log line, as the empty log below shows.
    EXPECT_EQ(0, VEXABootPartitionMount());
    EXPECT_TRUE(Mounted("/dev/vexaboot2", "/tmp/bootmnt"));
    EXPECT_EQ("", TakeLogged());
    // Unmounted before the loop device goes out of scope.
    EXPECT_EQ(0, VEXABootPartitionUmount());
}

// The second process's mount waits while the first holds the partition, however the first lets go.
TEST_F(BootTest, ASecondProcessWaitsForTheFirstToLetGo) {
    Partition("/dev/vexaboot2", "ext2");
    if (HasFatalFailure()) return;
    const struct {
        const char *name;
        std::function<void(Child &)> letGo;
    } cases[] = {
        {"release", [](Child &first) { first.Tell(); }},
        // The kernel gives the dead holder's slot back; its mount is taken away here.
        {"SIGKILL",
         [](Child &first) {
             // A killed holder cannot unmount, and the second mount would then find the device
             // busy, so the test unmounts first.
             ASSERT_EQ(0, umount("/tmp/bootmnt"));
             first.Kill();
         }},
    };
    // Each Child runs this in its own process: it reports the mount's result, waits to be told,
    // then reports the release.
    auto holder = [](const Child::Link &link) {
        link.Say("mounted " + std::to_string(VEXABootPartitionMount()));
        link.Await();
        link.Say("released " + std::to_string(VEXABootPartitionUmount()));
        return 0;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Child first(holder);
        std::string line;
        ASSERT_TRUE(first.Line(line, 10000));
        ASSERT_EQ("mounted 0", line);

        Child second(holder);
        // A short wait in which no line may come while the first process still holds the lock.
        EXPECT_FALSE(second.Line(line, 500)) << "the second process mounted while the first held the partition";
        c.letGo(first);
        ASSERT_TRUE(second.Line(line, 10000));
        EXPECT_EQ("mounted 0", line);
        EXPECT_TRUE(Mounted("/dev/vexaboot2", "/tmp/bootmnt"));
        second.Tell();
        ASSERT_TRUE(second.Line(line, 10000));
        EXPECT_EQ("released 0", line);
        EXPECT_EQ(0, second.Wait());
        // Its status is not checked, since in one case the process was killed.
        first.Wait();
        // One slot back from the second's release and, in the SIGKILL case, one from the kernel
        // for the dead holder.
        EXPECT_EQ(1, SemValue());
        EXPECT_FALSE(Mounted("/dev/vexaboot2", "/tmp/bootmnt"));
    }
}

}  // namespace
