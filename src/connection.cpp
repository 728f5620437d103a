#include "connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libssh/callbacks.h>

#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <variant>

#include "audit_record.hpp"
#include "authentication.hpp"
#include "connection_state.hpp"
#include "engine.hpp"
#include "engine_log.hpp"
#include "keepalive.hpp"
#include "common/log.hpp"
#include "login_target.hpp"
#include "read_pause.hpp"
#include "session.hpp"
#include "syslog.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace orxd {

namespace {

using std::chrono::steady_clock;

constexpr auto kInactivityTimeout = std::chrono::seconds(3600);
// How long a connection waits without a packet from its client before it gives back unused stack.
constexpr auto kStackReleaseAfter = std::chrono::seconds(1);


class Connection {
public:
    Connection(const ServerContext& context, Registration registration, std::unique_ptr<ConnectionState> state,
               SessionPtr ssh)
        : context_(context), registration_(std::move(registration)), state_(std::move(state)), ssh_(std::move(ssh)),
          event_(ssh_event_new()), keepalive_(context.keepalive, accepted_)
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
    bool client_answers(steady_clock::time_point now);
    bool send_probe();
    void on_activity();
    void authenticate();
    void disconnect();
    void close_before_login(const char* reason);
    void on_woken();

    static int on_wake(socket_t fd, int revents, void* userdata) noexcept;

    const ServerContext& context_;
    // Teardown runs bottom-up: sessions (channels, terminals, children) first, then the authentication
    // state (its requests and the watch on a running PAM transaction), then the event, then the libssh
    // session, then the connection state with its disconnect record, and the registration last, so that
    // the end of the accept loop waits for that record.
    Registration registration_;
    std::unique_ptr<ConnectionState> state_;
    SessionPtr ssh_;
    EventPtr event_;
    std::unique_ptr<ReadPause> read_pause_;  // from the end of the key exchange on
    std::unique_ptr<Authentication> auth_;
    std::unique_ptr<Sessions> sessions_;

    Phase phase_ = Phase::key_exchange;
    bool ended_ = false;
    bool stack_released_ = false;
    Wake wake_;
    ssh_counter_struct socket_counter_{};
    ssh_counter_struct raw_counter_{};
    std::uint64_t seen_packets_ = 0;
    const steady_clock::time_point accepted_ = steady_clock::now();
    // The client's own packets, not its answers to keepalive probes: the inactivity timeout's clock.
    steady_clock::time_point last_activity_ = accepted_;
    KeepaliveTimer keepalive_;
};

Connection::~Connection()
{
    sessions_.reset();
    // A PAM transaction still under way ends with its connection. The client has its disconnect record
    // at once; the registration, which goes last, keeps counting the connection as waiting for login
    // until the transaction has ended, so that clients that leave cannot pile transactions up.
    std::optional<PamTransaction> transaction = auth_ ? auth_->abandon() : std::nullopt;
    auth_.reset();
    read_pause_.reset();
    if (event_) {
        ssh_event_remove_fd(event_.get(), registration_.wake_fd());
        ssh_event_remove_session(event_.get(), ssh_.get());
    }
    event_.reset();
    ssh_.reset();
    state_.reset();
    transaction.reset();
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
            read_pause_ = std::make_unique<ReadPause>(ssh_.get(), event_.get());
            auth_ = std::make_unique<Authentication>(*state_, ssh_.get(), event_.get(), context_.pam);
            [[fallthrough]];
        }
        case Phase::authentication:
            authenticate();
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
        // key exchange or its last burst of traffic touched below this frame, and its sessions' output
        // buffers; a held session then keeps none of them. Once per idle spell: the release costs a system call, and the pages fault back in
        // on the next burst.
        release_unused_stack();
        if (phase_ == Phase::connected) sessions_->release_idle_memory();
        stack_released_ = true;
    }
    if (read_pause_) read_pause_->update(auth_ && auth_->waiting_for_pam());
    ssh_event_dopoll(event_.get(), next_timeout());
    on_activity();
    if (act_on_wake() || deadline_passed()) return false;
    return !connection_lost();
}

// Milliseconds until the earliest of the inactivity timeout, the login grace time (until login), the next
// keepalive step (after login) and the sessions' next step.
int Connection::next_timeout() const
{
    // libssh runs nested polls of the whole event inside ssh_message_get and ssh_channel_write: the wake
    // eventfd and a PAM transaction's socket may already have been read there, and their flags set, since
    // the last wait; so may client data and window adjustments that the sessions have not acted on yet.
    if (wake_.stopping || wake_.shed || (auth_ && auth_->ready()) || (phase_ == Phase::connected && sessions_->ready())) {
        return 0;
    }
    auto deadline = last_activity_ + kInactivityTimeout;
    if (phase_ != Phase::connected) deadline = std::min(deadline, accepted_ + context_.login_grace);
    if (phase_ == Phase::connected) deadline = std::min(deadline, keepalive_.deadline());
    if (!stack_released_) deadline = std::min(deadline, last_activity_ + kStackReleaseAfter);
    if (phase_ == Phase::connected) deadline = std::min(deadline, sessions_->next_deadline().value_or(deadline));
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
    log::info(log::kMain, "Too many unauthenticated connections: closing the oldest, from {}", state_->peer);
    close_before_login("too many unauthenticated connections");
    return true;
}

