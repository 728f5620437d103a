// The unit tests' main: the port configuration loader under test starts this program again as its helper.

#include <gtest/gtest.h>

#include "config/port_config.hpp"

int main(int argc, char** argv)
{
    if (auto status = orxd::port_config_helper_main(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
