#include "exit_request.hpp"

#include <string.h>

#include <csignal>
#include <utility>

namespace orxd {

namespace {

// The names RFC 4254 gives signals in "exit-signal"; any other signal goes by its own name with a
// suffix of ours, as the RFC allows.
std::string exit_signal_name(int signal)
{
    static constexpr std::pair<int, const char*> kNames[] = {
        {SIGABRT, "ABRT"}, {SIGALRM, "ALRM"}, {SIGFPE, "FPE"},   {SIGHUP, "HUP"},   {SIGILL, "ILL"},
        {SIGINT, "INT"},   {SIGKILL, "KILL"}, {SIGPIPE, "PIPE"}, {SIGQUIT, "QUIT"}, {SIGSEGV, "SEGV"},
        {SIGTERM, "TERM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
    };
    for (const auto& [number, name] : kNames) {
        if (number == signal) return name;
    }
    const char* abbreviation = ::sigabbrev_np(signal);
    return std::string(abbreviation != nullptr ? abbreviation : std::to_string(signal)) + "@orxd";
}

}  // namespace

ExitRequest exit_request(const ExitStatus& status)
{
    ExitRequest request;
    if (status.signal == 0) {
        request.code = status.code;
        return request;
    }
    request.kind = ExitRequest::Kind::signal;
    request.signal = exit_signal_name(status.signal);
    request.core_dumped = status.core_dumped;
    return request;
}

}  // namespace orxd
