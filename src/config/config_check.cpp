/*
 * Runs one console login to a port through the daemon's own loader and checks, and renders the
 * outcome for a terminal. check_port loads the port's record, takes the refusal from the load
 * error or from console_refusal, builds the console command only when nothing refuses, and
 * collects `users` and `groups` names this system does not know. render_check then reads only what
 * check_port filled in, writing label-aligned lines in which file-chosen texts pass through
 * quoted() or visible_text(). render_file_failure covers a file that fails as a whole, where there
 * is no port key.
 */
#include "config/config_check.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/accounts.hpp"
#include "config/console.hpp"
#include "common/text.hpp"

namespace orxd {

namespace {

// Labels are padded to this many columns; the longest label, "console command" (15 characters),
// still leaves a gap before its value.
constexpr int kLabelWidth = 18;

std::string_view adm_state_name(AdmState state)
{
    // Any state other than down is shown as "up".
    return state == AdmState::down ? "down" : "up";
}

std::string_view parity_name(Parity parity)
{
    switch (parity) {
    case Parity::even:
        return "even";
    case Parity::odd:
        return "odd";
    case Parity::none:
        break;
    }
    // Reached for Parity::none and for any value outside the enum.
    return "none";
}

std::string_view flow_control_name(FlowControl flow)
{
    // Every setting other than none is shown as "hardware".
    return flow == FlowControl::none ? "none" : "hardware";
}

// The text as it is when it holds nothing a terminal would act on (quoting it would only escape
// backslashes and double quotes), otherwise its quoted form.
std::string visible_text(std::string_view text)
{
    std::string plain = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') plain += '\\';
        plain += c;
    }
    plain += '"';
    // lossy_utf8 first because quoted() expects valid UTF-8; an ill-formed byte becomes U+FFFD, so
    // the two forms differ and the quoted form is shown.
    std::string rendered = orxd::quoted(lossy_utf8(text));
    return rendered == plain ? std::string(text) : rendered;
}

void add_line(std::string& out, std::string_view label, std::string_view value)
{
    // The nested `{}` takes the width from kLabelWidth; an empty label leaves only the indent, so
    // continuation lines line up under the value column.
    out += fmt::format("  {:<{}}{}\n", label, kLabelWidth, value);
}

// A message as sent to a client, line by line: carriage returns dropped, control characters shown.
std::vector<std::string> message_lines(std::string_view message)
{
    std::vector<std::string> lines;
    std::string_view rest = message;
    while (rest.ends_with("\r\n")) rest.remove_suffix(2);
    // Trailing CR LF pairs were cut first, so a message's final "\r\n" yields no empty last line:
    // "A\r\nB\r\n" becomes the lines "A" and "B". An empty message still yields one empty line.
    while (true) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Only a CR just before the LF is dropped; any other CR stays and visible_text shows it as
        // \r.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(visible_text(line));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> unknown_names(const std::optional<std::vector<std::string>>& names,
                                       bool (*exists)(const std::string&))
{
    std::vector<std::string> unknown;
    // A list the file leaves unset has nothing to check. A name listed twice is reported twice.
    if (!names) return unknown;
    for (const std::string& name : *names) {
        if (!exists(name)) unknown.push_back(name);
    }
    return unknown;
}

}  // namespace

PortCheck check_port(const std::string& config_path, const std::string& port_key, bool device_mode)
{
    // A failed load sets `refusal`, so whenever `refusal` is empty `settings` holds a value and
    // the dereference on the next line is sound.
    PortCheck check{port_key, load_port_config(config_path, port_key), std::nullopt, {}, {}, {}};
    if (!check.settings) {
        check.refusal = config_error_message(port_key, config_path, check.settings.error().describe());
    } else {
        check.refusal = console_refusal(*check.settings, port_key, device_mode);
    }
    if (!check.refusal) check.command = console_command(*check.settings, port_key);
    // Unknown names are collected even for a refused port, as long as its record loaded.
    if (check.settings) {
        check.unknown_users = unknown_names(check.settings->users, user_exists);
        check.unknown_groups = unknown_names(check.settings->groups, group_exists);
    }
    return check;
}

namespace {

std::string name_list(const std::vector<std::string>& names)
{
    // An empty list gives an empty string; callers that must show an empty list write "(none)"
    // themselves.
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + orxd::quoted(lossy_utf8(name));
    }
    return text;
}

}  // namespace

std::string render_check(const PortCheck& check)
{
    // The login name drops the key's first character, the "a" that port_key() puts in front: key
    // "a5" shows as "<account>:5".
    std::string out = fmt::format("port {} (login name <account>:{})\n", check.port_key,
                                  visible_text(std::string_view(check.port_key).substr(1)));
    if (check.settings) {
        const AsyncPort& p = *check.settings;
        add_line(out, "adm-state", adm_state_name(p.adm_state));
        add_line(out, "baudrate", std::to_string(p.baudrate));
        add_line(out, "parity", parity_name(p.parity));
        add_line(out, "flow-control", flow_control_name(p.flow_control));
        add_line(out, "stopbits", std::to_string(p.stopbits));
        add_line(out, "databits", std::to_string(p.databits));
        add_line(out, "escape-break", orxd::quoted(lossy_utf8(p.escape_break)));
        add_line(out, "escape-char", orxd::quoted(lossy_utf8(p.escape_char)));
        add_line(out, "escape-terminate", orxd::quoted(lossy_utf8(p.escape_terminate)));
        add_line(out, "encapsulation", orxd::quoted(lossy_utf8(p.encapsulation)));
        // The port service's settings are shown only where the file sets them.
        if (p.history_size != AsyncPort::kDefaultHistorySize) {
            add_line(out, "history-size", std::to_string(p.history_size));
        }
        // Shown only when the file sets it.
        if (p.account_slots) add_line(out, "account-slots", std::to_string(*p.account_slots));
        if (!p.readonly_users.empty()) add_line(out, "readonly-users", name_list(p.readonly_users));
        if (!p.readonly_groups.empty()) add_line(out, "readonly-groups", name_list(p.readonly_groups));
        // Who may attach, where the file says; a list that names no one is shown as such.
        if (p.users) add_line(out, "users", p.users->empty() ? "(none)" : name_list(*p.users));
        if (p.groups) add_line(out, "groups", p.groups->empty() ? "(none)" : name_list(*p.groups));
    }
    for (const std::string& name : check.unknown_users) {
        add_line(out, "warning", fmt::format("no user {} on this system", orxd::quoted(lossy_utf8(name))));
    }
    for (const std::string& name : check.unknown_groups) {
        add_line(out, "warning", fmt::format("no group {} on this system", orxd::quoted(lossy_utf8(name))));
    }
    if (check.refusal) {
        bool first = true;
        // The first line of the refusal carries the "refused" label; later lines get an empty
        // label so they sit under it.
        for (const std::string& line : message_lines(*check.refusal)) {
            add_line(out, first ? "refused" : "", line);
            first = false;
        }
    } else {
        add_line(out, "console command", visible_text(check.command));
    }
    return out;
}

std::string render_file_failure(const std::string& config_path, const Error& error)
{
    std::string out = fmt::format("{}: every console login is refused:\n", visible_text(config_path));
    // Built exactly as a login's message would be, with the text "a<N>" in place of a port key;
    // the lines are indented two spaces, not aligned to labels.
    for (const std::string& line : message_lines(config_error_message("a<N>", config_path, error.describe()))) {
        out += "  " + line + "\n";
    }
    return out;
}

}  // namespace orxd
