#include "authentication.hpp"

#include <poll.h>

#include <cstring>

#include "pam/authorized_keys.hpp"
#include "connection.hpp"
#include "common/log.hpp"
#include "login_target.hpp"
#include "read_pause.hpp"
#include "server.hpp"
#include "syslog.hpp"
#include "common/text.hpp"

namespace orxd {

namespace {

constexpr int kMaxAuthAttempts = 10;
// Every user authentication request counts here, "none" and the start of keyboard-interactive
// included, and so does every service request (paramiko sends one before each attempt): a client
// looping on requests that cost nothing to refuse is cut off all the same. Well above what a client
// sends for kMaxAuthAttempts failed attempts.
constexpr int kMaxAuthRequests = 50;
// Requests already read when PAM accepts an attempt are answered after the success, and requests the
// engine dropped while PAM decided are answered after it; a client has no reason to send more than a
// few before it sees the answer, so a longer backlog is treated like too many attempts.
constexpr std::size_t kMaxDeferredMessages = kMaxAuthAttempts;

constexpr const char* kPasswordPrompt = "Password: ";

// Keys a client may offer on one connection: an agent holding many keys must not make the daemon read
// the account's file, and check signatures, without end. After the last one the method is no longer
// listed, and the password methods remain.
constexpr int kMaxKeyOffers = 10;
constexpr int kMethodsWithoutKeys = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE;

}  // namespace

// One PAM transaction under way, with what the records need once it ends.
struct Authentication::Attempt {
    MessagePtr message;
    std::string method;
    std::string user_name;
    LoginTarget target;
    PamTransaction request;
    std::optional<OfferedKey> key = std::nullopt;  // set for the "publickey" method
    bool key_login = false;                        // a signed request, not a query
};

void Login::accept()
{
    ssh_message_auth_reply_success(request_.get(), 0);
    request_.reset();
    // An empty one stands for a request the engine dropped: there is nothing to answer it with.
    for (auto& early : early_) {
        if (early) ssh_message_reply_default(early.get());
    }
    early_.clear();
}

Authentication::Authentication(ConnectionHandler& handler, ssh_session ssh, ssh_event event, const PamBroker& pam)
    : handler_(handler), ssh_(ssh), event_(event), pam_(pam)
{
}

Authentication::~Authentication()
{
    // The transaction's process, if any, finishes on its own; its reply goes nowhere.
    stop_watching();
}

void Authentication::stop_watching()
{
    if (attempt_) ssh_event_remove_fd(event_, attempt_->request.fd());
}

std::optional<PamTransaction> Authentication::abandon()
{
    if (!attempt_) return std::nullopt;
    stop_watching();
    std::optional<PamTransaction> request(std::move(attempt_->request));
    attempt_.reset();
    return request;
}

void Authentication::end_connection(const char* record, const char* reason)
{
    log::info(log::kMain, "{} from {}", record, handler_.peer);
    ssh_session_set_disconnect_message(ssh_, reason);
    disconnect_ = true;
}

int Authentication::on_pam_input(socket_t /*fd*/, int /*revents*/, void* userdata) noexcept
{
    static_cast<Authentication*>(userdata)->on_pam_input();
    return 0;
}

void Authentication::on_pam_input()
{
    // Also called from the polls nested in libssh calls: only take the bytes and note the end.
    if (attempt_ && attempt_->request.receive()) pam_done_ = true;
}

Authentication::Step Authentication::step()
{
    if (pam_done_) {
        Step finished = finish_pam();
        if (!std::holds_alternative<Pending>(finished)) return finished;
    }
    if (!disconnect_) handle_messages();
    if (!disconnect_) handle_refused_signatures();
    if (disconnect_) return Disconnect{};
    return Pending{};
}

void Authentication::handle_messages()
{
    // One attempt at a time: while PAM decides one, later requests wait unread, in order, and so they do
    // while replies to the client still wait to go out; the connection stops reading meanwhile (see
    // read_pause.hpp), so they wait in the client's socket rather than in the daemon.
    while (!disconnect_ && !attempt_ && !output_waiting(ssh_)) {
        if (!deferred_.empty()) {
            deferred_.pop_front();
            answer_refused_signature();
            continue;
        }
        MessagePtr message(ssh_message_get(ssh_));
        if (!message || !count(message.get())) return;
        handle_message(std::move(message));
    }
}

// Once PAM has accepted an attempt: the requests the engine has read already, after the stand-ins for
// those it dropped meanwhile.
std::deque<MessagePtr> Authentication::take_early_messages()
{
    std::deque<MessagePtr> early = std::move(deferred_);
    deferred_.clear();
    while (MessagePtr message{ssh_message_get(ssh_)}) {
        if (early.size() >= kMaxDeferredMessages) {
            disconnect_ = true;
            break;
        }
        early.push_back(std::move(message));
    }
    return early;
}

// Counted as they are taken from the engine. False when the connection ends.
bool Authentication::count(ssh_message message)
{
    const int type = ssh_message_type(message);
    if (type != SSH_REQUEST_AUTH && type != SSH_REQUEST_SERVICE) return true;
    if (++requests_ <= kMaxAuthRequests) return true;
    end_connection("Too many authentication requests", "too many authentication requests");
    return false;
}

void Authentication::handle_message(MessagePtr message)
{
    ssh_message m = message.get();
    switch (ssh_message_type(m)) {
    case SSH_REQUEST_SERVICE:
        if (std::strcmp(ssh_message_service_service(m), "ssh-userauth") == 0) {
            ssh_message_service_reply_success(m);
            // The banner must follow the service acceptance: clients drop a banner that arrives earlier.
            // Some clients (paramiko) ask for the service again before every attempt; they have the
            // banner already.
            if (!banner_sent_) send_banner();
        } else {
            ssh_message_reply_default(m);
        }
        return;
    case SSH_REQUEST_AUTH:
        handle_auth(std::move(message));
        return;
    default:
        // Channels and global requests before authentication are refused.
        ssh_message_reply_default(m);
        return;
    }
}

void Authentication::handle_auth(MessagePtr message)
{
    ssh_message m = message.get();
    switch (ssh_message_subtype(m)) {
    case SSH_AUTH_METHOD_PASSWORD: {
        const char* password = ssh_message_auth_password(m);
        std::string user_name = user_name_text(ssh_message_auth_user(m));
        start_pam(std::move(message), "password", std::move(user_name), password == nullptr ? "" : password);
        return;
    }
    case SSH_AUTH_METHOD_INTERACTIVE:
        handle_keyboard_interactive(std::move(message));
        return;
    case SSH_AUTH_METHOD_PUBLICKEY:
        handle_publickey(std::move(message));
        return;
    case SSH_AUTH_METHOD_NONE:
        ssh_message_reply_default(m);
        spare_ = std::move(message);
        return;
    default:
        reject(std::move(message));
        return;
    }
}

void Authentication::send_banner()
{
    ssh_string banner = ssh_string_from_char(kAuthBanner);
    ssh_send_issue_banner(ssh_, banner);
    ssh_string_free(banner);
    banner_sent_ = true;
}

void Authentication::send_password_challenge(ssh_message message)
{
    const char* prompts[] = {kPasswordPrompt};
    char echo[] = {0};
    ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo);
}

