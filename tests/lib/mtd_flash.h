// The unit's flash as the MTD tests see it: whole windows read and written through their devices,
// the driver's own answer to MEMGETINFO, FIS entries, and the flash's operations log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <vexa/mtd.h>

#include "child_run.h"
#include "error_sentinel.h"
#include "logged_lines.h"
#include "test_files.h"

namespace mtd_test {

using Bytes = std::string;

inline std::string Device(int n) { return "/dev/mtd" + std::to_string(n); }

// MEMGETINFO asked directly, not through the library under test.
inline mtd_info_user DriverInfo(const std::string &dev) {
    mtd_info_user info = {};
    const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_LE(0, fd) << dev << ": " << std::strerror(errno);
    if (fd < 0) return info;
    EXPECT_EQ(0, ioctl(fd, MEMGETINFO, &info)) << dev << ": " << std::strerror(errno);
    close(fd);
    return info;
}

// The window's bytes as a reader of the device gets them, up to its end.
inline Bytes ReadDevice(const std::string &dev) {
    Bytes bytes;
    const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_LE(0, fd) << dev << ": " << std::strerror(errno);
    if (fd < 0) return bytes;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

// Writes bytes at offset of the window; on NOR flash only erased bits take them whole.
inline void WriteDevice(const std::string &dev, uint32_t offset, const Bytes &bytes) {
    const int fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_LE(0, fd) << dev << ": " << std::strerror(errno);
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
    const int err = errno;
    close(fd);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), n) << dev << ": " << std::strerror(err);
}

// A FIS entry of that name and values, every other byte as erased flash leaves it.
inline FisImageDesc Entry(const std::string &name, uint32_t base, uint32_t size, uint32_t dataLength) {
    FisImageDesc entry;
    std::memset(&entry, 0xFF, sizeof entry);
    std::memset(entry.name, 0, sizeof entry.name);
    std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof entry.name));
    entry.flash_base = base;
    entry.size = size;
    entry.data_length = dataLength;
    return entry;
}

inline Bytes AsBytes(const FisImageDesc &entry) {
    return Bytes(reinterpret_cast<const char *>(&entry), sizeof entry);
}

// The entries of a directory as its raw bytes hold them, up to the erased one that ends it.
inline std::vector<FisImageDesc> Entries(const Bytes &directory) {
    std::vector<FisImageDesc> entries;
    for (size_t at = 0; at + sizeof(FisImageDesc) <= directory.size(); at += sizeof(FisImageDesc)) {
        if (static_cast<unsigned char>(directory[at]) == 0xFF) break;
        FisImageDesc entry;
        std::memcpy(&entry, directory.data() + at, sizeof entry);
        entries.push_back(entry);
    }
    return entries;
}

inline std::string Name(const FisImageDesc &entry) { return std::string(entry.name, strnlen(entry.name, 16)); }

// The flash image itself, as the daemon keeps it: the bytes around a window.
constexpr const char *kFlashImage = "/.testbed/flash.img";
inline Bytes FlashImage() { return vexa_test::ReadAll(kFlashImage); }

// The flash's operations log from the moment it was made: one line per open, close, read, write
// and request, without the requesting program's name.
class FlashLog {
public:
    // The mark falls where every earlier open has its close, so no late close of an earlier
    // reader counts as this one's.
    FlashLog() : mark_(0) {
        Lines();
        mark_ = vexa_test::ReadAll(kLog).size();
    }

    // The lines since the mark, once every open among them has its close: a close reaches the
    // daemon a moment after the descriptor's close(2) has returned. After a few seconds without
    // that, the lines as they stand (and Balanced() tells).
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (int attempt = 0; attempt < 100; ++attempt) {
            lines = Read();
            if (Balanced(lines)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lines;
    }

    // Lines() without the opens and closes: the requests, reads and writes alone.
    std::vector<std::string> Requests() const {
        std::vector<std::string> requests;
        for (const std::string &line : Lines()) {
            if (!IsOpen(line) && !IsClose(line)) requests.push_back(line);
        }
        return requests;
    }

    // As many closes as successful opens.
    static bool Balanced(const std::vector<std::string> &lines) {
        long open = 0;
        for (const std::string &line : lines) {
            if (IsOpen(line) && line.size() > 5 && line.compare(line.size() - 5, 5, " -> 0") == 0) ++open;
            if (IsClose(line)) --open;
        }
        return open == 0;
    }
    static bool IsOpen(const std::string &line) { return line.rfind("open ", 0) == 0; }
    static bool IsClose(const std::string &line) { return line.rfind("close ", 0) == 0; }

private:
    static constexpr const char *kLog = "/.testbed/mtd.log";

    std::vector<std::string> Read() const {
        const std::string log = vexa_test::ReadAll(kLog);
        std::istringstream text(mark_ < log.size() ? log.substr(mark_) : std::string());
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }

    size_t mark_;
};

const std::string kErr = std::to_string(LOG_ERR) + " ";

// "NAME(LINE): TEXT" at the error priority, as one regular expression.
inline std::string AtLine(const std::string &func, const std::string &text) {
    return kErr + func + "\\([0-9]+\\): " + text + "\n";
}

// Every test: no descriptor left open, in this process nor at the flash; nothing recorded in the
// library's error record.
class MtdTest : public ::testing::Test {
protected:
    void SetUp() override {
        vexa_test::TakeLogged();
        vexa_test::MarkErrorRecord();
        fds_ = proc_test::CountOpenFds();
    }
    void TearDown() override {
        EXPECT_EQ(fds_, proc_test::CountOpenFds()) << "a descriptor was left open";
        EXPECT_TRUE(FlashLog::Balanced(wholeTest_.Lines())) << "an open of the flash was never closed";
        EXPECT_TRUE(vexa_test::ErrorRecordUntouched());
    }
    int fds_ = 0;
    FlashLog wholeTest_;
};

}  // namespace mtd_test
