#pragma once
// The operational log: levelled records on standard error, filtered by target prefix.
// Callers go through the templates below so that a filtered-out record is never formatted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orxd::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

inline constexpr std::string_view kMain = "orxd";
inline constexpr std::string_view kSecret = "orxd::secret";
inline constexpr std::string_view kPty = "orxd::pty";
inline constexpr std::string_view kEngine = "libssh";

// Case-insensitive level name ("error" ... "trace", "off").
std::optional<Level> parse_level(std::string_view name);

struct Directive {
    std::string target;  // empty: applies to every target
    Level level = Level::trace;
};

class Filter {
public:
    Filter();
    ~Filter();
    Filter(Filter&&) noexcept;
    Filter& operator=(Filter&&) noexcept;

    // Parses "dir,dir,.../regex". Invalid directives are reported through `report` and skipped.
    static Filter parse(std::string_view spec, const std::function<void(std::string_view)>& report);

    bool enabled(Level level, std::string_view target) const;
    bool message_passes(std::string_view message) const;
    // The most verbose level any target can reach; lets callers skip work wholesale.
    Level max_level() const { return max_level_; }
    const std::vector<Directive>& directives() const { return directives_; }

private:
    struct Regex;
    std::vector<Directive> directives_;  // sorted by target length, shortest first
    std::unique_ptr<Regex> regex_;
    Level max_level_ = Level::off;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Renders one record exactly as it is written, line feed included.
std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, bool colour);

class Logger {
public:
    Logger(Filter filter, bool colour, int fd, Clock clock);
    bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
    Level max_level() const { return filter_.max_level(); }
    void write(Level level, std::string_view target, std::string_view message) const;

private:
    Filter filter_;
    bool colour_;
    int fd_;
    Clock clock_;
};

// Reads ORXD_LOG and ORXD_LOG_STYLE and installs the process-wide logger (standard error).
void init_from_environment();
// Installs a logger; tests use this to capture records. Not thread-safe against concurrent logging.
void install(std::unique_ptr<Logger> logger);

bool enabled(Level level, std::string_view target);
Level max_level();
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(level, target)) {
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    emit(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    emit(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    emit(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    emit(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    emit(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace orxd::log
