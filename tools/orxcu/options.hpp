#pragma once
// The console client's command line, as orxd writes it:
//   orxcu port.<key> -s<baud> -t<databits><N|E|O><stopbits> [--nohwfc] -E <char> --break <seq> --exit <seq>
//         [--service-only]

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shared/line_settings.hpp"

namespace orxcu {

using orxd::Result;

struct Options {
    std::string port;  // "port.<key>", the device's name in the device directory
    LineSettings line;
    std::optional<unsigned char> escape;  // none: escapes are off
    std::string break_sequence;           // empty: no break escape
    std::string exit_sequence;            // empty: no exit escape
    // The port's table names read-only or access lists, which only the port service enforces: the
    // device is never opened directly, whatever state the service is in.
    bool service_only = false;
};

enum class Request { run, help, version };

struct CommandLine {
    Request request = Request::run;
    Options options;
};

// Parses the arguments after the program name. -s and -t take their value attached (-s9600) or as
// the next argument; -E, --break and --exit take the next argument, which may be empty, or an
// attached value (-E^], --break=b). Every option may be given once; --help or --version anywhere
// wins over everything else.
Result<CommandLine> parse_command_line(std::span<const std::string_view> args);

// The escape character: empty text disables escapes, a single byte stands for itself, and caret
// notation names a control character: ^@ and ^A..^Z (either case), ^[ ^\ ^] ^^ ^_ and ^? (DEL).
Result<std::optional<unsigned char>> parse_escape_char(std::string_view text);

// How a byte is shown to the user: caret notation for control characters, \xNN above ASCII.
std::string visible(std::string_view bytes);


std::string_view help_text();

}  // namespace orxcu
