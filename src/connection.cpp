#include "connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libssh/callbacks.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "engine_log.hpp"
#include "log.hpp"
#include "session.hpp"
#include "syslog.hpp"
#include "text.hpp"
#include "thread.hpp"

namespace orxd {

namespace {

using std::chrono::steady_clock;

constexpr auto kInactivityTimeout = std::chrono::seconds(3600);
// How long a connection waits without a packet from its client before it gives back unused stack.
constexpr auto kStackReleaseAfter = std::chrono::seconds(1);
constexpr int kMaxAuthAttempts = 10;
// Requests that arrive while PAM is still working are kept in order; a client has no reason to send
// more than a few, so a longer backlog is treated like too many attempts.
constexpr std::size_t kMaxDeferredMessages = kMaxAuthAttempts;

constexpr const char* kPasswordPrompt = "Password: ";

// One PAM transaction on a worker thread; the loop learns of its end through `done`.
struct PamAttempt {
    MessagePtr message;
    std::string method;
    std::string user_name;
    LoginTarget target;
    Fd done;
    std::thread worker;
    std::optional<tl::expected<PamEnv, PamError>> result;

    ~PamAttempt()
    {
        if (worker.joinable()) worker.join();
    }
};

class Connection {
public:
    Connection(const ServerContext& context, Registration registration, std::unique_ptr<ConnectionHandler> handler,
               SessionPtr ssh)
        : context_(context), registration_(std::move(registration)), handler_(std::move(handler)),
          ssh_(std::move(ssh)), event_(ssh_event_new())
    {
    }
    ~Connection();

    void run();

private:
    enum class Phase { key_exchange, authentication, connected };

    bool connection_lost() const;
    bool poll_once();
    int next_timeout() const;
    bool act_on_wake();
    bool deadline_passed();
    void on_activity();
    void handle_messages();
    void handle_message(MessagePtr message);
    void handle_auth(MessagePtr message);
    void handle_keyboard_interactive(MessagePtr message);
    void send_password_challenge(ssh_message message);
    void start_pam(MessagePtr message, std::string method, std::string user_name, std::string password);
    void finish_pam();
    void reject(MessagePtr message);
    void disconnect();
    void close_before_login(const char* reason);
    void on_woken();

    static int on_wake(socket_t fd, int revents, void* userdata) noexcept;
    static int on_pam_done(socket_t fd, int revents, void* userdata) noexcept;

    const ServerContext& context_;
    // Teardown runs bottom-up: sessions (channels, terminals, children) first, then the PAM worker,
    // then the event, then the libssh session, then the handler with its disconnect record, and the
    // registration last, so that the end of the accept loop waits for that record.
    Registration registration_;
    std::unique_ptr<ConnectionHandler> handler_;
    SessionPtr ssh_;
    EventPtr event_;
    std::unique_ptr<PamAttempt> pam_;
    std::unique_ptr<Sessions> sessions_;

