#include "cli.hpp"

#include <iostream>

int main(int argc, char** argv)
{
    auto parsed = orxd::parse_command_line(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    return 0;
}
