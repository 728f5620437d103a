/*
 * Logging controlled by a spec string. The spec is a comma-separated list of directives, each a
 * bare level, a bare target prefix, or target=level. It may be followed by "/" and a PCRE2 regex
 * that every message must match. Filter::parse builds the directives, sorted by target length, and
 * compiles the regex; Filter::enabled picks the directive with the longest matching prefix.
 * Logger::write drops messages that fail the regex, formats a record with a UTC timestamp and
 * writes it under a process-wide mutex. init_from_environment builds a logger from ORXD_LOG and
 * ORXD_LOG_STYLE and installs it for the free functions, which log nothing while none is
 * installed.
 */
#include "common/log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orxd::log {

namespace {

// The lowering is ASCII-only, so level names match regardless of case and locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
    }
    return "";
}

std::string_view level_colour(Level level)
{
    switch (level) {
    case Level::error: return "\x1b[1;31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[36m";
    case Level::off: break;
    }
    return "";
}

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// Matching ignores case, so "WARN" and "Warn" both give warn. Any other word gives nullopt.
std::optional<Level> parse_level(std::string_view name)
{
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace},
    };
    for (const auto& [text, level] : names) {
        if (iequals(name, text)) return level;
    }
    return std::nullopt;
}

struct Filter::Regex {
    pcre2_code* code = nullptr;
    ~Regex() { pcre2_code_free(code); }
};

// These are defined here, where Regex is complete, because unique_ptr<Regex> needs the full type
// to destroy it.
Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

Filter Filter::parse(std::string_view spec, const std::function<void(std::string_view)>& report)
{
    Filter filter;
    std::string_view list = spec;
    std::optional<std::string_view> pattern;
    // Only the first "/" splits, so the regex may itself contain slashes. For example,
    // "info,net=debug/conn" gives two directives and the pattern "conn".
    if (auto slash = spec.find('/'); slash != std::string_view::npos) {
        list = spec.substr(0, slash);
        pattern = spec.substr(slash + 1);
    }

    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        // After the last comma the rest is emptied, which ends the loop. Empty items from ",," or
        // a trailing comma are skipped.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.empty()) continue;

        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare level name sets the default, because the empty target is a prefix of every
            // target. Any other bare word is a target enabled up to trace.
            if (auto level = parse_level(item)) {
                filter.directives_.push_back({"", *level});
            } else {
                filter.directives_.push_back({std::string(item), Level::trace});
            }
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        std::string_view value = trim(item.substr(eq + 1));
        // Items like "a=b=c" and "=info" are reported and skipped, and the rest of the spec still
        // applies.
        if (value.find('=') != std::string_view::npos || target.empty()) {
            report(fmt::format("warning: invalid logging spec '{}', ignoring it", item));
            continue;
        }
        // "net=" enables the target up to trace, like a bare "net".
        if (value.empty()) {
            filter.directives_.push_back({std::string(target), Level::trace});
            continue;
        }
        auto level = parse_level(value);
        if (!level) {
            report(fmt::format("warning: invalid logging spec '{}', ignoring it", value));
            continue;
        }
        filter.directives_.push_back({std::string(target), *level});
    }

    // Longest target wins; among equal lengths the later directive wins, hence the stable sort
    // and the reverse search in enabled().
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() < b.target.size(); });
    // max_level_ is the largest level any directive allows, so "info,net=trace" gives trace.
    for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);

    if (pattern) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_MATCH_INVALID_UTF lets messages that are not valid UTF-8 still be searched instead
        // of making the match call fail.
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern->data()), pattern->size(),
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
        // A bad regex is reported and dropped: the directives still apply and every message
        // passes.
        if (code == nullptr) {
            PCRE2_UCHAR buffer[256];
            pcre2_get_error_message(err, buffer, sizeof buffer);
            report(fmt::format("warning: invalid regex filter '{}' - {}", *pattern, reinterpret_cast<char*>(buffer)));
        } else {
            filter.regex_ = std::make_unique<Regex>();
            filter.regex_->code = code;
        }
    }
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const
{
    // Directives are sorted shortest target first, so the reverse scan tries the longest prefix
    // first and, among equal lengths, the one written later. With "info,net=debug", target
    // "net::conn" gets debug and "disk" falls back to info. A target no directive matches logs
    // nothing.
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        if (target.substr(0, it->target.size()) == it->target) {
            return level != Level::off && level <= it->level;
        }
    }
    return false;
}

