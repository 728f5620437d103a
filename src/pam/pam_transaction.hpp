#pragma once
// One PAM transaction as the connection sees it, once the broker has taken it (pam_broker.hpp): the
// connection's end of the transaction's socket, the reply as it arrives, and the cancel when the
// connection no longer wants it.

#include <optional>
#include <string>
#include <utility>

#include "common/fd.hpp"
#include "pam/pam_reply.hpp"

namespace orxd {

// A descriptor to watch for input and, once receive() has said so, the outcome. Destroying it before the
// outcome cancels the transaction, and waits (a few seconds at most) until its process has ended.
class PamTransaction {
public:
    explicit PamTransaction(Fd socket) noexcept : socket_(std::move(socket)) {}
    PamTransaction(PamTransaction&&) noexcept = default;
    PamTransaction& operator=(PamTransaction&&) = delete;
    ~PamTransaction();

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

}  // namespace orxd
