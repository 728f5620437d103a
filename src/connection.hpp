#pragma once
// One SSH connection: its handler (who is connected, who logged in, the records it owes) and the
// event loop that runs the connection on its own thread from key exchange to the last byte.

#include <sys/socket.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "fd.hpp"
#include "server.hpp"

namespace orxd {

class InputQueue;
class Sessions;

// Per-connection state shared by the connection's callbacks. Created when the connection is accepted
// ("Connected from ..."), destroyed exactly once when it ends (the disconnect record).
struct ConnectionHandler {
    ConnectionHandler(const ServerOptions& options, std::string peer_address, std::string peer_host);
    ~ConnectionHandler();
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    std::string disconnect_record;
    std::string config_path;
    std::string account;
    std::string console_port;
    std::string peer;
    std::string remote_host;  // the peer's address without the port, for PAM (PAM_RHOST)
    std::shared_ptr<InputQueue> session_input;  // sending end of the newest session's input
    std::optional<std::vector<std::string>> pam_env;  // "NAME=VALUE" entries in PAM's order
    bool device_mode = false;
};

using EventPtr = CPtr<ssh_event_struct, ssh_event_free>;

// Starts the thread that owns the accepted connection. Never fails: a connection that cannot be set up is
// closed at once, and its handler still writes the disconnect record.
void start_connection(const ServerContext& context, ConnectionRegistry& registry, Fd socket, const sockaddr_storage& peer,
                      socklen_t peer_length);

// The user name as text: bytes that are not UTF-8 are shown as U+FFFD.
std::string user_name_text(const char* raw);

}  // namespace orxd
