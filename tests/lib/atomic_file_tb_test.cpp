// The owner of files replaced whole: the order of its steps on the way to the disk, and what a
// failure at each step leaves behind. fsync, rename and close are interposed in this executable
// (the library is a shared object, so they stand in for the C library's everywhere) and logged
// while a test listens; stdio's own write and close inside the C library do not pass through them,
// so the file's content is looked at when it is synced instead.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <vexa/error.h>
#include <vexa/keyvalue.h>

#include "internal/atomic_file.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> gListening{false};
std::mutex gEventsLock;
std::vector<std::string> gEvents;
// Failures to inject, each for the next call of its kind.
std::atomic<int> gRenameErrno{0};
std::atomic<int> gDirectorySyncErrno{0};

std::string FdPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
}

// The whole content behind a descriptor, read without moving its offset.
std::string FdContent(int fd) {
    std::string content;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) return content;
        content.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

void Record(std::string event) {
    std::lock_guard<std::mutex> lock(gEventsLock);
    gEvents.push_back(std::move(event));
}

template <typename F>
F Real(const char *szName) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, szName));
}

// Logs the calls while it lives; the log is read with Events().
class Listen {
public:
    Listen() {
        gEvents.clear();
        gListening = true;
    }
    ~Listen() {
        gListening = false;
        gRenameErrno = 0;
        gDirectorySyncErrno = 0;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(gEventsLock);
        return gEvents;
    }
};

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    if (!gListening) return real(fd);
    struct stat st {};
    fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
        Record("fsync dir " + FdPath(fd));
        if (const int err = gDirectorySyncErrno.exchange(0)) {
            errno = err;
            return -1;
        }
    } else {
        Record("fsync " + FdPath(fd) + " holding [" + FdContent(fd) + "]");
    }
    return real(fd);
}

extern "C" int rename(const char *szOld, const char *szNew) noexcept {
    static const auto real = Real<int (*)(const char *, const char *)>("rename");
    if (!gListening) return real(szOld, szNew);
    Record(std::string("rename ") + szOld + " " + szNew + " over [" + vexa_test::ReadAll(szNew) + "]");
    if (const int err = gRenameErrno.exchange(0)) {
        errno = err;
        return -1;
    }
    return real(szOld, szNew);
}

extern "C" int close(int fd) {
    static const auto real = Real<int (*)(int)>("close");
    if (gListening) Record("close " + FdPath(fd));
    return real(fd);
}

namespace {

class AtomicFileTest : public vexa_test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        target_ = dir_ / "update.message";
        vexa_test::WriteAll(target_, "old\n");
    }
    fs::path target_;
};

// Every step is on the disk before the next one depends on it: the data before the name points at
// it, the name before the caller is told. The owner and mode are set before the file's sync, so
// that the sync covers them too.
TEST_F(AtomicFileTest, WritesSyncsRenamesThenSyncsTheDirectory) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "through a stream" : "through the descriptor");
        std::string temp;
        std::vector<std::string> events;
        {
            vexa::AtomicFile file(target_.c_str());
            ASSERT_TRUE(file.ok()) << std::strerror(errno);
            temp = file.tempPath();
            Listen listen;
            if (stream) {
                ASSERT_NE(nullptr, file.Stream());
                ASSERT_GE(std::fputs("new\n", file.Stream()), 0);
            } else {
                ASSERT_TRUE(file.Write("new\n", 4));
            }
            ASSERT_TRUE(file.SetMode(0644));
            ASSERT_TRUE(file.Commit());
            events = listen.Events();
        }
        std::vector<std::string> expected = {"fsync " + temp + " holding [new\n]"};
        // stdio closes its descriptor inside the C library, out of the log's sight.
        if (!stream) expected.push_back("close " + temp);
        expected.push_back("rename " + temp + " " + target_.string() + " over [old\n]");
        expected.push_back("fsync dir " + dir_.string());
        expected.push_back("close " + dir_.string());
        EXPECT_EQ(expected, events);
        EXPECT_EQ("new\n", vexa_test::ReadAll(target_));
        struct stat st {};
        ASSERT_EQ(0, stat(target_.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 07777);
        EXPECT_EQ(std::set<std::string>{"update.message"}, vexa_test::List(dir_));
        vexa_test::WriteAll(target_, "old\n");
    }
}

