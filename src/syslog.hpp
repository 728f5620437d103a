#pragma once
// The audit channel: records about who connected, logged in and left, sent to the local syslog
// service under facility auth whatever the operational log's level is.
//
// Every record opens, uses and closes its own socket, so concurrent writers share nothing and
// need no lock. A record that cannot be delivered is reported and dropped; callers never see it.

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace orxd {

enum class Severity : int { error = 3, informational = 6 };

inline constexpr int kAuthFacility = 4;

// "<PRI>Mmm dd hh:mm:ss orxd[pid]: text" in UTC, with no host name and the day zero-padded.
std::string format_syslog_record(Severity severity, std::chrono::system_clock::time_point when, pid_t pid,
                                 std::string_view text);

// "/dev/log", "/var/run/syslog", "/var/run/log", in the order they are tried.
std::span<const std::string_view> default_syslog_paths();

void syslog_write(Severity severity, std::string_view text);
// Tries `paths` in order instead of the system's; lets tests point the channel at their own sockets.
void syslog_write(Severity severity, std::string_view text, std::span<const std::string_view> paths);

// Logs `text` at info under "orxd" (when that level passes), then sends it with informational severity.
void audit(std::string_view text);
void audit(std::string_view text, std::span<const std::string_view> paths);

}  // namespace orxd
