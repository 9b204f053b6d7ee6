// Small file helpers for the tests: whole-file reads and writes, directory listings, a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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
