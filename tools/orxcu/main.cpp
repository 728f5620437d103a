// orxcu: the serial console client that orxd starts for account:port logins.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "orxcu/bridge.hpp"
#include "orxcu/escape.hpp"
#include "orxcu/options.hpp"
#include "shared/serial.hpp"
#include "orxcu/service_link.hpp"
#include "orxcu/terminal.hpp"

namespace {

using namespace orxcu;

// Exit statuses, as the manual page lists them.
constexpr int kDone = 0;
constexpr int kDeviceFailure = 1;
constexpr int kUsage = 2;
constexpr int kBusy = 3;
constexpr int kServiceNotAnswering = 4;

// The service greets an attach at once; one that has not within this long is stopped or stalled.
constexpr std::chrono::seconds kServiceAnswerWait{5};

// Messages go to standard error, which usually shares the (non-blocking) terminal with the output,
// so a full terminal is waited for rather than treated as an error. In raw mode a line feed does
// not return the carriage, hence the explicit one. A message in or after the session starts on a
// line of its own, as the device's output may have left the cursor anywhere.
void say(std::string_view text, bool raw, bool new_line = false)
{
    const std::string_view eol = raw ? "\r\n" : "\n";
    std::string line = new_line ? std::string(eol) : std::string();
    line += "orxcu: ";
    line += text;
    line += eol;
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            if (::poll(&p, 1, 5000) <= 0) {
                return;
            }
        } else if (!(n < 0 && errno == EINTR)) {
            return;
        }
    }
}

// "escape ^] then '.' exits, ^] then 'b' sends BREAK"
std::string escape_summary(const Options& o)
{
    if (!o.escape || (o.break_sequence.empty() && o.exit_sequence.empty())) {
        return "no escapes";
    }
    const std::string esc = visible(std::string(1, static_cast<char>(*o.escape)));
    std::string text = "escape ";
    if (!o.exit_sequence.empty()) {
        text += esc + " then '" + visible(o.exit_sequence) + "' exits";
    }
    if (!o.break_sequence.empty()) {
        text += (o.exit_sequence.empty() ? "" : ", ") + esc + " then '" + visible(o.break_sequence) + "' sends BREAK";
    }
    return text;
}

