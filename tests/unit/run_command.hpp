#pragma once
// Runs a command line through /bin/sh, as the daemon's sessions do, and collects what it printed.

#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>

namespace orxd::testing_support {

struct CommandResult {
    std::string output;
    bool succeeded = false;  // exited with status 0
};

inline CommandResult run_command(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    CommandResult result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// The output, whatever the exit status.
inline std::string run_shell(const std::string& command) { return run_command(command).output; }

// The output of a command that must succeed; nothing when it failed.
inline std::optional<std::string> command_output(const std::string& command)
{
    CommandResult result = run_command(command);
    if (!result.succeeded) return std::nullopt;
    return result.output;
}

}  // namespace orxd::testing_support
