#pragma once
// The SSH engine settings, the listening socket and the accept loop. Each accepted connection is
// owned by a thread of its own; the only things shared between connections are read-only.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "cli.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "host_key.hpp"
#include "keepalive.hpp"
#include "login_record.hpp"
#include "pam/pam_broker.hpp"
#include "reaper.hpp"

namespace orxd {

using BindPtr = CPtr<ssh_bind_struct, ssh_bind_free>;
using SessionPtr = CPtr<ssh_session_struct, ssh_free>;

inline constexpr const char* kAuthBanner = "\n--- SSH server with Tamber Reverse SSH console access implementation ---\r\n\n";
inline constexpr const char* kIdentificationToken = "orxd_0.1.6";
inline constexpr int kListenBacklog = 1024;

// The fixed engine settings around the one host key (the bind takes the key over).
Result<BindPtr> make_engine(KeyPtr host_key);
// Per-connection settings that libssh keeps on the session rather than on the bind.
Result<void> configure_session(ssh_session session);

// 0.0.0.0:port, SO_REUSEADDR, close-on-exec, listening with the full backlog.
Result<Fd> listen_on(std::uint16_t port);
// [::]:port for IPv6 clients alone (IPV6_V6ONLY), with the same settings.
Result<Fd> listen_on_ipv6(std::uint16_t port);

// A connection that has not logged in this long after it was accepted is closed.
inline constexpr std::chrono::seconds kLoginGraceTime{120};

// Connections not yet logged in, each a thread and two descriptors (socket, wake eventfd) from the
// moment it is accepted, and two more while PAM decides its attempt (the transaction's socket, and the
// duplicate of its socket that watches the client while nothing is read) with one PAM transaction
// process. The bound caps what clients can hold without a password at 128 threads, 128 transactions
// and 512 of the 1024 descriptors a service gets by default, leaving the rest to logged-in sessions; it
// is still above OpenSSH's default cap (100), so bursts of scripted logins are not shed.
inline constexpr std::size_t kMaxUnauthenticated = 128;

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

// Why the registry woke a connection; both may be pending at once.
struct Wake {
    bool shed = false;      // an unauthenticated connection made way for a newer one
    bool stopping = false;  // the accept loop has ended
};

class ConnectionRegistry;

// A connection's entry in the registry and the eventfd through which the registry wakes it. Moving
// the registration moves the entry; destroying it removes the entry before the descriptor is closed,
// so the registry never writes to a number the process may already have handed to something else.
class Registration {
public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    int wake_fd() const { return wake_.get(); }
    // Reads (and clears) what the registry asked since the last call.
    Wake take_wake();
    // Logged in: no longer counted against the bound, never shed. Cancels a shed not yet acted upon.
    void mark_authenticated();

private:
    friend class ConnectionRegistry;
    Registration(ConnectionRegistry& registry, std::uint64_t id, Fd wake)
        : registry_(&registry), id_(id), wake_(std::move(wake))
    {
    }

    ConnectionRegistry* registry_ = nullptr;
    std::uint64_t id_ = 0;
    bool authenticated_ = false;
    Fd wake_;
};

// Live connections in the order they arrived: bounds those not yet logged in, shedding the oldest to
// make room, and ends them all when the accept loop stops.
class ConnectionRegistry {
public:
    explicit ConnectionRegistry(std::size_t max_unauthenticated = kMaxUnauthenticated)
        : max_unauthenticated_(max_unauthenticated)
    {
    }

    // Registers a new connection. At the bound, the oldest unauthenticated connection is told to go
    // and the call waits until one has gone. Fails when stopping or out of descriptors.
    Result<Registration> admit();
    // Wakes every connection with the stop flag set and waits until all have ended.
    void stop_all();

private:
    friend class Registration;
    enum class State : std::uint8_t { unauthenticated, shed, authenticated };
    struct Entry {
        int wake_fd;
        State state = State::unauthenticated;
    };

    void remove(std::uint64_t id);
    void authenticate(std::uint64_t id);
    // Caller holds the mutex. Returns false when every unauthenticated connection was shed already.
    bool shed_oldest();

    const std::size_t max_unauthenticated_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Entry> entries_;  // keyed by arrival
    std::uint64_t next_id_ = 0;
    std::size_t unauthenticated_ = 0;  // shed ones included until they are gone
    bool stopping_ = false;
};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts from now on, for
// serve() to wait for. Session programs start with no signal blocked.
Result<void> block_stop_signals();

// Runs the accept loop until accepting fails for good or SIGTERM or SIGINT comes (blocked beforehand with
// block_stop_signals); then ends every connection, each writing its records. Returns the exit status.
// The IPv6 listener may be empty (a host without IPv6); stopping shuts the IPv4 one, which ends both.
int serve(const ServerContext& context, Fd listener, Fd ipv6_listener);

}  // namespace orxd
