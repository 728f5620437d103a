#include "exit_request.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace orxd {
namespace {

ExitRequest exited_with(int code)
{
    ExitRequest request;
    request.code = code;
    return request;
}

ExitRequest killed_by(std::string name, bool core = false)
{
    ExitRequest request;
    request.kind = ExitRequest::Kind::signal;
    request.signal = std::move(name);
    request.core_dumped = core;
    return request;
}

ExitStatus exit_code(int code)
{
    return ExitStatus{code, 0, false};
}
ExitStatus signal_end(int signal, bool core = false)
{
    return ExitStatus{0, signal, core};
}

TEST(ExitRequest, AProgramsEndIsItsExitStatusOrTheNameOfTheSignalThatKilledIt)
{
    struct Case {
        const char* what;
        ExitStatus end;
        ExitRequest sent;
    };
    const Case cases[] = {
        {"exit 0", exit_code(0), exited_with(0)},
        {"exit 3", exit_code(3), exited_with(3)},
        {"exit 255", exit_code(255), exited_with(255)},
        {"SIGTERM", signal_end(SIGTERM), killed_by("TERM")},
        {"SIGKILL", signal_end(SIGKILL), killed_by("KILL")},
        {"SIGHUP, as a hung-up terminal ends a shell", signal_end(SIGHUP), killed_by("HUP")},
        {"SIGSEGV with a core dump", signal_end(SIGSEGV, true), killed_by("SEGV", true)},
        {"SIGABRT with a core dump", signal_end(SIGABRT, true), killed_by("ABRT", true)},
        {"SIGALRM", signal_end(SIGALRM), killed_by("ALRM")},
        {"SIGFPE", signal_end(SIGFPE), killed_by("FPE")},
        {"SIGILL", signal_end(SIGILL), killed_by("ILL")},
        {"SIGINT", signal_end(SIGINT), killed_by("INT")},
        {"SIGPIPE", signal_end(SIGPIPE), killed_by("PIPE")},
        {"SIGQUIT", signal_end(SIGQUIT), killed_by("QUIT")},
        {"SIGUSR1", signal_end(SIGUSR1), killed_by("USR1")},
        {"SIGUSR2", signal_end(SIGUSR2), killed_by("USR2")},
        // Signals RFC 4254 gives no name: their own, marked as ours.
        {"SIGBUS", signal_end(SIGBUS), killed_by("BUS@orxd")},
        {"SIGWINCH", signal_end(SIGWINCH), killed_by("WINCH@orxd")},
        {"SIGSYS with a core dump", signal_end(SIGSYS, true), killed_by("SYS@orxd", true)},
        // A real-time signal has no name at all: its number stands for it.
        {"SIGRTMIN+1", signal_end(SIGRTMIN + 1), killed_by(std::to_string(SIGRTMIN + 1) + "@orxd")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ExitRequest sent = exit_request(c.end);
        EXPECT_EQ(sent.kind, c.sent.kind);
        EXPECT_EQ(sent.code, c.sent.code);
        EXPECT_EQ(sent.signal, c.sent.signal);
        EXPECT_EQ(sent.core_dumped, c.sent.core_dumped);
    }
}

}  // namespace
}  // namespace orxd
