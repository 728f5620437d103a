#include "engine_log.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "common/text.hpp"

namespace orxd {

namespace {

// libssh's socket exceptions: the stream ended, or a read or poll failed with the errno given.
constexpr int kExceptionEof = 1;
constexpr int kExceptionError = 2;
// The disconnect reason of a user ending the session (RFC 4253: SSH_DISCONNECT_BY_APPLICATION).
constexpr std::string_view kDisconnectByApplication = "Received SSH_MSG_DISCONNECT: 11:";

// A failed read or poll that only means the peer has gone: a reset, a write into a closed connection,
// or a hang-up seen by poll, which leaves whatever errno the last call set (often EAGAIN, or none).
bool peer_gone(int error)
{
    return error == 0 || error == ECONNRESET || error == EPIPE || error == EAGAIN;
}

std::optional<int> number_at(std::string_view& text)
{
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// "Socket exception callback: <code> (<errno>)"
bool peer_closed_exception(std::string_view message)
{
    constexpr std::string_view kPrefix = "Socket exception callback: ";
    if (!message.starts_with(kPrefix)) return false;
    message.remove_prefix(kPrefix.size());
    const auto code = number_at(message);
    if (!code || !message.starts_with(" (")) return false;
    message.remove_prefix(2);
    const auto error = number_at(message);
    if (!error || message != ")") return false;
    return *code == kExceptionEof || (*code == kExceptionError && peer_gone(*error));
}

// "Socket error: disconnected", or "Socket error: " and the system's text for the errno.
bool peer_closed_error(std::string_view message)
{
    constexpr std::string_view kPrefix = "Socket error: ";
    if (!message.starts_with(kPrefix)) return false;
    message.remove_prefix(kPrefix.size());
    if (message == "disconnected") return true;
    for (int error : {ECONNRESET, EPIPE, EAGAIN}) {
        if (message == std::strerror(error)) return true;
    }
    return false;
}

// Requests read and not yet matched: more than a connection takes before it closes (50 requests).
constexpr std::size_t kMaxRequestsKept = 64;

void forward_engine_log(int priority, const char* function, const char* buffer, void* userdata) noexcept
{
    std::string_view text = buffer == nullptr ? "" : buffer;
    std::string_view message = text;
    if (function != nullptr) {
        const std::string_view name = function;
        if (message.starts_with(name) && message.substr(name.size()).starts_with(": ")) {
            message.remove_prefix(name.size() + 2);
        }
    }
    if (userdata != nullptr) static_cast<DroppedKeyRequests*>(userdata)->note(message);
    const log::Level level = engine_record_level(priority, message);
    // The engine's records carry client-chosen text (the identification string, the user name).
    if (log::enabled(level, log::kEngine)) log::write(level, log::kEngine, escape_line(text));
}

}  // namespace

log::Level engine_record_level(int priority, std::string_view message)
{
    if (priority > SSH_LOG_WARNING) return priority == SSH_LOG_PROTOCOL ? log::Level::debug : log::Level::trace;
    if (peer_closed_exception(message) || peer_closed_error(message) || message.starts_with(kDisconnectByApplication)) {
        return log::Level::debug;
    }
    return log::Level::warn;
}

void install_engine_log()
{
    int level = log::enabled(log::Level::trace, log::kEngine)   ? SSH_LOG_PACKET
                : log::enabled(log::Level::debug, log::kEngine) ? SSH_LOG_PROTOCOL
                : log::enabled(log::Level::warn, log::kEngine)  ? SSH_LOG_WARNING
                                                                : SSH_LOG_NOLOG;
    ssh_set_log_callback(forward_engine_log);
    ssh_set_log_level(level);
}

DroppedKeyRequests::DroppedKeyRequests() : saved_level_(ssh_get_log_level())
{
    if (saved_level_ < SSH_LOG_PACKET) ssh_set_log_level(SSH_LOG_PACKET);
    ssh_set_log_userdata(this);
}

DroppedKeyRequests::~DroppedKeyRequests()
{
    ssh_set_log_userdata(nullptr);
    ssh_set_log_level(saved_level_);
}

std::vector<DroppedKeyRequests::Dropped> DroppedKeyRequests::drop_front(std::size_t count)
{
    std::vector<Dropped> dropped;
    for (std::size_t i = 0; i < count; ++i) {
        Request& request = read_.front();
        if (request.publickey) {
            dropped.push_back({std::move(request.user), request.bad_signature ? Why::signature : Why::unread_key});
        }
        // Any other method's request not queued went its own way (gssapi-with-mic is answered by the
        // engine itself).
        read_.pop_front();
    }
    return dropped;
}

std::vector<DroppedKeyRequests::Dropped> DroppedKeyRequests::take_known()
{
    std::size_t count = 0;
    while (count < read_.size() && read_[count].bad_signature) ++count;
    return drop_front(count);
}

std::vector<DroppedKeyRequests::Dropped> DroppedKeyRequests::taken(bool publickey)
{
    for (std::size_t i = 0; i < read_.size(); ++i) {
        if (read_[i].publickey == publickey && !read_[i].bad_signature) {
            std::vector<Dropped> dropped = drop_front(i);
            read_.pop_front();
            return dropped;
        }
    }
    // No record of it (the records were cut short, or overflowed): what came before can no longer be
    // told apart from what was queued, and is left unanswered rather than answered twice.
    read_.clear();
    return {};
}

std::vector<DroppedKeyRequests::Dropped> DroppedKeyRequests::queue_empty()
{
    return drop_front(read_.size());
}

// Called from within libssh: no exception may leave.
void DroppedKeyRequests::note(std::string_view message)
{
    // "Auth request for service SERVICE, method METHOD for user 'NAME'" comes first, from the same
    // packet; then, if the request is dropped for its signature, one of the others.
    constexpr std::string_view kRequest = "Auth request for service ";
    constexpr std::string_view kPublickey = "Auth request for service ssh-connection, method publickey for user '";
    try {
        if (message.starts_with(kRequest)) {
            if (read_.size() >= kMaxRequestsKept) {
                overflowed_ = true;
                return;
            }
            Request request{std::string(), message.starts_with(kPublickey), false};
            if (request.publickey && message.ends_with('\'') && message.size() > kPublickey.size()) {
                request.user = message.substr(kPublickey.size(), message.size() - kPublickey.size() - 1);
            }
            read_.push_back(std::move(request));
            return;
        }
        if (message != "Received an invalid signature from peer" && message != "Invalid signature packet from peer" &&
            message != "Failed to get digest") {
            return;
        }
        if (!read_.empty() && read_.back().publickey) read_.back().bad_signature = true;
    } catch (...) {
        overflowed_ = true;
    }
}

}  // namespace orxd
