#pragma once
// A port configuration file of a test's own: a fresh directory per test, removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orxd {

class ConfigFileFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orxd-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "orxconfig").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Replaces the file's contents with `text`.
    void write(std::string_view text) const
    {
        {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out << text;
        }
        // The loader refuses a file that anyone but root could have written, whatever the umask.
        std::filesystem::permissions(path_, std::filesystem::perms(0644));
    }

    std::filesystem::path dir_;
    std::string path_;
};

}  // namespace orxd