bool Filter::message_passes(std::string_view message) const
{
    if (!regex_) return true;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(regex_->code, nullptr);
    // If match data cannot be allocated, the message is let through rather than lost.
    if (data == nullptr) return true;
    int rc = pcre2_match(regex_->code, reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc >= 0;
}

// Records look like "[<UTC stamp> LEVEL target] message". Each further line of a multi-line
// message is indented by four spaces, and the record ends with one newline.
std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, bool colour)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string out;
    out.reserve(message.size() + target.size() + 48);
    auto bracket = [&](std::string_view b) {
        if (colour) {
            out += kGrey;
            out += b;
            out += kReset;
        } else {
            out += b;
        }
    };
    bracket("[");
    out += stamp;
    out += ' ';
    std::string_view name = level_name(level);
    if (colour) out += level_colour(level);
    out += name;
    if (colour) out += kReset;
    // Level names are padded to five characters, so "INFO" gets one extra space and "ERROR" none,
    // which keeps targets aligned.
    out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
    out += ' ';
    out += target;
    bracket("]");
    out += ' ';
    for (char c : message) {
        out += c;
        if (c == '\n') out += "    ";
    }
    out += '\n';
    return out;
}

Logger::Logger(Filter filter, bool colour, int fd, Clock clock)
    : filter_(std::move(filter)), colour_(colour), fd_(fd), clock_(std::move(clock))
{
}

void Logger::write(Level level, std::string_view target, std::string_view message) const
{
    // The regex runs before formatting, so a rejected message costs no formatting.
    if (!filter_.message_passes(message)) return;
    std::string record = format_record(clock_(), level, target, message, colour_);
    // One mutex shared by every Logger keeps records from different threads from interleaving. A
    // failed write drops the rest of that record.
    static std::mutex sink;
    std::lock_guard lock(sink);
    std::string_view rest = record;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

std::unique_ptr<Logger>& installed()
{
    static std::unique_ptr<Logger> logger;
    return logger;
}

bool colour_from_style(const char* style)
{
    // ORXD_LOG_STYLE "always" or "never" forces the choice. Any other value, or none, means colour
    // only when stderr is a terminal, NO_COLOR is unset and TERM is not "dumb".
    std::string_view s = style == nullptr ? "auto" : style;
    if (s == "always") return true;
    if (s == "never") return false;
    const char* term = std::getenv("TERM");
    return ::isatty(2) == 1 && std::getenv("NO_COLOR") == nullptr && !(term != nullptr && std::string_view(term) == "dumb");
}

}  // namespace

void init_from_environment()
{
    // An unset ORXD_LOG parses as an empty spec with no directives, so nothing is enabled. Spec
    // problems go straight to stderr because the new logger does not exist yet.
    const char* spec = std::getenv("ORXD_LOG");
    Filter filter = Filter::parse(spec == nullptr ? "" : spec, [](std::string_view problem) {
        std::string line(problem);
        line += '\n';
        [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
    });
    bool colour = colour_from_style(std::getenv("ORXD_LOG_STYLE"));
    install(std::make_unique<Logger>(std::move(filter), colour, 2, [] { return std::chrono::system_clock::now(); }));
}

void install(std::unique_ptr<Logger> logger) { installed() = std::move(logger); }

bool enabled(Level level, std::string_view target)
{
    const auto& logger = installed();
    return logger && logger->enabled(level, target);
}

Level max_level()
{
    const auto& logger = installed();
    return logger ? logger->max_level() : Level::off;
}

void write(Level level, std::string_view target, std::string_view message)
{
    const auto& logger = installed();
    if (!logger) return;
    // Errno is saved and restored around the write, so logging between a failing call and the
    // reading of its errno leaves errno unchanged.
    int saved = errno;
    logger->write(level, target, message);
    errno = saved;
}

}  // namespace orxd::log
