#pragma once
// What the accept loop hands every connection thread: the daemon's settings and its shared services,
// all read-only once connections are accepted.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>

#include "cli.hpp"
#include "keepalive.hpp"
#include "login_record.hpp"
#include "pam/pam_broker.hpp"
#include "reaper.hpp"

namespace orxd {

// A connection that has not logged in this long after it was accepted is closed.
inline constexpr std::chrono::seconds kLoginGraceTime{120};

// Everything a connection thread may read; immutable once the accept loop runs.
struct ServerContext {
    const ServerOptions& options;
    ssh_bind bind;
    Reaper& reaper;
    const PamBroker& pam;
    std::chrono::seconds login_grace = kLoginGraceTime;
    KeepaliveSettings keepalive{};
    LoginRecordFiles login_records{};
};

}  // namespace orxd