// A rename that fails leaves the old file and no temporary file; a directory that cannot be synced
// after the rename leaves the new file in place but is reported, since a power cut may undo it.
TEST_F(AtomicFileTest, FailedStepsAreReportedAndTheTemporaryFileRemoved) {
    const struct {
        const char *name;
        std::atomic<int> &inject;
        vexa::AtomicFile::Step step;
        const char *content;
    } cases[] = {
        {"rename", gRenameErrno, vexa::AtomicFile::Step::Rename, "old\n"},
        {"directory sync", gDirectorySyncErrno, vexa::AtomicFile::Step::SyncDirectory, "new\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            vexa::AtomicFile file(target_.c_str());
            ASSERT_TRUE(file.Write("new\n", 4));
            Listen listen;
            c.inject = EIO;
            errno = 0;
            EXPECT_FALSE(file.Commit());
            EXPECT_EQ(EIO, errno);
            EXPECT_EQ(c.step, file.failedStep());
        }
        EXPECT_EQ(c.content, vexa_test::ReadAll(target_));
        EXPECT_EQ(std::set<std::string>{"update.message"}, vexa_test::List(dir_));
        vexa_test::WriteAll(target_, "old\n");
    }
}

// The key=value writer maps the steps to its codes: the file in place but its directory not
// synced is a failed sync, which the caller must hear of.
TEST_F(AtomicFileTest, TheKeyValueWriterReportsAFailedDirectorySync) {
    const struct {
        const char *name;
        bool existing;
    } cases[] = {{"existing file", true}, {"missing file", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.existing) fs::remove(target_);
        Listen listen;
        gDirectorySyncErrno = EIO;
        EXPECT_EQ(-1, NLIBCFileSetKeyValue(target_.c_str(), "extramsg", "new", "%s=\"%s\"\n"));
        EXPECT_EQ(NLIBC_ERR_WRITE, NLIBCErrorCodeGet());
        EXPECT_EQ(c.existing ? "old\nextramsg=\"new\"\n" : "extramsg=\"new\"\n", vexa_test::ReadAll(target_));
        EXPECT_EQ(std::set<std::string>{"update.message"}, vexa_test::List(dir_));
        // The new file is synced before the rename, the directory after it, in both cases.
        const auto events = listen.Events();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(0u, events[0].rfind("fsync " + dir_.string() + "/update.message.", 0)) << events[0];
        EXPECT_EQ(0u, events[1].rfind("rename ", 0)) << events[1];
        EXPECT_EQ("fsync dir " + dir_.string(), events[2]);
        vexa_test::WriteAll(target_, "old\n");
    }
}

// On a full volume the new version cannot be written: nothing is renamed, the temporary file goes,
// and the old file is as it was.
TEST_F(AtomicFileTest, AFullVolumeLeavesTheOldFileAndNoTemporaryFile) {
    ASSERT_EQ(0, unshare(CLONE_NEWNS)) << std::strerror(errno);
    ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << std::strerror(errno);
    const fs::path vol = dir_ / "vol";
    fs::create_directory(vol);
    ASSERT_EQ(0, mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=64k,mode=0755")) << std::strerror(errno);
    const fs::path target = vol / "update.message";
    vexa_test::WriteAll(target, "old\n");
    vexa_test::FillVolume(vol / "filler");
    const std::string data(3 * 4096, 'n');

    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "through a stream" : "through the descriptor");
        std::vector<std::string> events;
        {
            vexa::AtomicFile file(target.c_str());
            ASSERT_TRUE(file.ok()) << std::strerror(errno);
            Listen listen;
            const bool written = stream ? nullptr != file.Stream() && file.Write(data.data(), data.size())
                                        : file.Write(data.data(), data.size());
            EXPECT_FALSE(written && file.Commit());
            EXPECT_EQ(ENOSPC, errno);
            EXPECT_EQ(vexa::AtomicFile::Step::Write, file.failedStep());
            events = listen.Events();
        }
        for (const std::string &event : events) EXPECT_NE(0u, event.rfind("rename ", 0)) << event;
        EXPECT_EQ("old\n", vexa_test::ReadAll(target));
        EXPECT_EQ((std::set<std::string>{"filler", "update.message"}), vexa_test::List(vol));
    }
    umount2(vol.c_str(), MNT_DETACH);
}

}  // namespace
