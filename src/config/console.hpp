#pragma once
// The pure parts of a console attach: the port's configuration key, the console client's command line,
// the greeting banner and the refusal messages sent to the client.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/port_settings.hpp"

namespace orxd {

// The configuration key of a console port: "a" followed by the port text as the user wrote it.
std::string port_key(std::string_view console_port);

// The /bin/sh command line that runs the console client on the port with its line settings.
std::string console_command(const AsyncPort& port, std::string_view port_key);

// Whether the console client must never open the port's device itself: the port names read-only or access
// lists, which only the port service enforces, so a direct open while the service is down would hand a
// read-only or refused account the device read-write.
bool port_served_only_by_service(const AsyncPort& port);

// One line naming the user, the port and the peer, followed by "\r\n\n".
std::string console_banner(std::string_view account, std::string_view console_port, std::string_view peer,
                           bool colour);

// Whether the banner is coloured, from CLICOLOR_FORCE, NO_COLOR, CLICOLOR (nullptr when unset) and
// whether standard output is a terminal.
bool banner_colour_wanted(const char* clicolor_force, const char* no_color, const char* clicolor,
                          bool stdout_is_tty);

// The rule above applied to this process's environment, decided once at the first call.
bool banner_colour();

// The encapsulation a port needs for SSH access on an ORX device.
inline constexpr std::string_view kReverseSshEncapsulation = "tamber-like-reverse-ssh";

// The message that refuses a console login to a port whose configuration was read, or nothing when the
// console client may be started: the encapsulation (checked on an ORX device only), then the adm state.
std::optional<std::string> console_refusal(const AsyncPort& port, std::string_view port_key, bool device_mode);

// Whether the port's `users` and `groups` let the account attach: always when the port names neither;
// otherwise when `users` names the account or `groups` names one of `account_groups` (the names of its
// primary and supplementary groups).
bool port_open_to(const AsyncPort& port, std::string_view account, std::span<const std::string> account_groups);

// The account's groups among those a port's list names, as looked up, or why the lookup failed.
using GroupLookup = Result<std::vector<std::string>>;

// Whether the account's groups must be looked up to tell whether the port is open to it: the port names
// groups, and `users` does not already let the account in.
bool access_needs_groups(const AsyncPort& port, std::string_view account);

// port_open_to with the lookup as it came out: a lookup that failed lets nobody in through a group.
bool port_lets_in(const AsyncPort& port, std::string_view account, const GroupLookup& account_groups);

// Whether the read-only lists keep the account read-only; `readonly_groups` is the lookup of its groups
// among the port's readonly-groups, needed only when read_only_needs_groups. A lookup that failed keeps
// the account read-only: the group it could not see may be the one that names it.
bool read_only_needs_groups(const AsyncPort& port, std::string_view account);
bool kept_read_only(const AsyncPort& port, std::string_view account, const GroupLookup& readonly_groups);

// The refusal for an account the port is not open to: "Port a5 is not open to user alice\r\n".
std::string access_message(std::string_view port_key, std::string_view account);

std::string config_error_message(std::string_view port_key, std::string_view config_path,
                                 std::string_view display);
std::string encapsulation_message(std::string_view port_key);
std::string adm_down_message(std::string_view port_key);

}  // namespace orxd
