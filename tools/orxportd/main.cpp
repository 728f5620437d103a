// orxportd: the port service. Keeps every console port of the configuration open, records what each
// console prints (history and log file), and lets several orxcu clients share a port.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/log.hpp"
#include "config/port_config.hpp"
#include "orxportd/service.hpp"

int main(int argc, char** argv)
{
    // The configuration is evaluated in a fresh start of this program, under a deadline.
    if (auto status = orxd::port_config_helper_main(argc, argv)) return *status;
    orxportd::ServiceOptions options;
    CLI::App app{"Keeps the console ports open, records their output and lets several users share each", "orxportd"};
    app.set_version_flag("-V,--version", std::string("orxportd ") + ORXPORTD_VERSION);
    app.add_option("-c,--config-file", options.config_path, "Path to the port configuration file")
        ->capture_default_str();
    app.add_option("--run-dir", options.run_dir, "Directory of the ports' sockets")->capture_default_str();
    app.add_option("--log-dir", options.log_dir, "Directory of the ports' log files")->capture_default_str();
    app.add_option("--dev-dir", options.dev_dir, "Directory of the port.a<N> devices")->capture_default_str();
    app.add_option("--queue-size", options.limits.user_queue,
                   "Bytes a user may fall behind the console before the oldest are skipped")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{4096}, std::size_t{64} << 20));
    app.add_option("--log-max-size", options.limits.log_max_size,
                   "Bytes of console output a port's log file may reach before output goes unlogged until it "
                   "is rotated (the service's own lines are always written)")
        ->capture_default_str()
        ->check(CLI::Range(std::uint64_t{4096}, std::uint64_t{1} << 40));
    app.add_option("--account-slots", options.limits.account_slots,
                   "Sessions one account may have attached to one port at once")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, options.limits.max_users));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    // The journal keeps standard error; info unless ORXD_LOG says otherwise.
    const char* filter = std::getenv("ORXD_LOG");
    orxd::log::install(std::make_unique<orxd::log::Logger>(
        orxd::log::Filter::parse(filter != nullptr ? filter : "info",
                                 [](std::string_view problem) { std::fprintf(stderr, "%.*s\n", int(problem.size()), problem.data()); }),
        false, 2, [] { return std::chrono::system_clock::now(); }));
    return orxportd::Service(std::move(options)).run();
}
