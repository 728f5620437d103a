#pragma once
// Checking the port configuration before users do: for each console port, what a console login to it
// meets (the port's settings and the console client's command line, or the message that refuses it),
// found by the daemon's own loader and checks.

#include <optional>
#include <string>
#include <vector>

#include "config/port_config.hpp"

namespace orxd {

struct PortCheck {
    std::string port_key;
    Result<AsyncPort> settings;          // the port's record, or the error that refuses every login to it
    std::optional<std::string> refusal;  // the message a console login gets instead, as sent (CR LF)
    std::string command;                 // the console client's command line, when it is started
    std::vector<std::string> unknown_users;   // named in the port's `users`, unknown to this system
    std::vector<std::string> unknown_groups;  // named in the port's `groups`, unknown to this system

    bool attaches() const { return !refusal.has_value(); }
};

// One console login to the port, as the daemon (with --orx when `device_mode`) would handle it now.
PortCheck check_port(const std::string& config_path, const std::string& port_key, bool device_mode);

// The port's settings and command, or its refusal, as indented lines for a terminal.
std::string render_check(const PortCheck& check);

// The message every console login gets when the file as a whole fails (`error` from list_port_keys),
// with "a<N>" for the port key.
std::string render_file_failure(const std::string& config_path, const Error& error);

}  // namespace orxd
