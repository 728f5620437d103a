/*
 * Builds the fixed texts and decisions of a console attach from a loaded AsyncPort: the console
 * client's shell command, the greeting banner, the refusal messages ending in CR LF, and the
 * access and read-only rules. Access is decided in two steps. access_needs_groups and
 * read_only_needs_groups say whether the caller must look up the account's groups. port_lets_in
 * and kept_read_only then take the lookup result, or its failure. Banner colour follows
 * CLICOLOR_FORCE, NO_COLOR and CLICOLOR, read once per process.
 */
#include "config/console.hpp"

#include "common/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>


namespace orxd {

namespace {

char parity_letter(Parity parity)
{
    switch (parity) {
    case Parity::even:
        return 'E';
    case Parity::odd:
        return 'O';
    case Parity::none:
        break;
    }
    // Reached for Parity::none and for any value outside the enum.
    return 'N';
}

void append_piece(std::string& out, std::string_view text, std::string_view codes, bool colour)
{
    if (!colour) {
        out += text;
        return;
    }
    // Each piece is wrapped in its own SGR sequence and reset, so the plain spaces between pieces
    // carry no colour.
    out += "\x1b[";
    out += codes;
    out += 'm';
    out += text;
    out += "\x1b[0m";
}

bool set_and_not_zero(const char* value)
{
    // Any value other than exactly "0" counts as set, so "00" or "no" still forces colour.
    return value != nullptr && std::strcmp(value, "0") != 0;
}

}  // namespace

std::string port_key(std::string_view console_port)
{
    // The text is not checked: "5" gives "a5".
    std::string key = "a";
    key += console_port;
    return key;
}

std::string console_command(const AsyncPort& port, std::string_view port_key)
{
    // With 9600 baud, 8 data bits, no parity, 1 stop bit and no flow control, the command begins
    // "/bin/orxcu port.a5 -s9600 -t8N1 --nohwfc -E ".
    std::string command = "/bin/orxcu port.";
    command += port_key;
    command += " -s" + std::to_string(port.baudrate);
    command += " -t" + std::to_string(port.databits) + parity_letter(port.parity) + std::to_string(port.stopbits);
    // The space before the flow option is written even when the option is empty.
    command += ' ';
    if (port.flow_control == FlowControl::none) {
        command += "--nohwfc";
    }
    // Quoted rather than pasted between quotes, so an escape text with a single quote stays one argument.
    command += " -E " + shell_quote(port.escape_char);
    command += " --break " + shell_quote(port.escape_break);
    command += " --exit " + shell_quote(port.escape_terminate);
    // Added when any read-only or access list is set.
    if (port_served_only_by_service(port)) {
        command += " --service-only";
    }
    return command;
}

bool port_served_only_by_service(const AsyncPort& port)
{
    // An access list that is present but empty still counts, since it refuses everyone.
    return !port.readonly_users.empty() || !port.readonly_groups.empty() || port.users.has_value() ||
           port.groups.has_value();
}

std::string console_banner(std::string_view account, std::string_view console_port, std::string_view peer,
                           bool colour)
{
    constexpr std::string_view kBlue = "34";
    // For example: "User alice try connect to serial port.a5 from <peer>", then "\r\n\n". The
    // account is italic blue ("3;34") and the rest is blue.
    std::string banner;
    append_piece(banner, "User", kBlue, colour);
    banner += ' ';
    append_piece(banner, account, "3;34", colour);
    banner += ' ';
    append_piece(banner, "try connect to serial port.a", kBlue, colour);
    append_piece(banner, console_port, kBlue, colour);
    banner += ' ';
    append_piece(banner, "from", kBlue, colour);
    banner += ' ';
    append_piece(banner, peer, kBlue, colour);
    banner += "\r\n\n";
    return banner;
}

bool banner_colour_wanted(const char* clicolor_force, const char* no_color, const char* clicolor,
                          bool stdout_is_tty)
{
    // CLICOLOR_FORCE outranks NO_COLOR; NO_COLOR turns colour off whenever it is set, even to an
    // empty value.
    if (set_and_not_zero(clicolor_force)) {
        return true;
    }
    if (no_color != nullptr) {
        return false;
    }
    // CLICOLOR unset or anything but "0" allows colour, but only on a terminal.
    return (clicolor == nullptr || std::strcmp(clicolor, "0") != 0) && stdout_is_tty;
}

bool banner_colour()
{
    // Decided once per process, at the first banner.
    static const bool colour = banner_colour_wanted(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                                                    std::getenv("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
    return colour;
}

std::optional<std::string> console_refusal(const AsyncPort& port, std::string_view port_key, bool device_mode)
{
    // The encapsulation is checked first, so on a device a port that is both down and wrongly
    // encapsulated gets the encapsulation message.
    if (device_mode && port.encapsulation != kReverseSshEncapsulation) return encapsulation_message(port_key);
    if (port.adm_state == AdmState::down) return adm_down_message(port_key);
    return std::nullopt;
}

bool port_open_to(const AsyncPort& port, std::string_view account, std::span<const std::string> account_groups)
{
    // Once either list is present, a list that is absent admits no one: with only `users` set,
    // group membership never helps.
    if (!port.users && !port.groups) return true;
    const auto names = [](const std::optional<std::vector<std::string>>& list, std::string_view name) {
        return list && std::find(list->begin(), list->end(), name) != list->end();
    };
    if (names(port.users, account)) return true;
    return std::any_of(account_groups.begin(), account_groups.end(),
                       [&](const std::string& group) { return names(port.groups, group); });
}

namespace {

bool names(const std::vector<std::string>& list, std::string_view name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool access_needs_groups(const AsyncPort& port, std::string_view account)
{
    // With users ["alice"] and groups ["ops"], alice needs no lookup but bob does; a port without
    // `groups` never needs one.
    return port.groups && !(port.users && names(*port.users, account));
}

bool port_lets_in(const AsyncPort& port, std::string_view account, const GroupLookup& account_groups)
{
    // A failed lookup is treated as an empty group list, so only `users` can admit the account.
    // The empty list is static so the span never points at a temporary.
    static const std::vector<std::string> none;
    return port_open_to(port, account, std::span<const std::string>(account_groups ? *account_groups : none));
}

bool read_only_needs_groups(const AsyncPort& port, std::string_view account)
{
    return !port.readonly_groups.empty() && !names(port.readonly_users, account);
}

bool kept_read_only(const AsyncPort& port, std::string_view account, const GroupLookup& readonly_groups)
{
    // A name in readonly-users settles the matter without a group lookup.
    if (names(port.readonly_users, account)) return true;
    // No readonly-groups list, or the name already matched above: not read-only.
    if (!read_only_needs_groups(port, account)) return false;
    if (!readonly_groups) return true;
    // Read-only when any looked-up group is named in readonly-groups.
    return std::any_of(readonly_groups->begin(), readonly_groups->end(),
                       [&](const std::string& group) { return names(port.readonly_groups, group); });
}

std::string access_message(std::string_view port_key, std::string_view account)
{
    std::string message = "Port ";
    message += port_key;
    message += " is not open to user ";
    message += account;
    message += "\r\n";
    return message;
}

std::string config_error_message(std::string_view port_key, std::string_view config_path,
                                 std::string_view display)
{
    // The result has the form "Error reading config for port a5 from <path>:\r\n<display>\r\n", so
    // `display` starts on a line of its own.
    std::string message = "Error reading config for port ";
    message += port_key;
    message += " from ";
    message += config_path;
    message += ":\r\n";
    message += display;
    message += "\r\n";
    return message;
}

std::string encapsulation_message(std::string_view port_key)
{
    std::string message = "Port ";
    message += port_key;
    message += " encapsulation is not 'tamber-like-reverse-ssh'\r\n";
    return message;
}

std::string adm_down_message(std::string_view port_key)
{
    std::string message = "Port ";
    message += port_key;
    message += " adm state is DOWN\r\n";
    return message;
}

}  // namespace orxd
