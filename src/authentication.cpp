#include "authentication.hpp"

#include <poll.h>

#include <cstring>

#include "audit_record.hpp"
#include "common/accounts.hpp"
#include "connection_state.hpp"
#include "common/log.hpp"
#include "read_pause.hpp"
#include "syslog.hpp"
#include "common/text.hpp"

namespace orxd {

namespace {

// Every user authentication request counts here, "none" and the start of keyboard-interactive
// included, and so does every service request (paramiko sends one before each attempt): a client
// looping on requests that cost nothing to refuse is cut off all the same. Well above what a client
// sends for kMaxAuthAttempts failed attempts.
constexpr int kMaxAuthRequests = 50;

// Sent once per connection, right after the service acceptance, before any attempt.
constexpr const char* kAuthBanner = "\n--- SSH server with Tamber Reverse SSH console access implementation ---\r\n\n";

// The engine reads an answer to keyboard-interactive's prompts as a request of that method.
bool is_interactive_answer(ssh_message message)
{
    return ssh_message_subtype(message) == SSH_AUTH_METHOD_INTERACTIVE &&
           ssh_message_auth_kbdint_is_response(message) != 0;
}

}  // namespace

void Login::accept()
{
    ssh_message_auth_reply_success(request_.get(), 0);
    request_.reset();
    for (auto& early : early_) ssh_message_reply_default(early.get());
    early_.clear();
}

Authentication::Authentication(ConnectionState& connection, ssh_session ssh, ssh_event event, const PamBroker& pam)
    : connection_(connection), ssh_(ssh), event_(event), pam_(pam)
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
    log::info(log::kMain, "{} from {}", record, connection_.peer);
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
    if (disconnect_) return Disconnect{};
    return Pending{};
}

void Authentication::handle_messages()
{
    // One attempt at a time: while PAM decides one, later requests wait unread, in order, and so they do
    // while replies to the client still wait to go out; the connection stops reading meanwhile (see
    // read_pause.hpp), so they wait in the client's socket rather than in the daemon.
    // The requests the engine dropped are answered in their turn, among the others.
    while (!disconnect_ && !waiting_for_pam() && !output_waiting(ssh_)) {
        if (auto known = dropped_.take_known(); !known.empty()) {
            answer_dropped(std::move(known), nullptr);
            continue;
        }
        MessagePtr message(ssh_message_get(ssh_));
        if (!message) {
            answer_dropped(dropped_.queue_empty(), nullptr);
            if (dropped_.overflowed())
                end_connection("Too many authentication requests", "too many authentication requests");
            return;
        }
        ssh_message m = message.get();
        if (ssh_message_type(m) == SSH_REQUEST_AUTH && !is_interactive_answer(m)) {
            answer_dropped(dropped_.taken(ssh_message_subtype(m) == SSH_AUTH_METHOD_PUBLICKEY), m);
        }
        if (disconnect_ || !count(m)) return;
        handle_message(std::move(message));
    }
}

// Once PAM has accepted an attempt: the requests the engine has queued already. Those it dropped go
// unanswered: after the success, a failure would only confuse the client.
std::deque<MessagePtr> Authentication::take_early_messages()
{
    std::deque<MessagePtr> early;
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
    return count_request();
}

bool Authentication::count_request()
{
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
    if (attempt_ && attempt_->asking_client) {
        if (is_interactive_answer(m)) return answer_prompt(std::move(message));
        // The client gave up on the prompt for another request: the transaction has nothing more to wait for.
        stop_watching();
        attempt_.reset();
    }
    switch (ssh_message_subtype(m)) {
    case SSH_AUTH_METHOD_PASSWORD:
        handle_password(std::move(message));
        return;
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

void Authentication::reject(MessagePtr message)
{
    ssh_message_reply_default(message.get());
    // libssh wipes a password when its request is freed: such a request is not kept any longer.
    if (ssh_message_subtype(message.get()) != SSH_AUTH_METHOD_PASSWORD) spare_ = std::move(message);
    if (++failures_ >= kMaxAuthAttempts) disconnect_ = true;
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
    if (attempt_->asking_client) {
        // The answer still comes, and is what the outcome is sent with.
        stop_watching();
        attempt_->ended_while_asking = true;
        return Pending{};
    }
    if (auto prompt = attempt_->request.take_prompt(); prompt && attempt_->method == "keyboard-interactive") {
        relay_prompt(*prompt);
        return Pending{};
    }
    stop_watching();
    std::unique_ptr<Attempt> attempt = std::move(attempt_);
    if (attempt->key) return finish_key(std::move(attempt));
    return finish_password(std::move(attempt));
}

namespace {

// The account as the system knows it, for everything after login (access and read-only lists, the
// console client's USER, utmp): the password database's own spelling of the user PAM settled on, which
// a database that ignores case, or a module that maps names, may have made other than the text the
// client sent. The audit records keep that text. A user the database does not know (a RADIUS account)
// stays as PAM named it; a name no C string can carry is none.
std::string settled_account(const std::string& typed, const std::string& pam_user)
{
    const bool usable = !pam_user.empty() && pam_user.find('\0') == std::string::npos;
    const std::string& user = usable ? pam_user : typed;
    auto known = canonical_account(user);
    if (!known) {
        log::warn(log::kMain, "User {}. {}; the account stays as PAM named it", escape_controls(typed),
                  escape_controls(known.error().describe()));
        return user;
    }
    return known->value_or(user);
}

}  // namespace

Authentication::Step Authentication::accept(std::unique_ptr<Attempt> attempt, PamOutcome outcome,
                                             const std::string& record)
{
    ConnectionState& state = connection_;
    state.account = settled_account(attempt->target.account, outcome->user);
    state.console_port = attempt->target.console_port;
    state.disconnect_record = audit_record::disconnected_user(attempt->user_name, state.peer);
    log::info(log::kMain, "{}", record);
    if (!outcome->environment.empty() && log::enabled(log::Level::debug, log::kMain)) {
        log::write(log::Level::debug, log::kMain, "Environment:");
        const std::string account = escape_controls(state.account);
        for (const auto& entry : outcome->environment) {
            log::debug(log::kMain, "{} AV: {}", account, escape_controls(lossy_utf8(entry)));
        }
    }
    state.pam_env = std::move(outcome->environment);
    syslog_write(Severity::informational, record);
    std::deque<MessagePtr> early = take_early_messages();
    if (disconnect_) return Disconnect{};
    return Login(std::move(attempt->message), std::move(early));
}

Authentication::Step Authentication::refuse(std::unique_ptr<Attempt> attempt, const std::string& record)
{
    connection_.disconnect_record = audit_record::disconnected_invalid_user(attempt->user_name, connection_.peer);
    log::error(log::kMain, "{}", record);
    syslog_write(Severity::error, record);
    reject(std::move(attempt->message));
    return disconnect_ ? Step(Disconnect{}) : Step(Pending{});
}

}  // namespace orxd
