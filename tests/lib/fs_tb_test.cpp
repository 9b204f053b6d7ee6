// File-system records and mount-point enumeration over real mounts in a unit: loop devices with
// ext2/3/4 images, tmpfs, ramfs, and FUSE mounts answered by the test itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fuse.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <vexa/fs.h>
#include <vexa/list.h>
#include <vexa/volume.h>

#include "internal/owners.h"
#include "list_items.h"
#include "logged_lines.h"
#include "loop_device.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using vexa_test::gLogLines;
using vexa_test::Items;
using vexa_test::LoopDevice;
using vexa_test::MakeImage;
using vexa_test::TakeLogged;

const std::string kErr = std::to_string(LOG_ERR) + " ";

// A FUSE file system that answers only what statfs needs: the handshake and the statfs request.
// With answer false the connection is dropped at once, and every request on the mount fails.
class FuseMount {
public:
    FuseMount(const fs::path &dir, const char *type, bool answer) : dir_(dir) {
        vexa_test::MakeNode("/dev/fuse", S_IFCHR, makedev(10, 229));
        fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        fs::create_directories(dir);
        const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
        mounted_ = 0 == mount("vexa-fuse", dir.c_str(), type, 0, options.c_str());
        EXPECT_TRUE(mounted_) << std::strerror(errno);
        if (!answer) {
            close(fd_);
            fd_ = -1;
            return;
        }
        server_ = std::thread([this] { Serve(); });
    }
    ~FuseMount() {
        // A detached unmount ends the connection, and with it the server's reads.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        if (server_.joinable()) server_.join();
        if (fd_ >= 0) close(fd_);
    }
    FuseMount(const FuseMount &) = delete;
    FuseMount &operator=(const FuseMount &) = delete;

    static constexpr uint64_t kBlocks = 100, kAvail = 40, kFiles = 10, kFree = 3;
    static constexpr uint32_t kBlockSize = 4096;

private:
    void Serve() {
        std::vector<char> buf(FUSE_MIN_READ_BUFFER + 4096);
        for (;;) {
            const ssize_t n = read(fd_, buf.data(), buf.size());
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
            const auto *in = reinterpret_cast<const fuse_in_header *>(buf.data());
            struct {
                fuse_out_header header;
                union {
                    fuse_init_out init;
                    fuse_statfs_out statfs;
                } body;
            } out{};
            out.header.unique = in->unique;
            size_t len = sizeof out.header;
            if (in->opcode == FUSE_INIT) {
                const auto *init = reinterpret_cast<const fuse_init_in *>(in + 1);
                out.body.init.major = FUSE_KERNEL_VERSION;
                out.body.init.minor = init->minor < 31 ? init->minor : 31;
                out.body.init.max_write = 4096;
                len += sizeof out.body.init;
            } else if (in->opcode == FUSE_STATFS) {
                out.body.statfs.st = {kBlocks, kAvail + 10, kAvail, kFiles, kFree, kBlockSize, 255, kBlockSize / 4, 0, {}};
                len += sizeof out.body.statfs;
            } else {
                out.header.error = -ENOSYS;
            }
            out.header.len = static_cast<uint32_t>(len);
            if (write(fd_, &out, len) < 0) return;
        }
    }

    fs::path dir_;
    int fd_ = -1;
    bool mounted_ = false;
    std::thread server_;
};

class FSMountTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        fuse_.clear();
        loops_.clear();
    }

    void Mount(const std::string &source, const fs::path &dir, const char *type, unsigned long flags,
               const char *data = nullptr) {
        fs::create_directories(dir);
        ASSERT_EQ(0, mount(source.c_str(), dir.c_str(), type, flags, data)) << dir << ": " << std::strerror(errno);
        mounts_.push_back(dir);
    }

    // An image of the given kind on a loop device, mounted at dir: the device's path.
    std::string MountImage(const char *fsType, const fs::path &dir, const char *mountType, unsigned long flags) {
        const std::string image = "/tmp/" + std::to_string(loops_.size()) + "." + fsType + ".img";
        MakeImage(image, 2048, fsType);
        loops_.push_back(std::make_unique<LoopDevice>(image));
        Mount(loops_.back()->path(), dir, mountType, flags);
        return loops_.back()->path();
    }

    void Fuse(const fs::path &dir, const char *type, bool answer) {
        fuse_.push_back(std::make_unique<FuseMount>(dir, type, answer));
    }

    std::vector<fs::path> mounts_;
    std::vector<std::unique_ptr<LoopDevice>> loops_;
    std::vector<std::unique_ptr<FuseMount>> fuse_;
};