void Authentication::handle_keyboard_interactive(MessagePtr message)
{
    ssh_message m = message.get();
    if (ssh_message_auth_kbdint_is_response(m) == 0) {
        // The response carries no user name, so the one from the request is kept for it.
        interactive_user_ = user_name_text(ssh_message_auth_user(m));
        send_password_challenge(m);
        return;
    }
    int answers = ssh_userauth_kbdint_getnanswers(ssh_);
    const char* answer = answers > 0 ? ssh_userauth_kbdint_getanswer(ssh_, 0) : nullptr;
    if (answer == nullptr || !is_valid_utf8(answer)) {
        // A client that never answers properly would get the challenge forever; count it as a failed try.
        if (++failures_ >= kMaxAuthAttempts) {
            disconnect_ = true;
            return;
        }
        send_password_challenge(m);
        return;
    }
    start_pam(std::move(message), "keyboard-interactive", interactive_user_, answer);
}

void Authentication::reject(MessagePtr message)
{
    ssh_message_reply_default(message.get());
    // libssh wipes a password when its request is freed: such a request is not kept any longer.
    if (ssh_message_subtype(message.get()) != SSH_AUTH_METHOD_PASSWORD) spare_ = std::move(message);
    if (++failures_ >= kMaxAuthAttempts) disconnect_ = true;
}

// The password stays where libssh keeps it (libssh wipes it when the request is freed); the only copy
// made of it is the request to the broker, which is wiped once written.
void Authentication::start_pam(MessagePtr message, std::string method, std::string user_name, std::string_view password)
{
    LoginTarget target = split_login(user_name);
    auto request = pam_.begin(
        PamRequest{.account = target.account, .remote_host = handler_.remote_host, .password = password});
    if (!request) {
        log::error(log::kMain, "Failed to initialize PAM context: {}", request.error().describe());
        disconnect_ = true;
        return;
    }
    watch(std::make_unique<Attempt>(Attempt{std::move(message), std::move(method), std::move(user_name),
                                            std::move(target), std::move(*request)}));
}

