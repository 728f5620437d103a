#pragma once
// The console login decision: whether an `account:port` login may attach to the port, and to what. A pure
// function of the login, the port's settings as loaded and the account's groups, so that every refusal
// and every program it starts can be read in one place and tested as a table; the channel code only
// loads, looks up, sends and starts.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "config/port_settings.hpp"

namespace orxd {

// What the decision needs to know of the login, as plain values.
struct ConsoleLogin {
    std::string_view account;         // as the client chose it
    std::string_view console_port;    // the port text after the colon, as written
    std::string_view peer;            // the client's "address:port", for the banner
    std::string_view ssh_connection;  // SSH_CONNECTION for the console client; empty when not known
    std::string_view config_path;     // named in the refusal when the configuration cannot be read
    bool device_mode = false;         // on an ORX device (--orx)
    bool colour = false;              // the banner in colour
};

// The console client to start, behind the banner.
struct ConsoleProgram {
    std::string path;                      // the shell that gives way to the console client
    std::vector<std::string> args;         // the shell's arguments
    std::vector<std::string> environment;  // "NAME=value" entries set over the daemon's own, in order
    std::string banner;                    // sent to the client ahead of the program's output
    std::string log_line;                  // the banner as the operational log shows it
    std::string command;                   // the console client's command line, for the log
};

// The text a refused login gets before its channel closes.
struct ConsoleRefusal {
    std::string message;
};

using ConsoleDecision = std::variant<ConsoleProgram, ConsoleRefusal>;

// `port` is what loading the configuration for port_key(login.console_port) gave; `account_groups` the
// account's groups among the port's `groups`, when access_needs_groups (none when the lookup failed:
// nobody is let in through a group then). A configuration that cannot be read refuses
// first; then a port that is not open to the account, before anything of the port's state is told; then
// the port's own refusals (encapsulation on a device, administrative state).
ConsoleDecision decide_console_login(const ConsoleLogin& login, const Result<AsyncPort>& port,
                                     std::span<const std::string> account_groups);

}  // namespace orxd
