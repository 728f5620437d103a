#pragma once
// The listening socket and the accept loop. Each accepted connection is owned by a thread of its own; the
// only things shared between connections are read-only.

#include <cstdint>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "server_context.hpp"

namespace orxd {

inline constexpr int kListenBacklog = 1024;

// 0.0.0.0:port, SO_REUSEADDR, close-on-exec, listening with the full backlog.
Result<Fd> listen_on(std::uint16_t port);
// [::]:port for IPv6 clients alone (IPV6_V6ONLY), with the same settings.
Result<Fd> listen_on_ipv6(std::uint16_t port);

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts from now on, for
// serve() to wait for. Session programs start with no signal blocked.
Result<void> block_stop_signals();

// Runs the accept loop until accepting fails for good or SIGTERM or SIGINT comes (blocked beforehand with
// block_stop_signals); then ends every connection, each writing its records. Returns the exit status.
// The IPv6 listener may be empty (a host without IPv6); stopping shuts the IPv4 one, which ends both.
int serve(const ServerContext& context, Fd listener, Fd ipv6_listener);

}  // namespace orxd
