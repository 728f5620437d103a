#pragma once
// A port configuration file of a test's own: a fresh directory per test, removed afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support.hpp"

namespace orxd {

class ConfigFileFixture : public ::testing::Test {
protected:
    // Replaces the file's contents with `text`. The loader refuses a file that anyone but root could have
    // written, whatever the umask.
    void write(std::string_view text) const { dir_.write("orxconfig", text, std::filesystem::perms(0644)); }

    const testing_support::TempDir dir_{"orxd-config"};
    const std::string path_ = dir_ / "orxconfig";
};

}  // namespace orxd