// The signals that end a session arrive through a descriptor, so the copy loop sees them in turn
// with everything else and the terminals are always put back by the normal path.
orxd::Fd block_end_signals()
{
    ::signal(SIGPIPE, SIG_IGN);  // a vanished reader shows as EPIPE on write
    ::signal(SIGTTOU, SIG_IGN);  // restoring the terminal from the background must not stop us
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
        sigaddset(&set, s);
    }
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    return orxd::Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// "port a1" for port.a1, as the port service names it.
std::string port_name(std::string_view port)
{
    if (port.starts_with("port.")) port.remove_prefix(5);
    return "port " + std::string(port);
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

orxd::port_protocol::Hello hello_from_environment()
{
    orxd::port_protocol::Hello hello;
    hello.user = environment("USER");
    if (hello.user.empty()) hello.user = environment("LOGNAME");
    hello.peer = environment("SSH_CONNECTION");
    return hello;
}

int run_through_service(const Options& options, int socket, int signals)
{
    const bool escapes = options.escape.has_value();
    EscapeFilter filter(options.escape, options.break_sequence, options.exit_sequence,
                        escapes ? std::string(kServiceCommands) : std::string());
    const std::string help =
        escapes ? escape_help(options.escape, options.break_sequence, options.exit_sequence) : std::string();
    UserTerminal terminal(STDIN_FILENO, STDOUT_FILENO);
    const bool raw = terminal.raw();
    std::string summary = escape_summary(options);
    if (escapes) {
        summary += "; " + visible(std::string(1, static_cast<char>(*options.escape))) + " then '?' lists the escapes";
    }
    say("connected to " + options.port + " through the port service (" + summary + ")", raw);
    const auto outcome = run_service_bridge({STDIN_FILENO, STDOUT_FILENO, socket, signals}, filter, help);
    terminal.restore();
    if (!outcome) {
        say(outcome.error().describe(), false, raw);
        return kDeviceFailure;
    }
    switch (outcome->end) {
    case ServiceEnd::exit_escape: say(options.port + ": disconnected", false, raw); return kDone;
    case ServiceEnd::port_closed:
        say(options.port + ": " + (outcome->text.empty() ? "detached by the port service" : outcome->text), false, raw);
        return kDeviceFailure;
    case ServiceEnd::service_gone:
        say(options.port + ": " + (outcome->text.empty() ? "the port service went away" : outcome->text), false, raw);
        return kDeviceFailure;
    case ServiceEnd::input_closed:
    case ServiceEnd::signal: return kDone;
    }
    return kDone;
}

int run(const Options& options)
{
    const std::string path = device_path(std::getenv("ORXCU_DEV_DIR"), options.port);
    orxd::Fd signals = block_end_signals();
    if (!signals) {
        say("cannot watch for signals: " + std::string(std::strerror(errno)), false);
        return kDeviceFailure;
    }
    // A port that the port service holds is attached through it; without the service, as ever, unless
    // the port has lists that only the service enforces: a read-only user must not get the device
    // read-write (and hold its lock against the service) because the service is restarting. A service
    // that accepts and never answers (stopped, stalled) counts as not answering: it still holds the
    // device, so the direct way ends as busy.
    if (auto link = connect_to_service(service_socket_path(std::getenv("ORXCU_SERVICE_DIR"), options.port))) {
        if (service_answers(link->get(), hello_from_environment(), kServiceAnswerWait)) {
            return run_through_service(options, link->get(), signals.get());
        }
    }
    if (options.service_only) {
        say(port_name(options.port) + " is served by the port service, which is not answering; try again shortly",
            false);
        return kServiceNotAnswering;
    }
    auto port = SerialPort::open(path, options.line);
    if (!port) {
        if (port.error().kind == orxd::Error::Kind::system && port.error().code == EWOULDBLOCK) {
            say(options.port + " is busy: another client is connected to it", false);
            return kBusy;
        }
        say(options.port + ": " + port.error().describe(), false);
        return kDeviceFailure;
    }
    EscapeFilter filter(options.escape, options.break_sequence, options.exit_sequence);
    UserTerminal terminal(STDIN_FILENO, STDOUT_FILENO);
    const bool raw = terminal.raw();
    // Said once the terminal is raw: from here on every byte typed goes to the device unchanged.
    say("connected to " + options.port + " (" + describe(options.line) + ", " +
            (options.line.hardware_flow ? "hardware flow control" : "no flow control") + "; " +
            escape_summary(options) + ")",
        raw);
    auto send_break = [&] {
        if (auto sent = port->send_break(); sent) {
            say(options.port + ": BREAK sent", raw, true);
        } else {
            say(options.port + ": " + sent.error().describe(), raw, true);
        }
    };
    const auto end = run_bridge({STDIN_FILENO, STDOUT_FILENO, port->fd(), signals.get()}, filter, send_break);
    terminal.restore();
    if (!end) {
        say(end.error().describe(), false, raw);
        return kDeviceFailure;
    }
    switch (*end) {
    case End::exit_escape: say(options.port + ": disconnected", false, raw); return kDone;
    case End::device_gone: say(options.port + ": device disconnected", false, raw); return kDeviceFailure;
    case End::input_closed:
    case End::signal: return kDone;
    }
    return kDone;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command_line = parse_command_line(args);
    if (!command_line) {
        std::fprintf(stderr, "orxcu: %s\nTry 'orxcu --help' for more information.\n",
                     command_line.error().describe().c_str());
        return kUsage;
    }
    switch (command_line->request) {
    case Request::help: std::fputs(help_text().data(), stdout); return kDone;
    case Request::version: std::printf("orxcu %s\n", ORXCU_VERSION); return kDone;
    case Request::run: break;
    }
    return run(command_line->options);
}
