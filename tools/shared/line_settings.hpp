#pragma once
// A serial line's settings, as the console client's command line and the port configuration give them.

#include <string>

namespace orxcu {

enum class Parity { none, even, odd };

struct LineSettings {
    unsigned baud = 9600;
    int databits = 8;
    Parity parity = Parity::none;
    int stopbits = 1;
    bool hardware_flow = true;

    bool operator==(const LineSettings&) const = default;
};


// "9600 8N1"
std::string describe(const LineSettings& line);

// True for the speeds the terminal driver can be asked for by name.
bool is_supported_baud(unsigned baud);

}  // namespace orxcu