    Phase phase_ = Phase::key_exchange;
    bool ended_ = false;
    bool stack_released_ = false;
    Wake wake_;
    bool pam_finished_ = false;
    int failures_ = 0;
    std::string interactive_user_;
    std::deque<MessagePtr> deferred_;
    ssh_counter_struct socket_counter_{};
    ssh_counter_struct raw_counter_{};
    std::uint64_t seen_packets_ = 0;
    const steady_clock::time_point accepted_ = steady_clock::now();
    steady_clock::time_point last_activity_ = accepted_;
};

Connection::~Connection()
{
    sessions_.reset();
    if (pam_ && pam_->worker.joinable()) pam_->worker.join();
    if (event_) {
        ssh_event_remove_fd(event_.get(), registration_.wake_fd());
        if (pam_ && pam_->done) ssh_event_remove_fd(event_.get(), pam_->done.get());
        ssh_event_remove_session(event_.get(), ssh_.get());
    }
    pam_.reset();
    deferred_.clear();
    event_.reset();
    ssh_.reset();
}

int Connection::on_wake(socket_t /*fd*/, int /*revents*/, void* userdata) noexcept
{
    static_cast<Connection*>(userdata)->on_woken();
    return 0;
}

void Connection::on_woken()
{
    Wake wake = registration_.take_wake();
    wake_.shed = wake_.shed || wake.shed;
    wake_.stopping = wake_.stopping || wake.stopping;
}

int Connection::on_pam_done(socket_t fd, int /*revents*/, void* userdata) noexcept
{
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
    static_cast<Connection*>(userdata)->pam_finished_ = true;
    return 0;
}

bool Connection::connection_lost() const
{
    return ssh_is_connected(ssh_.get()) == 0 || (ssh_get_status(ssh_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

void Connection::run()
{
    install_engine_log();
    if (!event_) return;
    ssh_set_counters(ssh_.get(), &socket_counter_, &raw_counter_);
    ssh_set_blocking(ssh_.get(), 0);
    if (ssh_handle_key_exchange(ssh_.get()) == SSH_ERROR) return;
    if (ssh_event_add_session(event_.get(), ssh_.get()) != SSH_OK) return;
    ssh_event_add_fd(event_.get(), registration_.wake_fd(), POLLIN, on_wake, this);

    while (!ended_) {
        if (!poll_once()) break;
        switch (phase_) {
        case Phase::key_exchange: {
            int rc = ssh_handle_key_exchange(ssh_.get());
            if (rc == SSH_ERROR) {
                ended_ = true;
                break;
            }
            if (rc != SSH_OK) break;
            phase_ = Phase::authentication;
            [[fallthrough]];
        }
        case Phase::authentication:
            if (pam_finished_) finish_pam();
            if (phase_ == Phase::authentication) handle_messages();
            break;
        case Phase::connected:
            sessions_->service();
            break;
        }
        if (phase_ == Phase::connected) registration_.mark_authenticated();
        if (connection_lost()) ended_ = true;
    }
}

// One wait on the connection's event; false when the connection must end.
bool Connection::poll_once()
{
    if (!stack_released_ && steady_clock::now() - last_activity_ >= kStackReleaseAfter) {
        // A connection the client has left idle gives back, right before it waits, the stack pages that the
        // key exchange or its last burst of traffic touched below this frame; a held session then keeps
        // none of them. Once per idle spell: the release costs a system call, and the pages fault back in
        // on the next burst.
        release_unused_stack();
        stack_released_ = true;
    }
    ssh_event_dopoll(event_.get(), next_timeout());
    on_activity();
    if (act_on_wake() || deadline_passed()) return false;
    return !connection_lost();
}

// Milliseconds until the earliest of the inactivity timeout, the login grace time (until login) and the
// sessions' next step.
int Connection::next_timeout() const
{
    // libssh runs nested polls of the whole event inside ssh_message_get and ssh_channel_write: these
    // eventfds may already have been read there, and their flags set, since the last wait; so may client
    // data and window adjustments that the sessions have not acted on yet.
    if (wake_.stopping || wake_.shed || pam_finished_ || (phase_ == Phase::connected && sessions_->ready())) return 0;
    auto deadline = last_activity_ + kInactivityTimeout;
    if (phase_ != Phase::connected) deadline = std::min(deadline, accepted_ + context_.login_grace);
    if (!stack_released_) deadline = std::min(deadline, last_activity_ + kStackReleaseAfter);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    int timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    if (phase_ == Phase::connected && sessions_->busy()) timeout = std::min(timeout, 50);
    return timeout;
}

// True when the registry's wake ends the connection.
bool Connection::act_on_wake()
{
    if (wake_.stopping) {
        disconnect();
        return true;
    }
    if (!wake_.shed) return false;
    wake_.shed = false;
    // A login that completed after the registry chose this connection cancels the shedding.
    if (phase_ == Phase::connected) return false;
    log::info(log::kMain, "Too many unauthenticated connections: closing the oldest, from {}", handler_->peer);
    close_before_login("too many unauthenticated connections");
    return true;
}

// True when a timer ends the connection.
bool Connection::deadline_passed()
{
    const auto now = steady_clock::now();
    if (phase_ != Phase::connected && now - accepted_ >= context_.login_grace) {
        log::info(log::kMain, "Timeout before authentication for {}", handler_->peer);
        close_before_login("login grace time exceeded");
        return true;
    }
    if (now - last_activity_ >= kInactivityTimeout) {
        ssh_session_set_disconnect_message(ssh_.get(), "idle timeout");
        disconnect();
        return true;
    }
    return false;
}

void Connection::on_activity()
{
    if (raw_counter_.in_packets != seen_packets_) {
        seen_packets_ = raw_counter_.in_packets;
        last_activity_ = steady_clock::now();
        stack_released_ = false;
    }
}

void Connection::disconnect()
{
    ended_ = true;
    ssh_disconnect(ssh_.get());
}

// Until the key exchange is done the client may not even have identified itself: the socket is just closed.
void Connection::close_before_login(const char* reason)
{
    if (phase_ == Phase::key_exchange) {
        ended_ = true;
        ssh_silent_disconnect(ssh_.get());
        return;
    }
    ssh_session_set_disconnect_message(ssh_.get(), reason);
    disconnect();
}

void Connection::handle_messages()
{
    while (phase_ == Phase::authentication && !ended_) {
        MessagePtr message;
        if (!pam_ && !deferred_.empty()) {
            message = std::move(deferred_.front());
            deferred_.pop_front();
        } else {
            message.reset(ssh_message_get(ssh_.get()));
        }
        if (!message) return;
        if (pam_) {
            // PAM is still deciding the previous attempt: keep later requests, in order, for afterwards.
            if (deferred_.size() >= kMaxDeferredMessages) {
                disconnect();
                return;
            }
            deferred_.push_back(std::move(message));
            continue;
        }
        handle_message(std::move(message));
    }
}

void Connection::handle_message(MessagePtr message)
{
    ssh_message m = message.get();
    switch (ssh_message_type(m)) {
    case SSH_REQUEST_SERVICE:
        if (std::strcmp(ssh_message_service_service(m), "ssh-userauth") == 0) {
            // The banner must follow the service acceptance: clients drop a banner that arrives earlier.
            ssh_message_service_reply_success(m);
            ssh_string banner = ssh_string_from_char(kAuthBanner);
            ssh_send_issue_banner(ssh_.get(), banner);
            ssh_string_free(banner);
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

void Connection::handle_auth(MessagePtr message)
{
    ssh_message m = message.get();
    switch (ssh_message_subtype(m)) {
    case SSH_AUTH_METHOD_PASSWORD: {
        const char* password = ssh_message_auth_password(m);
        start_pam(std::move(message), "password", user_name_text(ssh_message_auth_user(m)),
                  password == nullptr ? std::string() : std::string(password));
        return;
    }
    case SSH_AUTH_METHOD_INTERACTIVE:
        handle_keyboard_interactive(std::move(message));
        return;
    case SSH_AUTH_METHOD_NONE:
        ssh_message_reply_default(m);
        return;
    default:
        reject(std::move(message));
        return;
    }
}

void Connection::send_password_challenge(ssh_message message)
{
    const char* prompts[] = {kPasswordPrompt};
    char echo[] = {0};
    ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo);
}

void Connection::handle_keyboard_interactive(MessagePtr message)
{
    ssh_message m = message.get();
    if (ssh_message_auth_kbdint_is_response(m) == 0) {
        // The response carries no user name, so the one from the request is kept for it.
        interactive_user_ = user_name_text(ssh_message_auth_user(m));
        send_password_challenge(m);
        return;
    }
    int answers = ssh_userauth_kbdint_getnanswers(ssh_.get());
    const char* answer = answers > 0 ? ssh_userauth_kbdint_getanswer(ssh_.get(), 0) : nullptr;
    if (answer == nullptr || !is_valid_utf8(answer)) {
        // A client that never answers properly would get the challenge forever; count it as a failed try.
        if (++failures_ >= kMaxAuthAttempts) {
            disconnect();
            return;
        }
        send_password_challenge(m);
        return;
    }
    start_pam(std::move(message), "keyboard-interactive", interactive_user_, answer);
}

void Connection::reject(MessagePtr message)
{
    ssh_message_reply_default(message.get());
    if (++failures_ >= kMaxAuthAttempts) disconnect();
}

void Connection::start_pam(MessagePtr message, std::string method, std::string user_name, std::string password)
{
    auto attempt = std::make_unique<PamAttempt>();
    attempt->done = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    attempt->message = std::move(message);
    attempt->method = std::move(method);
    attempt->target = split_login(user_name);
    attempt->user_name = std::move(user_name);
    if (!attempt->done ||
        ssh_event_add_fd(event_.get(), attempt->done.get(), POLLIN, on_pam_done, this) != SSH_OK) {
        log::error(log::kMain, "Failed to initialize PAM context: cannot create the worker's notification descriptor");
        disconnect();
        return;
    }
    PamAttempt* raw = attempt.get();
    try {
        raw->worker = std::thread([raw, account = raw->target.account, password = std::move(password)]() mutable {
            raw->result = pam_login(std::move(account), std::move(password));
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(raw->done.get(), &one, sizeof one);
        });
    } catch (const std::system_error& e) {
        ssh_event_remove_fd(event_.get(), raw->done.get());
        log::error(log::kMain, "Failed to initialize PAM context: cannot start a worker thread: {}", e.what());
        disconnect();
        return;
    }
    pam_ = std::move(attempt);
    pam_finished_ = false;
}

void Connection::finish_pam()
{
    pam_finished_ = false;
    if (!pam_) return;
    std::unique_ptr<PamAttempt> attempt = std::move(pam_);
    attempt->worker.join();
    ssh_event_remove_fd(event_.get(), attempt->done.get());
    auto& result = *attempt->result;
    ConnectionHandler& h = *handler_;

    if (!result && result.error().abandoned) {
        log::error(log::kMain, "Failed to initialize PAM context: {}", pam_reason(result.error()));
        disconnect();
        return;
    }
    if (result) {
        h.account = attempt->target.account;
        h.console_port = attempt->target.console_port;
        h.disconnect_record = "Disconnected from user " + attempt->user_name + " " + h.peer;
        std::string record = "Accepted " + attempt->method + "/pam for user " + attempt->user_name + " " + h.peer;
        log::info(log::kMain, "{}", record);
        if (result->size() > 0 && log::enabled(log::Level::debug, log::kMain)) {
            log::write(log::Level::debug, log::kMain, "Environment:");
            for (std::size_t i = 0; i < result->size(); ++i) {
                log::debug(log::kMain, "{} AV: {}", h.account, lossy_utf8((*result)[i]));
            }
        }
        h.pam_env = std::move(*result);
        syslog_write(Severity::informational, record);
        // The session callbacks go in before the success leaves, so that a channel the client opens
        // right after it is seen by them and not by the authentication queue.
        sessions_ = std::make_unique<Sessions>(*handler_, ssh_.get(), event_.get(), context_.reaper);
        sessions_->enable();
        phase_ = Phase::connected;
        ssh_message_auth_reply_success(attempt->message.get(), 0);
        attempt.reset();
        // Requests sent before the client saw the success are answered as the engine would answer them.
        for (auto& early : deferred_) ssh_message_reply_default(early.get());
        deferred_.clear();
        return;
    }

    h.disconnect_record = "Disconnected from invalid user " + attempt->user_name + " " + h.peer;
    std::string record = "PAM error " + pam_reason(result.error()) + " for user " + attempt->user_name + " " + h.peer;
    log::error(log::kMain, "{}", record);
    syslog_write(Severity::error, record);
    reject(std::move(attempt->message));
}

}  // namespace

ConnectionHandler::ConnectionHandler(const ServerOptions& options, std::string peer_address)
    : disconnect_record("Disconnected from " + peer_address), config_path(options.config_path),
      peer(std::move(peer_address)), device_mode(options.device_mode)
{
    log::info(log::kMain, "Connected from {}", peer);
}

ConnectionHandler::~ConnectionHandler()
{
    session_input.reset();
    audit(disconnect_record);
}

std::string user_name_text(const char* raw)
{
    return raw == nullptr ? std::string() : lossy_utf8(raw);
}

void start_connection(const ServerContext& context, ConnectionRegistry& registry, Fd socket, const sockaddr_storage& peer,
                      socklen_t peer_length)
{
    auto handler = std::make_unique<ConnectionHandler>(
        context.options, peer_text(reinterpret_cast<const sockaddr*>(&peer), peer_length));
    auto registration = registry.admit();
    if (!registration) {
        log::error(log::kMain, "Cannot set up the connection from {}: {}", handler->peer,
                   registration.error().describe());
        return;
    }
    SessionPtr ssh(ssh_new());
    if (!ssh) {
        log::error(log::kMain, "Cannot set up the connection from {}: out of memory", handler->peer);
        return;
    }
    if (ssh_bind_accept_fd(context.bind, ssh.get(), socket.get()) != SSH_OK) {
        log::error(log::kMain, "Cannot set up the connection from {}: {}", handler->peer, ssh_get_error(context.bind));
        return;
    }
    socket.release();  // the libssh session closes it from now on
    if (auto ok = configure_session(ssh.get()); !ok) {
        log::error(log::kMain, "{}", ok.error().describe());
        return;
    }
    auto started = start_detached(
        [&context, registration = std::move(*registration), handler = std::move(handler),
         ssh = std::move(ssh)]() mutable {
            Connection connection(context, std::move(registration), std::move(handler), std::move(ssh));
            connection.run();
        },
        kConnectionStackBytes);
    if (!started) {
        // The lambda, and with it the handler and the registration, is gone; the disconnect record is written.
        log::error(log::kMain, "Cannot start a thread for a connection: {}", started.error().describe());
    }
}

}  // namespace orxd
