#pragma once
// One SSH connection: the event loop that runs it on its own thread from key exchange to the last byte.

#include <sys/socket.h>

#include <libssh/libssh.h>

#include "common/fd.hpp"
#include "connection_registry.hpp"
#include "server_context.hpp"

namespace orxd {

using EventPtr = CPtr<ssh_event_struct, ssh_event_free>;

// Starts the thread that owns the accepted connection. Never fails: a connection that cannot be set up is
// closed at once, and its state still writes the disconnect record.
void start_connection(const ServerContext& context, ConnectionRegistry& registry, Fd socket, Fd wake,
                      const sockaddr_storage& peer, socklen_t peer_length);

}  // namespace orxd
