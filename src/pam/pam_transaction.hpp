#pragma once
// One PAM transaction as the connection sees it, once the broker has taken it (pam_broker.hpp): the
// connection's end of the transaction's socket, the reply as it arrives, and the cancel when the
// connection no longer wants it.

#include <optional>
#include <string>
#include <string_view>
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
    // Takes what has arrived without blocking; true once the outcome is known (a whole reply, or the end
    // of the transaction's process before one) or a prompt for the client waits in take_prompt().
    bool receive();
    // The prompt the transaction waits on, once; it waits until answer() or refuse_answer().
    std::optional<RelayedPrompt> take_prompt() { return std::exchange(prompt_, std::nullopt); }
    // The client's answer goes to the waiting transaction. False when it could not be written.
    bool answer(std::string_view text);
    // There is no answer the transaction may have: it is cancelled, and fails as an aborted one.
    void refuse_answer() noexcept;
    // The outcome; a transaction whose process ended without a whole reply failed with PAM_ABORT.
    PamOutcome outcome() const;
    // A key transaction's outcome; nullopt when its process ended without a whole reply.
    std::optional<KeyReply> key_outcome() const;

private:
    Fd socket_;
    std::string received_;
    std::optional<RelayedPrompt> prompt_;
    bool ended_ = false;
};

}  // namespace orxd
