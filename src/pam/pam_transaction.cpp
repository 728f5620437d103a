#include "pam/pam_transaction.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/log.hpp"
#include "common/poll.hpp"
#include "pam/pam_request.hpp"

namespace orxd {

namespace {

// A cancelled transaction is killed at once; this only bounds the wait should its process not go.
constexpr auto kCancelPatience = std::chrono::seconds(5);

}  // namespace

PamTransaction::~PamTransaction()
{
    if (!socket_ || ended_) return;
    // Cancels the transaction: the broker sees the shutdown and kills it. Its end of file comes once
    // the broker has reaped it.
    ::shutdown(socket_.get(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kCancelPatience;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(socket_.get(), buffer, sizeof buffer);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
        pollfd watched{socket_.get(), POLLIN, 0};
        if (poll_until(&watched, 1, deadline) == 0) {
            log::warn(log::kMain, "A cancelled PAM transaction has not ended after {} s; leaving it",
                      kCancelPatience.count());
            return;
        }
    }
}

bool PamTransaction::receive()
{
    if (ended_ || prompt_) return true;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(socket_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) break;  // the transaction's process has gone, with or without its reply
        received_.append(buffer, static_cast<std::size_t>(n));
        auto size = pam_reply_size(received_);
        if (size && received_.size() >= *size && is_pam_prompt(received_)) {
            // A transaction that asks waits for the answer: nothing follows the prompt until then.
            prompt_ = decode_pam_prompt(std::string_view(received_).substr(0, *size));
            if (!prompt_ || received_.size() != *size) break;
            received_.clear();
            return true;
        }
        if (size && (received_.size() >= *size || *size > 4 + kMaxPamReply)) break;
    }
    ended_ = true;
    return true;
}

bool PamTransaction::answer(std::string_view text)
{
    std::string frame = encode_pam_answer(text);
    const bool written = write_all(socket_.get(), frame);
    explicit_bzero(frame.data(), frame.size());
    return written;
}

void PamTransaction::refuse_answer() noexcept
{
    // The broker kills a transaction whose connection shut its end down; its end of file follows.
    ::shutdown(socket_.get(), SHUT_WR);
}

PamOutcome PamTransaction::outcome() const
{
    auto size = pam_reply_size(received_);
    if (size && received_.size() >= *size) {
        if (auto decoded = decode_pam_reply(std::string_view(received_).substr(0, *size))) return std::move(*decoded);
    }
    // A crash, a kill or garbage: the attempt fails like a module that aborted the transaction.
    return tl::unexpected(PamError{PAM_ABORT, pam_error_text(pam_strerror(nullptr, PAM_ABORT)), false});
}

std::optional<KeyReply> PamTransaction::key_outcome() const
{
    auto size = pam_reply_size(received_);
    if (!size || received_.size() < *size) return std::nullopt;
    return decode_key_reply(std::string_view(received_).substr(0, *size));
}

}  // namespace orxd