void Authentication::watch(std::unique_ptr<Attempt> attempt)
{
    if (ssh_event_add_fd(event_, attempt->request.fd(), POLLIN, on_pam_input, this) != SSH_OK) {
        log::error(log::kMain, "Failed to initialize PAM context: cannot watch the PAM transaction");
        disconnect_ = true;
        return;
    }
    attempt_ = std::move(attempt);
    pam_done_ = false;
}

Authentication::Step Authentication::finish_pam()
{
    pam_done_ = false;
    if (!attempt_) return Pending{};
    stop_watching();
    std::unique_ptr<Attempt> attempt = std::move(attempt_);
    if (attempt->key) return finish_key(std::move(attempt));
    return finish_password(std::move(attempt));
}

Authentication::Step Authentication::finish_password(std::unique_ptr<Attempt> attempt)
{
    PamOutcome outcome = attempt->request.outcome();
    if (!outcome && outcome.error().abandoned) {
        log::error(log::kMain, "Failed to initialize PAM context: {}", pam_reason(outcome.error()));
        disconnect_ = true;
        return Disconnect{};
    }
    // The name as the client chose it may hold line breaks and terminal controls: records show them escaped.
    const std::string shown = escape_controls(attempt->user_name);
    const std::string& peer = handler_.peer;
    if (outcome) {
        const std::string record = "Accepted " + attempt->method + "/pam for user " + shown + " " + peer;
        return accept(std::move(attempt), std::move(outcome), record);
    }
    return refuse(std::move(attempt), "PAM error " + pam_reason(outcome.error()) + " for user " + shown + " " + peer);
}

Authentication::Step Authentication::accept(std::unique_ptr<Attempt> attempt, PamOutcome outcome,
                                             const std::string& record)
{
    ConnectionHandler& h = handler_;
    h.account = attempt->target.account;
    h.console_port = attempt->target.console_port;
    h.disconnect_record = "Disconnected from user " + escape_controls(attempt->user_name) + " " + h.peer;
    log::info(log::kMain, "{}", record);
    if (!outcome->empty() && log::enabled(log::Level::debug, log::kMain)) {
        log::write(log::Level::debug, log::kMain, "Environment:");
        const std::string account = escape_controls(h.account);
        for (const auto& entry : *outcome) {
            log::debug(log::kMain, "{} AV: {}", account, escape_controls(lossy_utf8(entry)));
        }
    }
    h.pam_env = std::move(*outcome);
    syslog_write(Severity::informational, record);
    std::deque<MessagePtr> early = take_early_messages();
    if (disconnect_) return Disconnect{};
    return Login(std::move(attempt->message), std::move(early));
}

Authentication::Step Authentication::refuse(std::unique_ptr<Attempt> attempt, const std::string& record)
{
    const std::string shown = escape_controls(attempt->user_name);
    handler_.disconnect_record = "Disconnected from invalid user " + shown + " " + handler_.peer;
    log::error(log::kMain, "{}", record);
    syslog_write(Severity::error, record);
    reject(std::move(attempt->message));
    return disconnect_ ? Step(Disconnect{}) : Step(Pending{});
}

// ---- the "publickey" method -----------------------------------------------------------------------

// Every query is an offer; a signed request is one too unless it follows the query answered for its key
// (OpenSSH asks first, then signs; other clients sign at once).
bool Authentication::counts_as_new_offer(const OfferedKey& key)
{
    return key.blob != answered_key_;
}

void Authentication::handle_publickey(MessagePtr message)
{
    ssh_message m = message.get();
    // The engine queues a request only without a signature or with one it has verified.
    const bool signed_request = ssh_message_auth_publickey_state(m) == SSH_PUBLICKEY_STATE_VALID;
    auto key = offered_key(m);
    if (!key) {
        refuse_key_request(std::move(message), signed_request, nullptr);
        return;
    }
    if (!signed_request || counts_as_new_offer(*key)) {
        if (key_offers_ >= kMaxKeyOffers) {
            refuse_key_request(std::move(message), signed_request, &*key);
            return;
        }
        if (++key_offers_ == kMaxKeyOffers) ssh_set_auth_methods(ssh_, kMethodsWithoutKeys);
    }
    std::string user_name = user_name_text(ssh_message_auth_user(m));
    if (!key->refusal.empty()) {
        log::info(log::kMain, "Key {} {} of user {} from {} refused: {}", key->type, key->fingerprint,
                  escape_controls(user_name), handler_.peer, key->refusal);
        refuse_key_request(std::move(message), signed_request, &*key);
        return;
    }
    LoginTarget target = split_login(user_name);
    // from= knows no interface scope: the address alone.
    const std::string address = handler_.remote_host.substr(0, handler_.remote_host.find('%'));
    auto request = pam_.begin_key(target.account, handler_.remote_host, KeyOffer{key->blob, address}, signed_request);
    if (!request) {
        log::error(log::kMain, "Failed to initialize PAM context: {}", request.error().describe());
        disconnect_ = true;
        return;
    }
    watch(std::make_unique<Attempt>(Attempt{std::move(message), "publickey", std::move(user_name), std::move(target),
                                            std::move(*request), std::move(key), signed_request}));
}