// True when a timer ends the connection.
bool Connection::deadline_passed()
{
    const auto now = steady_clock::now();
    if (phase_ != Phase::connected && now - accepted_ >= context_.login_grace) {
        log::info(log::kMain, "Timeout before authentication for {}", state_->peer);
        close_before_login("login grace time exceeded");
        return true;
    }
    if (now - last_activity_ >= kInactivityTimeout) {
        ssh_session_set_disconnect_message(ssh_.get(), "idle timeout");
        disconnect();
        return true;
    }
    return phase_ == Phase::connected && !client_answers(now);
}

// Before login the grace time bounds a silent client; after it, keepalive probes find one that has vanished.
bool Connection::client_answers(steady_clock::time_point now)
{
    switch (keepalive_.check(now)) {
    case KeepaliveTimer::Due::nothing:
        return true;
    case KeepaliveTimer::Due::probe:
        if (send_probe()) {
            keepalive_.probe_sent();
            log::debug(log::kMain, "Keepalive probe sent to {}", state_->peer);
        }
        return true;
    case KeepaliveTimer::Due::give_up:
        break;
    }
    audit(audit_record::client_not_responding(state_->peer));
    ssh_session_set_disconnect_message(ssh_.get(), "client not responding");
    disconnect();
    return false;
}

// libssh tracks one global request at a time: while the previous probe's answer is uncollected, a call
// only collects it (or, with no answer yet, sends nothing at all). So a call that sent nothing is made
// once more, and the packet counter tells whether a probe went out.
bool Connection::send_probe()
{
    const std::uint64_t sent = raw_counter_.out_packets;
    ssh_send_keepalive(ssh_.get());
    if (raw_counter_.out_packets == sent) ssh_send_keepalive(ssh_.get());
    return raw_counter_.out_packets != sent;
}

void Connection::on_activity()
{
    if (raw_counter_.in_packets == seen_packets_) return;
    const auto now = steady_clock::now();
    if (keepalive_.heard(raw_counter_.in_packets - seen_packets_, now)) last_activity_ = now;
    seen_packets_ = raw_counter_.in_packets;
    stack_released_ = false;
}

// ssh_disconnect frees every channel of the session: the sessions let go of theirs (and of their programs)
// first, so that nothing is left pointing at a freed channel.
void Connection::disconnect()
{
    ended_ = true;
    sessions_.reset();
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

void Connection::authenticate()
{
    Authentication::Step step = auth_->step();
    if (std::holds_alternative<Authentication::Disconnect>(step)) return disconnect();
    if (auto* login = std::get_if<Login>(&step)) {
        sessions_ = std::make_unique<Sessions>(*state_, ssh_.get(), event_.get(), context_.reaper, raw_counter_);
        sessions_->enable();
        phase_ = Phase::connected;
        login->accept();
        auth_.reset();
    }
}

}  // namespace

void start_connection(const ServerContext& context, ConnectionRegistry& registry, Fd socket, Fd wake,
                      const sockaddr_storage& peer, socklen_t peer_length)
{
    const auto* address = reinterpret_cast<const sockaddr*>(&peer);
    auto state = std::make_unique<ConnectionState>(context.options, peer_text(address, peer_length),
                                                   peer_host(address, peer_length));
    state->login_records = &context.login_records;
    auto registration = registry.admit(std::move(wake));
    if (!registration) {
        log::error(log::kMain, "Cannot set up the connection from {}: {}", state->peer,
                   registration.error().describe());
        return;
    }
    SessionPtr ssh(ssh_new());
    if (!ssh) {
        log::error(log::kMain, "Cannot set up the connection from {}: out of memory", state->peer);
        return;
    }
    if (ssh_bind_accept_fd(context.bind, ssh.get(), socket.get()) != SSH_OK) {
        log::error(log::kMain, "Cannot set up the connection from {}: {}", state->peer, ssh_get_error(context.bind));
        return;
    }
    socket.release();  // the libssh session closes it from now on
    if (auto ok = configure_session(ssh.get()); !ok) {
        log::error(log::kMain, "{}", ok.error().describe());
        return;
    }
    auto started = start_detached(
        [&context, registration = std::move(*registration), state = std::move(state), ssh = std::move(ssh)]() mutable {
            Connection connection(context, std::move(registration), std::move(state), std::move(ssh));
            connection.run();
        },
        kConnectionStackBytes);
    if (!started) {
        // The lambda, and with it the connection state and the registration, is gone; the disconnect record is written.
        log::error(log::kMain, "Cannot start a thread for a connection: {}", started.error().describe());
    }
}

}  // namespace orxd
