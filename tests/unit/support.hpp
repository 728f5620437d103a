#pragma once
// What several unit test files need around the code under test: a temporary directory of their own, files
// read and written whole, an environment variable set for a while, the operational log and standard error
// captured, no child process left over, and a shell command's output.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/log.hpp"

namespace orxd::testing_support {

// ---- files --------------------------------------------------------------------------------------------

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's contents, creating the directories above it.
inline void write_file(const std::string& path, std::string_view content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Everything a descriptor holds from its start, whatever its offset: a memory file or a regular file.
inline std::string read_descriptor(int fd)
{
    std::string out;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// A fresh directory below the system's temporary directory, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "orxd-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

    // Writes a file in the directory with the given permissions; returns its path.
    std::string write(std::string_view name, std::string_view content,
                      std::filesystem::perms perms = std::filesystem::perms(0644)) const
    {
        const std::string file = *this / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        std::filesystem::permissions(file, perms);
        return file;
    }

private:
    std::string path_;
};

// ---- the process's environment ------------------------------------------------------------------------

// Sets (or, given nothing, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) saved_ = old;
        set(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { set(saved_); }

private:
    void set(const std::optional<std::string>& value) const
    {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    const char* name_;
    std::optional<std::string> saved_;
};

// ---- the operational log and standard error -----------------------------------------------------------

// The time of every record a LogCapture takes by default, so that the texts can be compared whole.
inline std::chrono::system_clock::time_point epoch()
{
    return {};
}

// Installs a logger with the given filter that writes into a memory file, its records stamped by `clock`;
// uninstalls it at the end.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace", log::Clock clock = epoch)
        : fd_(::memfd_create("orxd-log", MFD_CLOEXEC))
    {
        log::install(std::make_unique<log::Logger>(log::Filter::parse(filter, [](std::string_view) {}), false,
                                                   fd_.get(), std::move(clock)));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { log::install(nullptr); }

    std::string text() const { return read_descriptor(fd_.get()); }

private:
    Fd fd_;
};

// Sends this process's standard error into a memory file for the object's lifetime.
class StderrCapture {
public:
    StderrCapture() : file_(::memfd_create("orxd-stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO))
    {
        ::dup2(file_.get(), STDERR_FILENO);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { ::dup2(saved_.get(), STDERR_FILENO); }

    std::string text() const { return read_descriptor(file_.get()); }

private:
    Fd file_;
    Fd saved_;
};

// ---- child processes ----------------------------------------------------------------------------------

// No child of this process may be left over, running or zombie.
inline void expect_no_children()
{
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
}

// ---- shell commands -----------------------------------------------------------------------------------

struct CommandResult {
    std::string output;
    bool succeeded = false;  // exited with status 0
};

// Runs a command line through /bin/sh, as the daemon's sessions do, and collects what it printed.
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
inline std::string run_shell(const std::string& command)
{
    return run_command(command).output;
}

// The output of a command that must succeed; nothing when it failed.
inline std::optional<std::string> command_output(const std::string& command)
{
    CommandResult result = run_command(command);
    if (!result.succeeded) return std::nullopt;
    return result.output;
}

}  // namespace orxd::testing_support