// A query that is refused costs nothing; a signed request that is refused is a failed attempt, with
// its record.
void Authentication::refuse_key_request(MessagePtr message, bool signed_request, const OfferedKey* key)
{
    if (!signed_request) {
        ssh_message_reply_default(message.get());
        spare_ = std::move(message);
        return;
    }
    const std::string shown = escape_controls(user_name_text(ssh_message_auth_user(message.get())));
    std::string record = "Failed publickey for user " + shown + " " + handler_.peer;
    if (key != nullptr) record += " " + key->type + " " + key->fingerprint;
    log::error(log::kMain, "{}", record);
    syslog_write(Severity::error, record);
    handler_.disconnect_record = "Disconnected from invalid user " + shown + " " + handler_.peer;
    reject(std::move(message));
}

void Authentication::log_key_notes(const std::vector<std::string>& notes)
{
    for (const auto& note : notes) {
        if (!logged_notes_.insert(note).second) continue;
        log::warn(log::kMain, "authorized_keys: {}", escape_controls(note));
    }
}

Authentication::Step Authentication::finish_key(std::unique_ptr<Attempt> attempt)
{
    std::optional<KeyReply> reply = attempt->request.key_outcome();
    if (reply) log_key_notes(reply->notes);
    if (!attempt->key_login) {
        if (reply && reply->accepted) {
            answered_key_ = attempt->key->blob;
            ssh_message_auth_reply_pk_ok_simple(attempt->message.get());
        } else {
            ssh_message_reply_default(attempt->message.get());
        }
        spare_ = std::move(attempt->message);
        return Pending{};
    }
    const std::string shown = escape_controls(attempt->user_name);
    const std::string about = shown + " " + handler_.peer + " " + attempt->key->type + " " + attempt->key->fingerprint;
    if (reply && !reply->accepted) return refuse(std::move(attempt), "Failed publickey for user " + about);
    // An accepted key's PAM steps, or a transaction that ended without a whole reply (PAM_ABORT).
    PamOutcome outcome = reply && reply->pam ? std::move(*reply->pam) : attempt->request.outcome();
    if (!outcome && outcome.error().abandoned) {
        log::error(log::kMain, "Failed to initialize PAM context: {}", pam_reason(outcome.error()));
        disconnect_ = true;
        return Disconnect{};
    }
    if (!outcome) {
        const std::string reason = pam_reason(outcome.error());
        return refuse(std::move(attempt), "PAM error " + reason + " for user " + shown + " " + handler_.peer);
    }
    return accept(std::move(attempt), std::move(outcome), "Accepted publickey for user " + about);
}

// A request the engine dropped for its signature is a failed attempt like any other refused key, and
// gets its failure answer in turn: after the transaction under way, if there is one.
void Authentication::handle_refused_signatures()
{
    for (const std::string& user : refused_signatures_.take()) {
        const std::string shown = escape_controls(lossy_utf8(user));
        const std::string record = "Failed publickey for user " + shown + " " + handler_.peer + " (bad signature)";
        log::error(log::kMain, "{}", record);
        syslog_write(Severity::error, record);
        handler_.disconnect_record = "Disconnected from invalid user " + shown + " " + handler_.peer;
        if (attempt_) {
            if (deferred_.size() >= kMaxDeferredMessages) {
                disconnect_ = true;
                return;
            }
            deferred_.push_back(MessagePtr());
        } else {
            answer_refused_signature();
        }
        if (++failures_ >= kMaxAuthAttempts) disconnect_ = true;
        if (disconnect_) return;
    }
}

void Authentication::answer_refused_signature()
{
    if (!spare_) {
        // A client whose very first request is one with a bad signature: there is no way to answer it,
        // and it would wait for the grace time.
        log::debug(log::kMain, "A request with a bad signature from {} cannot be answered: closing", handler_.peer);
        disconnect_ = true;
        return;
    }
    ssh_message_reply_default(spare_.get());
}

}  // namespace orxd
