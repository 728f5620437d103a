#pragma once
// PAM in processes of its own. Whatever a module does to the process it runs in (limits, umask,
// groups, login uid, cgroup, signal handlers, leaks, a crash) must not reach the daemon, so no PAM call
// is made in it. The broker is a fresh start of the daemon's own binary in broker mode: it inherits
// no memory of the daemon (no host key, no client's data) and no thread. It forks one child per
// transaction; the child runs pam_login and sends its outcome back.
//
// Each transaction has a socket pair of its own: the connection keeps one end and passes the other to
// the broker with SCM_RIGHTS, and the child that the broker forks for it owns that end. A reply can
// therefore only reach the connection that asked, with no identifiers to match; a child that crashes
// or is killed shows up as an end of file on that connection's socket and nowhere else; and the shared
// control socket carries nothing but descriptors, one message each, so connection threads can use it
// at once without a lock.
//
// Nothing outlives what it serves. The broker keeps a copy of each transaction's end and watches it:
// once the connection's end is closed or shut down, the transaction's process group is killed, and the
// copy is closed only when the process has been reaped, so the connection's end reports the end of
// file only once the transaction has ended. A transaction dies with the broker (a thread of it watches
// the broker: broker_watch.hpp), and the broker with the daemon (its parent-death signal). The daemon
// starts a new broker as soon as one ends.

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "pam/key_offer.hpp"
#include "pam/pam_reply.hpp"
#include "pam/pam_request.hpp"
#include "pam/pam_transaction.hpp"

namespace orxd {

class PamBroker {
public:
    // Starts a broker and waits until it has loaded the service's modules; from then on a thread of the
    // daemon starts a new broker whenever the running one ends.
    static Result<PamBroker> start();
    PamBroker(PamBroker&&) noexcept;
    PamBroker& operator=(PamBroker&&) = delete;
    ~PamBroker();

    // Starts one transaction. Thread-safe. When the broker has just ended, waits briefly for the new one.
    Result<PamTransaction> begin(const PamRequest& request) const;
    // Starts a key transaction: whether `account` accepts the key from the client's address and, when
    // `login` is set (the engine has verified the client's signature), the PAM steps after authentication
    // for a client at `remote_host`. Its outcome is a KeyReply.
    Result<PamTransaction> begin_key(std::string_view account, std::string_view remote_host, const KeyOffer& offer,
                                     bool login) const;

    // Should a new broker fail to start, `listener` (a duplicate of the listening socket) is shut down,
    // which ends the accept loop.
    void stop_serving_on_failure(Fd listener);
    // Why no broker runs any more, once a new one could not be started.
    std::optional<Error> failure() const;

private:
    struct Supervisor;
    explicit PamBroker(std::unique_ptr<Supervisor> supervisor) noexcept;

    std::unique_ptr<Supervisor> supervisor_;
};

}  // namespace orxd
