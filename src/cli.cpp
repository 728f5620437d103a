/*
 * Turns argv into ServerOptions with CLI11. The defaults are set on the options before parsing, so
 * an option left out keeps them, and a repeated option is a parse error. The port is read as text,
 * checked by check_port during parsing, and converted by port_value only after a successful parse.
 * Help and version print to out and yield status 0; any other parse error prints a usage line to
 * err and yields 1.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <ostream>

namespace orxd {

namespace {

// Decimal 0..65535 with an optional leading "+", nothing else (no blanks, no sign "-", no hex).
std::string check_port(const std::string& text)
{
    // A lone "+" leaves digits empty, so it fails like an empty argument. For example, "+80"
    // passes as 80, "70000" fails on result_out_of_range, and "80x" fails because end stops at
    // 'x'.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return "invalid port '" + text + "': expected a number from 0 to 65535";
    }
    // An empty string is CLI11's sign that the value is valid.
    return {};
}

// This runs only on text that check_port accepted, so the from_chars status is not examined.
std::uint16_t port_value(std::string_view text)
{
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint16_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CLI::App app{kDescription, kProgramName};
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion);
    // A second use of an option throws instead of the last value winning. The two flags also set
    // this policy on themselves.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    ServerOptions options;
    // The port is kept as text so the validator sees exactly what was typed.
    std::string port = "22";
    options.config_path = "/etc/orxconfig";
    options.host_key_path = "/etc/ssh/ssh_host_ed25519_key";
    options.log_filter = "info";

    app.add_option("-c,--config-file", options.config_path, "Path to the config file")
        ->option_text("<config-file> [default: /etc/orxconfig]");
    app.add_option("-p,--port", port, "Listen port")
        ->option_text("<port> [default: 22]")
        ->check(CLI::Validator(check_port, "", "port"));
    app.add_option("-s,--secret-key", options.host_key_path, "Path to ed25519 key")
        ->option_text("<secret-key> [default: /etc/ssh/ssh_host_ed25519_key]");
    app.add_flag("-o,--orx", options.device_mode, "Set when server run on ORX device")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_flag("--no-color", options.no_color, "No color in log messages")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--debug-level", options.log_filter, "Debug level")
        ->option_text("<debug-level> [default: info]");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& e) {
        err << "error: " << e.what() << '\n';
        err << "Usage: " << kProgramName
            << " [-c <config-file>] [-p <port>] [-s <secret-key>] [-o] [--no-color] [--debug-level <debug-level>]\n"
            << "For more information, try '--help'.\n";
        return 1;
    }
    options.port = port_value(port);
    return options;
}

}  // namespace orxd
