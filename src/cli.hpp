#pragma once
// The command line: six options, read once at start and never changed afterwards.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

namespace orxd {

inline constexpr const char* kProgramName = "orxd";
inline constexpr const char* kVersion = "0.1.6";
inline constexpr const char* kDescription = "SSH server with Tamber Reverse SSH console access implementation";

struct ServerOptions {
    std::string config_path;
    std::string host_key_path;
    std::string log_filter;
    std::uint16_t port = 22;
    bool device_mode = false;
    bool no_color = false;
};

// Either the options, or the exit status to end with (help and version print to `out`, errors to `err`).
using CommandLine = std::variant<ServerOptions, int>;

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace orxd
