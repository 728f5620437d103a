/*
 * Checks a baud rate against a fixed list of supported rates and renders line settings as short
 * text: rate, then data bits, a parity letter and stop bits, such as "9600 8N1".
 */
#include "shared/line_settings.hpp"

#include <algorithm>
#include <array>

namespace orxcu {
namespace {

constexpr std::array kBauds = {50u,     75u,     110u,    134u,     150u,     200u,     300u,     600u,
                               1200u,   1800u,   2400u,   4800u,    9600u,    19200u,   38400u,   57600u,
                               115200u, 230400u, 460800u, 500000u,  576000u,  921600u,  1000000u, 1152000u,
                               1500000u, 2000000u, 2500000u, 3000000u, 3500000u, 4000000u};

}  // namespace

bool is_supported_baud(unsigned baud)
{
    // A rate outside the list, 0 included, is unsupported.
    return std::find(kBauds.begin(), kBauds.end(), baud) != kBauds.end();
}

std::string describe(const LineSettings& line)
{
    // Any parity other than none or even is written as 'O'.
    const char parity = line.parity == Parity::none ? 'N' : line.parity == Parity::even ? 'E' : 'O';
    return std::to_string(line.baud) + ' ' + std::to_string(line.databits) + parity + std::to_string(line.stopbits);
}

}  // namespace orxcu
