#pragma once
// PAM in processes of its own. Whatever a module does to the process it runs in (limits, umask,
// groups, login uid, cgroup, signal handlers, leaks, a crash) must not reach the daemon, so no PAM call
// is made in it. A broker forked at start-up, before any thread exists and before the host key is
// read or the listener opened, forks one child per transaction; the child runs pam_login and sends
// its outcome back. The broker itself holds nothing worth taking: no key, no socket, no client.
//
// Each transaction has a socket pair of its own: the connection keeps one end and passes the other to
// the broker with SCM_RIGHTS, and the child that the broker forks for it owns that end alone. A reply
// can therefore only reach the connection that asked, with no identifiers to match; a child that
// crashes or is killed shows up as an end of file on that connection's socket and nowhere else; and
// the shared control socket carries nothing but descriptors, one message each, so connection threads
// can use it at once without a lock.

#include <string>
#include <string_view>

#include "error.hpp"
#include "fd.hpp"
#include "key_authorization.hpp"
#include "pam_reply.hpp"

namespace orxd {

// One transaction as the connection sees it: a descriptor to watch for input and, once receive() has
// said so, the outcome.
class PamRequest {
public:
    explicit PamRequest(Fd socket) noexcept : socket_(std::move(socket)) {}

    int fd() const noexcept { return socket_.get(); }
    // Takes what has arrived without blocking; true once the outcome is known: a whole reply, or the
    // end of the transaction's process before one.
    bool receive();
    // The outcome; a transaction whose process ended without a whole reply failed with PAM_ABORT.
    PamOutcome outcome() const;
    // A key transaction's outcome; nullopt when its process ended without a whole reply.
    std::optional<KeyReply> key_outcome() const;

private:
    Fd socket_;
    std::string received_;
    bool ended_ = false;
};

class PamBroker {
public:
    // Forks the broker. Call it while the process has no other thread and holds nothing secret:
    // the broker and every transaction start as a copy of the process as it is here.
    static Result<PamBroker> start();

    // Starts one transaction for `account` with `password`, for a client at `remote_host` (the address
    // the modules see as PAM_RHOST). Thread-safe. Fails when the broker is gone.
    Result<PamRequest> begin(std::string_view account, std::string_view remote_host, std::string_view password) const;
    // Starts a key transaction: whether `account` accepts the key from the client's address and, when
    // `login` is set (the engine has verified the client's signature), the PAM steps after authentication
    // for a client at `remote_host`. Its outcome is a KeyReply. Thread-safe.
    Result<PamRequest> begin_key(std::string_view account, std::string_view remote_host, const KeyOffer& offer,
                                 bool login) const;

    // The broker's pidfd, for whoever reaps it should it end.
    Fd take_process() noexcept { return std::move(process_); }

private:
    PamBroker(Fd control, Fd process) noexcept : control_(std::move(control)), process_(std::move(process)) {}
    Result<PamRequest> send(std::string& request) const;

    Fd control_;
    Fd process_;
};

}  // namespace orxd
