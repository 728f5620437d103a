#pragma once
// The environment a session's program starts with: the daemon's own, with the client's terminal type,
// and for a console session who is attached from where. Built in one place so that what a child gets
// can be read here and nowhere else.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orxd {

// "NAME=value" entries, in order; the form execve takes.
using Environment = std::vector<std::string>;

// The daemon's environment as it is now. Read it on the connection's thread: nothing changes the
// environment once the daemon has started its threads.
Environment daemon_environment();

// Who a console session belongs to, for the console client's notices and records.
struct ConsoleIdentity {
    std::string account;
    std::string ssh_connection;  // "client-address client-port server-address server-port", or empty
};

// A terminal type from a client's "pty-req" that may stand in TERM: non-empty, at most 64 bytes, all
// printable ASCII. Anything else leaves the daemon's own TERM in place.
bool usable_terminal_type(std::string_view term);

// `base` with TERM set to `term` when usable, and for a console session USER, LOGNAME and SSH_CONNECTION
// set from `console` (SSH_CONNECTION only when known). Entries of `base` that these replace are dropped,
// so every name appears once.
Environment program_environment(const Environment& base, std::string_view term, const ConsoleIdentity* console);

// The SSH_CONNECTION value for a connection, as OpenSSH writes it: "client-address client-port
// server-address server-port", numeric, IPv4-mapped IPv6 addresses shown as IPv4. Nothing when either
// end is not an IP address.
std::optional<std::string> ssh_connection_text(const sockaddr* peer, socklen_t peer_length, const sockaddr* local,
                                               socklen_t local_length);

// The same for a connected socket.
std::optional<std::string> ssh_connection_of(int socket);

}  // namespace orxd