// The records of an array that FSInfoGetAll filled for n paths, each owned; the array is freed.
std::vector<vexa::UniqueFSInfo> TakeRecords(FS_INFO **array, int n) {
    std::vector<vexa::UniqueFSInfo> records;
    for (int i = 0; i < n; ++i) records.emplace_back(array[i]);
    std::free(array);
    return records;
}

// FSInfoGet's record of path, owned; count is the result expected.
vexa::UniqueFSInfo Record(const std::string &path, int count) {
    FS_INFO *info = nullptr;
    EXPECT_EQ(count, FSInfoGet(path.c_str(), &info)) << path;
    return vexa::UniqueFSInfo(info);
}

struct Expect {
    std::string path;
    std::string device;  // empty: no record
    int access;
    int type;
};

TEST_F(FSMountTest, RecordsTellDeviceAccessTypeAndCapacity) {
    std::vector<Expect> cases = {
        {"/tmp/fs/ext2", MountImage("ext2", "/tmp/fs/ext2", "ext2", 0), FS_ACCESS_RW, FS_TYPE_EXT3},
        {"/tmp/fs/ext3", MountImage("ext3", "/tmp/fs/ext3", "ext3", 0), FS_ACCESS_RW, FS_TYPE_EXT3},
        // The type name decides for ext4, also over an ext2 file system.
        {"/tmp/fs/ext4", MountImage("ext4", "/tmp/fs/ext4", "ext4", 0), FS_ACCESS_RW, FS_TYPE_EXT4},
        {"/tmp/fs/ext2as4", MountImage("ext2", "/tmp/fs/ext2as4", "ext4", 0), FS_ACCESS_RW, FS_TYPE_EXT4},
        {"/tmp/fs/ro", MountImage("ext2", "/tmp/fs/ro", "ext2", MS_RDONLY), FS_ACCESS_RO, FS_TYPE_EXT3},
        {"/tmp/fs/tmpfs", "vexa-tmpfs", FS_ACCESS_RW, FS_TYPE_EXT3},
        {"/tmp/fs/tmpfs-ro", "vexa-tmpfs-ro", FS_ACCESS_RO, FS_TYPE_EXT3},
        {"/tmp/fs/glusterfs", "vexa-fuse", FS_ACCESS_RW, FS_TYPE_GLUSTERFS},
        {"/tmp/fs/fuse", "vexa-fuse", FS_ACCESS_RW, FS_TYPE_FUSE},
        // No record: a magic number of no known kind, a mount whose statfs fails, no mount at all.
        {"/tmp/fs/ramfs", "", 0, 0},
        {"/tmp/fs/dead-fuse", "", 0, 0},
        {"/tmp/fs/none", "", 0, 0},
    };
    if (HasFatalFailure()) return;
    Mount("vexa-tmpfs", "/tmp/fs/tmpfs", "tmpfs", 0, "size=1m");
    Mount("vexa-tmpfs-ro", "/tmp/fs/tmpfs-ro", "tmpfs", MS_RDONLY, "size=512k");
    Mount("vexa-ramfs", "/tmp/fs/ramfs", "ramfs", 0);
    Fuse("/tmp/fs/glusterfs", "fuse.glusterfs", true);
    Fuse("/tmp/fs/fuse", "fuse", true);
    Fuse("/tmp/fs/dead-fuse", "fuse", false);
    fs::create_directories("/tmp/fs/none");
    vexa_test::WriteAll("/tmp/fs/tmpfs/file", std::string(100 * 1024, 'x'));

    vexa::StrList list(0);
    ASSERT_TRUE(list);
    for (const Expect &c : cases) ASSERT_GE(NLIBCListAppend(list.address(), c.path.c_str()), 0);
    FS_INFO **array = nullptr;
    gLogLines.clear();
    EXPECT_EQ(9, FSInfoGetAll(list.get(), &array));
    ASSERT_NE(nullptr, array);
    const std::vector<vexa::UniqueFSInfo> records = TakeRecords(array, list->nItem);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Expect &c = cases[i];
        SCOPED_TRACE(c.path);
        const FS_INFO *info = records[i].get();
        if (c.device.empty()) {
            EXPECT_EQ(nullptr, info);
            continue;
        }
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(c.path, info->szPath);
        EXPECT_EQ(c.device, info->szDevice);
        EXPECT_EQ(c.access, info->access);
        EXPECT_EQ(c.type, info->type);
        struct statfs st;
        ASSERT_EQ(0, statfs(c.path.c_str(), &st));
        EXPECT_EQ(static_cast<uint64_t>(st.f_bsize) * st.f_blocks, info->cbTotal);
        EXPECT_EQ(static_cast<uint64_t>(st.f_bsize) * st.f_bavail, info->cbAvail);
        EXPECT_EQ(st.f_files, info->nInodeTotal);
        EXPECT_EQ(st.f_ffree, info->nInodeFree);
    }

    // Only the failed statfs is logged.
    EXPECT_THAT(TakeLogged(), MatchesRegex(kErr + "fs_info_get\\.cpp:[0-9]+ Failed to statfs /tmp/fs/dead-fuse\n"));

    // The numbers are the file system's own, not the fragment size's.
    const vexa::UniqueFSInfo fuse = Record("/tmp/fs/fuse", 1);
    ASSERT_NE(nullptr, fuse);
    EXPECT_EQ(FuseMount::kBlockSize * FuseMount::kBlocks, fuse->cbTotal);
    EXPECT_EQ(FuseMount::kBlockSize * FuseMount::kAvail, fuse->cbAvail);
    EXPECT_EQ(FuseMount::kFiles, fuse->nInodeTotal);
    EXPECT_EQ(FuseMount::kFree, fuse->nInodeFree);

    // The free space under a file is that of the volume that holds it.
    const vexa::UniqueFSInfo tmp = Record("/tmp/fs/tmpfs", 1);
    ASSERT_NE(nullptr, tmp);
    EXPECT_EQ(tmp->cbAvail, VEXAFSGetFsAvailSize("/tmp/fs/tmpfs/file"));
    EXPECT_EQ(1024u * 1024 - 100 * 1024, tmp->cbAvail);
}

