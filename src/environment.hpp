#pragma once
// The environment a session's program starts with: the daemon's own, with the client's terminal type,
// and for a console session who is attached from where (the console login decision names those
// settings). Built in one place so that what a child gets can be read here and in that decision alone.

#include <sys/socket.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orxd {

// "NAME=value" entries, in order; the form execve takes.
using Environment = std::vector<std::string>;

// The daemon's environment as it is now. Read it on the connection's thread: nothing changes the
// environment once the daemon has started its threads.
Environment daemon_environment();

// A terminal type from a client's "pty-req" that may stand in TERM: non-empty, at most 64 bytes, all
// printable ASCII. Anything else leaves the daemon's own TERM in place.
bool usable_terminal_type(std::string_view term);

// `base` with TERM set to `term` when usable, then each of `settings` ("NAME=value", as the console login
// decision gives them) set in order. Entries that these replace are dropped, so every name appears once.
Environment program_environment(const Environment& base, std::string_view term,
                                std::span<const std::string> settings = {});

// The SSH_CONNECTION value for a connection, as OpenSSH writes it: "client-address client-port
// server-address server-port", numeric, IPv4-mapped IPv6 addresses shown as IPv4. Nothing when either
// end is not an IP address.
std::optional<std::string> ssh_connection_text(const sockaddr* peer, socklen_t peer_length, const sockaddr* local,
                                               socklen_t local_length);

// The same for a connected socket.
std::optional<std::string> ssh_connection_of(int socket);

}  // namespace orxd
