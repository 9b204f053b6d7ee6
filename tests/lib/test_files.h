// Small file helpers for the tests: whole-file reads and writes, directory listings, a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace vexa_test {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteAll(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::set<std::string> List(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// Writes to `file` until its volume has not a byte left.
inline void FillVolume(const fs::path &file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    for (size_t n : {sizeof block, size_t{1}}) {
        while (write(fd, block, n) == static_cast<ssize_t>(n)) {
        }
    }
    EXPECT_EQ(ENOSPC, errno);
    close(fd);
}

// A fresh directory under /tmp for each test, removed afterwards; never one of the unit's paths.
class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/vexa_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace vexa_test
