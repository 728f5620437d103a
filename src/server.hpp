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

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts from now on, for
// serve() to wait for. Session programs start with no signal blocked.
Result<void> block_stop_signals();

// Runs the accept loop until accepting fails for good or SIGTERM or SIGINT comes (blocked beforehand with
// block_stop_signals); then ends every connection, each writing its records. Returns the exit status.
int serve(const ServerContext& context, Fd listener);

}  // namespace orxd
