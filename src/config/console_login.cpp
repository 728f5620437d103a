#include "config/console_login.hpp"

#include <utility>

#include "common/text.hpp"
#include "config/console.hpp"

namespace orxd {

namespace {

std::string setting(std::string_view name, std::string_view value)
{
    std::string entry(name);
    entry += '=';
    entry += value;
    return entry;
}

ConsoleProgram console_program(const ConsoleLogin& login, const AsyncPort& port, std::string_view key)
{
    ConsoleProgram program;
    program.command = console_command(port, key);
    // The shell gives way to the console client, so that the session reports the client's own exit, a
    // signal included, and not the shell's rendering of it as a number.
    program.path = "/bin/sh";
    program.args = {"-c", "exec " + program.command};
    // Who is attached from where, for the console client's notices and records.
    program.environment = {setting("USER", login.account), setting("LOGNAME", login.account)};
    if (!login.ssh_connection.empty()) program.environment.push_back(setting("SSH_CONNECTION", login.ssh_connection));
    program.banner = console_banner(login.account, login.console_port, login.peer, login.colour);
    // The log shows the account as every record does, escaped; the client gets it as it chose it.
    program.log_line =
        strip_terminal_sequences(console_banner(escape_controls(login.account), login.console_port, login.peer, false));
    return program;
}

}  // namespace

ConsoleDecision decide_console_login(const ConsoleLogin& login, const Result<AsyncPort>& port,
                                     std::span<const std::string> account_groups)
{
    const std::string key = port_key(login.console_port);
    if (!port) return ConsoleRefusal{config_error_message(key, login.config_path, port.error().describe())};
    if (!port_open_to(*port, login.account, account_groups)) return ConsoleRefusal{access_message(key, login.account)};
    if (auto refusal = console_refusal(*port, key, login.device_mode)) return ConsoleRefusal{std::move(*refusal)};
    return console_program(login, *port, key);
}

}  // namespace orxd
