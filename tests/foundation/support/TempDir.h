// A fresh folder per test, removed with everything in it afterwards, and helpers to fill it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/osError.h"
#include "foundation/osPermFileRef.h"

namespace orvik::test {

// Fixture base for tests that need real files. The helpers take paths relative to the test's
// folder.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        osInitOSError();
        char const* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvik-files-XXXXXX";
        std::string buf = tmpl;
        // mkdtemp replaces the X's in the buffer itself, so buf holds the real name afterwards.
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        fRoot = buf + "/";
        osPermFileRef unset;
        osSetCurrentDirectory(unset);  // each test starts without a current directory
    }
    void TearDown() override {
        osPermFileRef unset;
        // Dropped before the folder is deleted, so no later test inherits a current directory that
        // is gone.
        osSetCurrentDirectory(unset);
        std::error_code ec;
        // The error_code form reports failure without throwing out of the teardown.
        std::filesystem::remove_all(fRoot, ec);
    }

    // An absolute path inside the folder.
    std::string P(std::string const& rel) const { return fRoot + rel; }

    // Creates missing parent folders and replaces existing content.
    void Write(std::string const& rel, std::string const& content) const {
        std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
        std::ofstream out(P(rel), std::ios::binary);
        out << content;
    }
    // A file that can't be opened reads as an empty string, so use Exists to tell the two apart.
    std::string Read(std::string const& rel) const {
        std::ifstream in(P(rel), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(std::string const& rel) const {
        struct stat st;
        // lstat doesn't follow links, so a dangling link exists; IsDir follows them.
        return ::lstat(P(rel).c_str(), &st) == 0;
    }
    bool IsDir(std::string const& rel) const {
        struct stat st;
        return ::stat(P(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    void MakeDir(std::string const& rel) const { std::filesystem::create_directories(P(rel)); }
    // The target is stored as given, not placed under fRoot.
    void Link(std::string const& target, std::string const& rel) const {
        ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
    }
    void SetCurrent(std::string const& rel) const {
        ASSERT_TRUE(osSetCurrentPlatformSpecificPath(P(rel).c_str()));
    }

    // P appends to it without adding a separator.
    std::string fRoot;  // ends with "/"
};

}  // namespace orvik::test
