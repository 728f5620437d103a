// orxd-checkconfig: shows what a console login to each port of the configuration file meets, using the
// daemon's own loader and checks, so that a mistake is found before a user hits it.

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "config/config_check.hpp"
#include "config/console.hpp"
#include "config/port_config.hpp"

namespace {

// Exit statuses, as the manual page lists them.
constexpr int kAllReadable = 0;
// Returned when the file cannot be read or lists no port, or when any checked port has a
// configuration error.
constexpr int kConfigurationError = 1;
// Returned for a malformed command line, including a port argument that fails check_port_number.
constexpr int kUsage = 2;

struct Options {
    std::string config_path = "/etc/orxconfig";
    bool device_mode = false;
    // Empty means every port key that list_port_keys finds in the file.
    std::vector<std::string> ports;
};

// Validator for the port arguments: CLI11 accepts on an empty return and reports any other text,
// so "12" passes while "a1", "-3" and "" fail.
std::string check_port_number(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return "invalid port '" + text + "': expected the digits after the colon of a login name";
    }
    return {};
}

// Resolves the keys to check, prints each port's report and then a one-line summary, and returns 1
// only for configuration errors, so ports refused by their settings still give 0.
int check(const Options& options)
{
    std::vector<std::string> keys;
    if (options.ports.empty()) {
        auto listed = orxd::list_port_keys(options.config_path);
        if (!listed) {
            std::cout << orxd::render_file_failure(options.config_path, listed.error());
            return kConfigurationError;
        }
        keys = std::move(*listed);
        if (keys.empty()) {
            std::cout << options.config_path << ": no console port (a table under a key a<N>) found\n";
            return kConfigurationError;
        }
    } else {
        // Each given number becomes a key through orxd::port_key with no deduplication, so a port
        // named twice is checked and counted twice.
        for (const std::string& port : options.ports) keys.push_back(orxd::port_key(port));
    }

    int attached = 0;
    int refused = 0;
    int errors = 0;
    for (const std::string& key : keys) {
        const orxd::PortCheck result = orxd::check_port(options.config_path, key, options.device_mode);
        std::cout << orxd::render_check(result);
        // A result without settings is a configuration error; otherwise attaches() separates
        // attached from refused.
        if (!result.settings) {
            ++errors;
        } else if (result.attaches()) {
            ++attached;
        } else {
            ++refused;
        }
    }
    // For example, three keys with one error print "3 ports: 2 attached, 0 refused by their
    // settings, 1 with configuration errors".
    std::cout << keys.size() << (keys.size() == 1 ? " port: " : " ports: ") << attached << " attached, " << refused
              << " refused by their settings, " << errors << " with configuration errors\n";
    return errors == 0 ? kAllReadable : kConfigurationError;
}

}  // namespace

// Help and version go to standard output and exit 0; any other parse failure is reported on
// standard error with status 2.
int main(int argc, char** argv)
{
    // Started again by itself to evaluate the configuration, as the daemon does, under the same deadline.
    if (auto status = orxd::port_config_helper_main(argc, argv)) return *status;
    CLI::App app{"Shows what a console login to each port of the orxd configuration meets", "orxd-checkconfig"};
    app.set_version_flag("-V,--version", std::string("orxd-checkconfig ") + ORXD_CHECKCONFIG_VERSION);
    Options options;
    app.add_option("-c,--config-file", options.config_path, "Path to the config file")
        ->option_text("<config-file> [default: /etc/orxconfig]");
    app.add_flag("-o,--orx", options.device_mode, "Check as orxd --orx does (the port's encapsulation)");
    app.add_option("port", options.ports, "Ports to check, as in a login name account:port (default: every port)")
        ->check(CLI::Validator(check_port_number, "", "port"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << '\n'
                  << "Usage: orxd-checkconfig [-c <config-file>] [-o] [port...]\n"
                  << "For more information, try '--help'.\n";
        return kUsage;
    }
    return check(options);
}
