#pragma once
// orxcu through the port service: when the service holds the port, the client attaches over the
// port's Unix socket instead of opening the device, and the service shares the console among every
// user attached to it. The user's side (terminal, escapes) stays the client's.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "orxcu/bridge.hpp"
#include "orxcu/escape.hpp"
#include "shared/port_protocol.hpp"

namespace orxcu {

// dir is the socket directory setting ($ORXCU_SERVICE_DIR); null or empty means /run/orxportd. The
// socket is named after the port key: port.a1 -> <dir>/a1.sock.
std::string service_socket_path(const char* dir, std::string_view port);

// A connected socket, or nothing when no service answers there (no socket, or one left behind by a
// service that is not running): the client then opens the device itself.
std::optional<orxd::Fd> connect_to_service(const std::string& path);

// Sends the hello and waits up to `within` for the service's first answer (or its closing the
// connection). A stopped or stalled service still completes connections from its listen backlog, so
// a connection alone does not say that it serves the port.
bool service_answers(int socket, const orxd::port_protocol::Hello& hello, std::chrono::milliseconds within);

// The escape commands of an attach through the service, after the escape character.
inline constexpr std::string_view kServiceCommands = "?hwm";

// The text the escape character followed by '?' shows.
std::string escape_help(const std::optional<unsigned char>& escape, std::string_view break_sequence,
                        std::string_view exit_sequence);

enum class ServiceEnd {
    exit_escape,
    input_closed,
    signal,
    port_closed,   // the service detached us: the port was removed or set down
    service_gone,  // the service stopped, or the socket broke
};

struct ServiceOutcome {
    ServiceEnd end;
    std::string text;  // what the service said when it detached us
};

// Streams::device is the service's socket, greeted by service_answers(); returns when the session ends.
Result<ServiceOutcome> run_service_bridge(const Streams& streams, EscapeFilter& filter, const std::string& help);

}  // namespace orxcu
