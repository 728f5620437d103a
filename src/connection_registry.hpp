#pragma once
// The live connections as the accept loop sees them: each one's entry and the eventfd through which
// it is woken, a bound on those not yet logged in, and the stop that ends them all.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace orxd {

// Connections not yet logged in, each a thread and two descriptors (socket, wake eventfd) from the
// moment it is accepted, and two more while PAM decides its attempt (the transaction's socket, and the
// duplicate of its socket that watches the client while nothing is read) with one PAM transaction
// process. The bound caps what clients can hold without a password at 128 threads, 128 transactions
// and 512 of the 1024 descriptors a service gets by default, leaving the rest to logged-in sessions; it
// is still above OpenSSH's default cap (100), so bursts of scripted logins are not shed.
inline constexpr std::size_t kMaxUnauthenticated = 128;

// Why the registry woke a connection; both may be pending at once.
struct Wake {
    bool shed = false;      // an unauthenticated connection made way for a newer one
    bool stopping = false;  // the accept loop has ended
};

// A connection's wake descriptor (an eventfd), made by the accept loop before it accepts the connection.
Fd wake_descriptor();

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
    // and the call waits until one has gone. Fails when stopping or without a wake descriptor.
    Result<Registration> admit(Fd wake);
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

}  // namespace orxd
