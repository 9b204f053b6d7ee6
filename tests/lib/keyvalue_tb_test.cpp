// The key=value writer when the volume is full, read-only, or the file cannot be replaced.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using vexa_test::List;
using vexa_test::ReadAll;
using vexa_test::WriteAll;

// These are the three ways each case makes the write fail: no space left, no write access, or a
// file that cannot be renamed over.
enum class Fault { kFullVolume, kReadOnlyVolume, kFileIsMountPoint };

class KeyValueFaultTest : public vexa_test::ScratchDirTest {
protected:
    void SetUp() override {
        // The mounts stay in this process's own namespace, whoever started it.
        ASSERT_EQ(0, unshare(CLONE_NEWNS)) << std::strerror(errno);
        // Making every mount private stops the tmpfs and bind mounts below from propagating to the
        // namespace this one was copied from.
        ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << std::strerror(errno);
        ScratchDirTest::SetUp();
    }
    void TearDown() override {
        UnmountAll();
        ScratchDirTest::TearDown();
    }

    void UnmountAll() {
        // Unmounting in reverse order takes a file's bind mount off before the volume beneath it.
        // Clearing the list keeps TearDown from repeating what a case already did.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        mounts_.clear();
    }

    // A fresh small volume, holding update.message with `content` unless that is null.
    fs::path Volume(const char *content) {
        // The counter gives every call a fresh vol1, vol2, and so on. The 64k tmpfs is small so
        // that FillVolume can use up all of it.
        const fs::path vol = dir_ / ("vol" + std::to_string(++volumes_));
        fs::create_directory(vol);
        EXPECT_EQ(0, mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=64k,mode=0755")) << std::strerror(errno);
        mounts_.push_back(vol);
        if (content != nullptr) WriteAll(vol / "update.message", content);
        return vol;
    }

    void Break(Fault fault, const fs::path &vol) {
        switch (fault) {
        case Fault::kFullVolume:
            vexa_test::FillVolume(vol / "filler");
            break;
        case Fault::kReadOnlyVolume:
            // The remount comes after Volume wrote the file, so an existing file stays readable
            // while new writes are refused.
            ASSERT_EQ(0, mount(nullptr, vol.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) << std::strerror(errno);
            break;
        case Fault::kFileIsMountPoint: {
            // A file that is a mount point can be read and copied, but not renamed over.
            const fs::path other = vol.string() + ".other";
            WriteAll(other, "other=1\n");
            const fs::path file = vol / "update.message";
            ASSERT_EQ(0, mount(other.c_str(), file.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
            mounts_.push_back(file);
            break;
        }
        }
    }

    std::vector<fs::path> mounts_;
    int volumes_ = 0;
};

}  // namespace

TEST_F(KeyValueFaultTest, FailedWriteLeavesTheFileAsItWasAndNoTemporaryFile) {
    const struct {
        const char *name;
        Fault fault;
        const char *content;  // nullptr: no file yet
        int code;
    } cases[] = {
        {"full volume, existing file", Fault::kFullVolume, "a=1\nextramsg=\"old\"\n", NLIBC_ERR_WRITE},
        {"full volume, missing file", Fault::kFullVolume, nullptr, NLIBC_ERR_WRITE},
        {"read-only volume, existing file", Fault::kReadOnlyVolume, "a=1\nextramsg=\"old\"\n", NLIBC_ERR_OPEN},
        {"read-only volume, missing file", Fault::kReadOnlyVolume, nullptr, NLIBC_ERR_OPEN},
        {"file that is a mount point", Fault::kFileIsMountPoint, "a=1\nextramsg=\"old\"\n", NLIBC_ERR_RENAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path vol = Volume(c.content);
        const fs::path file = vol / "update.message";
        Break(c.fault, vol);
        // An ASSERT inside Break returns only from Break, so the case stops here.
        if (HasFatalFailure()) return;
        // The listing taken before the call is compared afterwards, so a temporary file left in
        // the volume would show as an extra name.
        const std::set<std::string> before = List(vol);
        const std::string content = c.content != nullptr ? ReadAll(file) : "";

        EXPECT_EQ(-1, NLIBCFileSetKeyValue(file.c_str(), "extramsg", "new", "%s=\"%s\"\n"));
        EXPECT_EQ(c.code, NLIBCErrorCodeGet());
        EXPECT_EQ(before, List(vol));
        if (c.content != nullptr) {
            EXPECT_EQ(content, ReadAll(file));
        }
        // Every case's mounts come off before the next case starts.
        UnmountAll();
    }
}
