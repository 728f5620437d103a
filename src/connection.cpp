#include "connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libssh/callbacks.h>

#include <chrono>
#include <climits>
#include <thread>
#include <variant>

#include "authentication.hpp"
#include "log.hpp"
#include "login_target.hpp"
#include "session.hpp"
#include "syslog.hpp"
#include "text.hpp"

namespace orxd {

namespace {

using std::chrono::steady_clock;

constexpr auto kInactivityTimeout = std::chrono::seconds(3600);

void forward_engine_log(int priority, const char* /*function*/, const char* buffer, void* /*userdata*/) noexcept
{
    log::Level level = priority <= SSH_LOG_WARNING ? log::Level::warn
                       : priority == SSH_LOG_PROTOCOL ? log::Level::debug
                                                      : log::Level::trace;
    if (log::enabled(level, log::kEngine)) log::write(level, log::kEngine, buffer == nullptr ? "" : buffer);
}

// libssh keeps its log settings per thread, so every connection thread installs them.
void install_engine_log()
{
    int level = log::enabled(log::Level::trace, log::kEngine)   ? SSH_LOG_PACKET
                : log::enabled(log::Level::debug, log::kEngine) ? SSH_LOG_PROTOCOL
                : log::enabled(log::Level::warn, log::kEngine)  ? SSH_LOG_WARNING
                                                                : SSH_LOG_NOLOG;
    ssh_set_log_callback(forward_engine_log);
    ssh_set_log_level(level);
}

class Connection {
public:
    Connection(const ServerContext& context, std::unique_ptr<ConnectionHandler> handler, SessionPtr ssh, Fd wake)
        : context_(context), handler_(std::move(handler)), ssh_(std::move(ssh)), event_(ssh_event_new()),
          wake_(std::move(wake))
    {
    }
    ~Connection();

    void run();

private:
    enum class Phase { key_exchange, authentication, connected };

    bool connection_lost() const;
    bool poll_once();
    void on_activity();
    void authenticate();
    void disconnect();

    static int on_wake(socket_t fd, int revents, void* userdata) noexcept;

    const ServerContext& context_;
    // Teardown runs bottom-up: sessions (channels, terminals, children) first, then the authentication
    // state (its requests and the watch on a running PAM transaction), then the event, then the libssh
    // session, and the handler with its disconnect record last.
    std::unique_ptr<ConnectionHandler> handler_;
    SessionPtr ssh_;
    EventPtr event_;
    Fd wake_;
    std::unique_ptr<Authentication> auth_;
    std::unique_ptr<Sessions> sessions_;

    Phase phase_ = Phase::key_exchange;
    bool ended_ = false;
    bool woken_ = false;
    ssh_counter_struct socket_counter_{};
    ssh_counter_struct raw_counter_{};
    std::uint64_t seen_packets_ = 0;
    steady_clock::time_point last_activity_ = steady_clock::now();
};

Connection::~Connection()
{
    sessions_.reset();
    auth_.reset();
    if (event_) {
        if (wake_) ssh_event_remove_fd(event_.get(), wake_.get());
        ssh_event_remove_session(event_.get(), ssh_.get());
    }
    event_.reset();
    ssh_.reset();
}

int Connection::on_wake(socket_t fd, int /*revents*/, void* userdata) noexcept
{
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
    static_cast<Connection*>(userdata)->woken_ = true;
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
    ssh_event_add_fd(event_.get(), wake_.get(), POLLIN, on_wake, this);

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
            auth_ = std::make_unique<Authentication>(*handler_, ssh_.get(), event_.get(), context_.pam);
            [[fallthrough]];
        }
        case Phase::authentication:
            authenticate();
            break;
        case Phase::connected:
            sessions_->service();
            break;
        }
        if (connection_lost()) ended_ = true;
    }
}

// One wait on the connection's event; false when the connection must end.
bool Connection::poll_once()
{
    auto idle = steady_clock::now() - last_activity_;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kInactivityTimeout - idle).count();
    int timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    if (phase_ == Phase::connected && sessions_->busy()) timeout = std::min(timeout, 50);
    // libssh runs nested polls of the whole event inside ssh_message_get and ssh_channel_write: the wake
    // eventfd and a PAM transaction's socket may already have been read there, and their flags set, since
    // the last wait; so may client data and window adjustments that the sessions have not acted on yet.
    if (woken_ || (auth_ && auth_->ready()) || (phase_ == Phase::connected && sessions_->ready())) timeout = 0;
    ssh_event_dopoll(event_.get(), timeout);
    on_activity();
    if (woken_) {
        // Only the end of the accept loop wakes a connection this way.
        disconnect();
        return false;
    }
    if (steady_clock::now() - last_activity_ >= kInactivityTimeout) {
        ssh_session_set_disconnect_message(ssh_.get(), "idle timeout");
        disconnect();
        return false;
    }
    return !connection_lost();
}

void Connection::on_activity()
{
    if (raw_counter_.in_packets != seen_packets_) {
        seen_packets_ = raw_counter_.in_packets;
        last_activity_ = steady_clock::now();
    }
}

void Connection::disconnect()
{
    ended_ = true;
    ssh_disconnect(ssh_.get());
}

void Connection::authenticate()
{
    Authentication::Step step = auth_->step();
    if (std::holds_alternative<Authentication::Disconnect>(step)) return disconnect();
    if (auto* login = std::get_if<Login>(&step)) {
        sessions_ = std::make_unique<Sessions>(*handler_, ssh_.get(), event_.get(), context_.reaper);
        sessions_->enable();
        phase_ = Phase::connected;
        login->accept();
        auth_.reset();
    }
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
                      socklen_t peer_length, std::uint64_t id)
{
    auto handler = std::make_unique<ConnectionHandler>(
        context.options, peer_text(reinterpret_cast<const sockaddr*>(&peer), peer_length));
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
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake || !registry.add(id, wake.get())) return;
    try {
        std::thread([&context, &registry, id, handler = std::move(handler), ssh = std::move(ssh),
                     wake = std::move(wake)]() mutable {
            {
                Connection connection(context, std::move(handler), std::move(ssh), std::move(wake));
                connection.run();
            }
            registry.remove(id);
        }).detach();
    } catch (const std::system_error& e) {
        // The lambda (and with it the handler) is gone; its disconnect record has been written.
        log::error(log::kMain, "Cannot start a thread for a connection: {}", e.what());
        registry.remove(id);
    }
}

}  // namespace orxd
