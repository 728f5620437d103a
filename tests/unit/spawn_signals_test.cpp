#include "common/spawn.hpp"
#include "environment.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "common/pty.hpp"

namespace orxd {
namespace {

std::uint64_t ignored_signals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return ~std::uint64_t{0};
}

// A daemon started by nohup, or as a background job of a script, inherits SIGHUP, SIGINT and SIGQUIT
// ignored; its session programs must not: they would outlive their hang-up and ignore Ctrl-C.
TEST(SpawnSignals, ProgramStartsWithNoSignalIgnored)
{
    const int inherited[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1};
    struct sigaction old[std::size(inherited)] {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < std::size(inherited); ++i) ASSERT_EQ(::sigaction(inherited[i], &ignore, &old[i]), 0);

    auto pty = make_pty();
    ASSERT_TRUE(pty) << pty.error().describe();
    auto child = spawn_on_pty("sleep", {"30"}, daemon_environment(), *pty);
    for (std::size_t i = 0; i < std::size(inherited); ++i) ::sigaction(inherited[i], &old[i], nullptr);
    ASSERT_TRUE(child) << child.error().describe();

    // glibc's own internal signals (32 and 33) are ignored in every child it spawns; only ours matter.
    std::uint64_t ours = 0;
    for (const int signal : inherited) ours |= std::uint64_t{1} << (signal - 1);
    EXPECT_EQ(ignored_signals(child->pid) & ours, 0u);
    ::kill(child->pid, SIGKILL);
    ASSERT_TRUE(wait_exit(*child));
}

}  // namespace
}  // namespace orxd
