// orxd: SSH server daemon with reverse-SSH access to serial consoles.

#include <fcntl.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "allocator.hpp"
#include "cli.hpp"
#include "engine.hpp"
#include "host_key.hpp"
#include "common/log.hpp"
#include "pam/pam_broker_process.hpp"
#include "config/port_config.hpp"
#include "reaper.hpp"
#include "server.hpp"
#include "common/text.hpp"

namespace {

constexpr int kFatalStatus = 101;

// Test hooks: the integration tests shorten the login grace time and the keepalive interval through
// these variables (whole seconds) instead of waiting minutes. The command line is fixed, so they are not
// options; each is read once, at start.
std::chrono::seconds test_seconds(const char* name, std::chrono::seconds standard)
{
    const char* text = std::getenv(name);
    if (text == nullptr) return standard;
    unsigned seconds = 0;
    const char* end = text + std::strlen(text);
    auto [rest, error] = std::from_chars(text, end, seconds);
    if (error != std::errc() || rest != end || seconds == 0) {
        orxd::log::warn(orxd::log::kMain, "Ignoring {}: not a positive number of seconds", name);
        return standard;
    }
    return std::chrono::seconds(seconds);
}

// Test hook: the integration tests have sessions write their login records to files of their own.
orxd::LoginRecordFiles login_record_files()
{
    orxd::LoginRecordFiles files;
    if (const char* utmp = std::getenv("ORXD_TEST_UTMP")) files.utmp = utmp;
    if (const char* wtmp = std::getenv("ORXD_TEST_WTMP")) files.wtmp = wtmp;
    return files;
}

void prepare_log_environment(const orxd::ServerOptions& options)
{
    if (options.no_color) ::setenv("ORXD_LOG_STYLE", "never", 1);
    const char* filter = std::getenv("ORXD_LOG");
    if (filter == nullptr || !orxd::is_valid_utf8(filter)) ::setenv("ORXD_LOG", options.log_filter.c_str(), 1);
    orxd::log::init_from_environment();
}

int run(const orxd::ServerOptions& options)
{
    prepare_log_environment(options);

    // Before the first thread (the PAM broker's supervisor), which inherits the blocked signals.
    if (auto blocked = orxd::block_stop_signals(); !blocked) {
        std::cerr << "Error: " << blocked.error().describe() << '\n';
        return kFatalStatus;
    }
    auto pam = orxd::PamBroker::start();
    if (!pam) {
        std::cerr << "Error: " << pam.error().describe() << '\n';
        return kFatalStatus;
    }

    auto key = orxd::obtain_host_key(options.host_key_path);
    if (!key) {
        std::cerr << "Error: " << key.error().describe() << '\n';
        return kFatalStatus;
    }
    auto bind = orxd::make_engine(std::move(*key));
    if (!bind) {
        std::cerr << "Error: " << bind.error().describe() << '\n';
        return kFatalStatus;
    }

    orxd::log::info(orxd::log::kMain, "orxd-{} listening on  0.0.0.0:{}", orxd::kVersion, options.port);
    auto listener = orxd::listen_on(options.port);
    if (!listener) {
        std::cerr << "Error: " << listener.error().describe() << '\n';
        return kFatalStatus;
    }

    // IPv6 clients are served where the host has IPv6; without it the daemon serves IPv4 as before.
    orxd::Fd ipv6_listener;
    if (auto ipv6 = orxd::listen_on_ipv6(options.port)) {
        orxd::log::info(orxd::log::kMain, "orxd-{} listening on  [::]:{}", orxd::kVersion, options.port);
        ipv6_listener = std::move(*ipv6);
    } else {
        orxd::log::warn(orxd::log::kMain, "Not listening for IPv6 clients: {}", ipv6.error().describe());
    }

    // Should no new PAM broker start, logins are impossible: the accept loop ends, and so does the daemon.
    pam->stop_serving_on_failure(orxd::Fd(::fcntl(listener->get(), F_DUPFD_CLOEXEC, 0)));
    orxd::Reaper reaper;
    orxd::ServerContext context{options, bind->get(), reaper, *pam,
                                test_seconds("ORXD_TEST_LOGIN_GRACE_SECONDS", orxd::kLoginGraceTime)};
    context.keepalive.interval = test_seconds("ORXD_TEST_KEEPALIVE_SECONDS", context.keepalive.interval);
    context.login_records = login_record_files();
    const int status = orxd::serve(context, std::move(*listener), std::move(ipv6_listener));
    if (auto failure = pam->failure()) {
        std::cerr << "Error: " << failure->describe() << '\n';
        return kFatalStatus;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // Started again by itself: as the PAM broker, or to evaluate the port configuration for one console login.
    if (orxd::started_as_pam_broker()) orxd::run_pam_broker();
    if (auto status = orxd::port_config_helper_main(argc, argv)) return *status;
    orxd::apply_allocator_settings(argv);
    // A client that goes away mid-write must cost an EPIPE, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto parsed = orxd::parse_command_line(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    int status = kFatalStatus;
    try {
        status = run(std::get<orxd::ServerOptions>(parsed));
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << '\n';
    }
    // Every connection has written its records by now, but their threads may still be on their way out,
    // and OpenSSL's thread-exit handlers use the library's global state: exit's clean-ups (OpenSSL's among
    // them) would free that state under them. Nothing of the daemon's is left to flush but the streams.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}