TEST_F(FSMountTest, AMountDirectoryLongerThanTheRecordKeepsItsOwnFigures) {
    // The record holds 255 characters of the path; the figures must still be those of the whole
    // path's file system, not of whatever its cut form names (here nothing at all).
    const std::string dir = "/tmp/fs/" + std::string(150, 'a') + "/" + std::string(150, 'b');
    Mount("vexa-long", dir, "tmpfs", 0, "size=1m");
    gLogLines.clear();
    const vexa::UniqueFSInfo info = Record(dir, 1);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(dir.substr(0, 255), info->szPath);
    EXPECT_STREQ("vexa-long", info->szDevice);
    EXPECT_EQ(1024u * 1024, info->cbTotal);
    EXPECT_EQ("", TakeLogged());
}

TEST_F(FSMountTest, ADirectoryMountedTwiceCountsTwiceAndKeepsTheTopmost) {
    Mount("first", "/tmp/fs/twice", "tmpfs", 0);
    Mount("second", "/tmp/fs/twice", "tmpfs", MS_RDONLY);
    const vexa::UniqueFSInfo info = Record("/tmp/fs/twice", 2);
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("second", info->szDevice);
    EXPECT_EQ(FS_ACCESS_RO, info->access);

    // A path listed twice: each search starts where the last match was, so the copy it reaches
    // first is filled. Q is mounted before P; Q matches item 1, and P's search from there finds item 2.
    Mount("q", "/tmp/fs/q", "tmpfs", 0);
    Mount("p", "/tmp/fs/p", "tmpfs", 0);
    vexa::StrList list(0);
    ASSERT_TRUE(list);
    for (const char *path : {"/tmp/fs/p", "/tmp/fs/q", "/tmp/fs/p"}) ASSERT_GE(NLIBCListAppend(list.address(), path), 0);
    FS_INFO **array = nullptr;
    EXPECT_EQ(2, FSInfoGetAll(list.get(), &array));
    ASSERT_NE(nullptr, array);
    const std::vector<vexa::UniqueFSInfo> records = TakeRecords(array, list->nItem);
    EXPECT_EQ(nullptr, records[0]);
    ASSERT_NE(nullptr, records[1]);
    EXPECT_STREQ("q", records[1]->szDevice);
    ASSERT_NE(nullptr, records[2]);
    EXPECT_STREQ("p", records[2]->szDevice);
}

// Every mount directory of the table, read here on its own terms.
std::vector<std::string> MountDirs() {
    std::ifstream table("/proc/mounts");
    std::vector<std::string> dirs;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string device, dir;
        fields >> device >> dir;
        dirs.push_back(dir);
    }
    return dirs;
}

TEST_F(FSMountTest, EnumerationFiltersByPrefixAndAccessInTableOrder) {
    const std::vector<std::string> before = MountDirs();
    if (std::find(before.begin(), before.end(), "/volume1") == before.end()) Mount("vexa-volume1", "/volume1", "tmpfs", 0);
    Mount("usb-a", "/volumeUSB1", "tmpfs", 0);
    Mount("vol2", "/volume2", "tmpfs", MS_RDONLY);
    Mount("vol10", "/volume10", "tmpfs", 0);
    Mount("usb-b", "/volumeUSB1", "tmpfs", 0);  // appended once per entry
    Mount("other", "/tmp/volume3", "tmpfs", 0);

    using V = std::vector<std::string>;
    const V all = {"/volume1", "/volumeUSB1", "/volume2", "/volume10", "/volumeUSB1"};
    const struct {
        const char *prefix;
        int flags;
        V expected;
    } cases[] = {
        {"/volume", FS_PATH_ENUM_RW, {"/volume1", "/volumeUSB1", "/volume10", "/volumeUSB1"}},
        {"/volume", FS_PATH_ENUM_RO, {"/volume2"}},
        {"/volume", FS_PATH_ENUM_RW | FS_PATH_ENUM_RO, all},
        {"/volume", 0, all},
        {"/volume", 4, {}},
        {"/volumeUSB", 0, {"/volumeUSB1", "/volumeUSB1"}},
        {"/volume1", 0, {"/volume1", "/volume10"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " flags " + std::to_string(c.flags));
        vexa::StrList list(0);
        ASSERT_TRUE(list);
        ASSERT_GE(NLIBCListAppend(list.address(), "kept"), 0);
        const FS_PATH_ENUM_FILTER filter = {c.prefix, c.flags};
        EXPECT_EQ(0, VEXAFSPathEnum(&filter, list.address()));
        V expected = {"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_THAT(Items(list.get()), ElementsAreArray(expected));
    }

    // Without a filter, or with an empty one, every mount point of the table.
    const FS_PATH_ENUM_FILTER empty = {nullptr, 0};
    for (const FS_PATH_ENUM_FILTER *filter : {static_cast<const FS_PATH_ENUM_FILTER *>(nullptr), &empty}) {
        vexa::StrList list(0);
        ASSERT_TRUE(list);
        EXPECT_EQ(0, VEXAFSPathEnum(filter, list.address()));
        EXPECT_THAT(Items(list.get()), ElementsAreArray(MountDirs()));
    }
}

TEST_F(FSMountTest, AMountTableThatCannotBeOpenedFailsBoth) {
    Mount("vexa-no-proc", "/proc", "tmpfs", 0);
    vexa::StrList list(0);
    ASSERT_TRUE(list);
    ASSERT_GE(NLIBCListAppend(list.address(), "/"), 0);
    FS_INFO **array = reinterpret_cast<FS_INFO **>(0x10);

    gLogLines.clear();
    EXPECT_EQ(-1, FSInfoGetAll(list.get(), &array));
    EXPECT_EQ(nullptr, array);
    EXPECT_EQ(-1, VEXAFSPathEnum(nullptr, list.address()));
    EXPECT_EQ(1, list->nItem);

    const std::string why = std::strerror(ENOENT);
    EXPECT_THAT(TakeLogged(),
                MatchesRegex(kErr + "fs_info_get\\.cpp:[0-9]+ Failed to open /proc/mounts, errno=" + why + "\n" +
                             std::to_string(LOG_DEBUG) + " fs_path_enum\\.cpp:[0-9]+ Failed to open /proc/mounts, errno=" +
                             why + "\n"));
}

}  // namespace
