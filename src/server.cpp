#include "server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include "connection.hpp"
#include "offered_key.hpp"
#include "common/log.hpp"

namespace orxd {

namespace {

constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256,hmac-sha1-etm@openssh.com,"
    "hmac-sha1";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
constexpr std::uint64_t kRekeyBytes = 1073741824;
constexpr std::uint32_t kRekeySeconds = 3600;

// Bits of a wake descriptor's count; each is written at most once per connection, so the sum that
// eventfd keeps is their union.
constexpr std::uint64_t kWakeShed = 1;
constexpr std::uint64_t kWakeStop = 2;

// A shed connection is normally gone within milliseconds; one still waiting for its PAM transaction
// may take seconds, and then the next oldest is shed too rather than holding up the accept loop.
constexpr auto kShedPatience = std::chrono::seconds(1);

void post_wake(int wake_fd, std::uint64_t bit)
{
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &bit, sizeof bit);
}

// Errors a remote peer can cause (descriptor exhaustion, aborted handshakes): the loop must survive them.
bool transient_accept_error(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Prompts, echoes and the last bytes before a close are small packets that follow other small packets:
// with Nagle's algorithm each waits for the peer's delayed acknowledgement (about 40 ms). libssh's own
// no-delay option only acts on sockets it connects itself, so accepted sockets get it here.
void disable_nagle(int fd)
{
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        log::debug(log::kMain, "Cannot disable Nagle's algorithm on a connection: {}", std::strerror(errno));
    }
}

// The kernel gives up on a peer that has vanished on about the same schedule as the SSH keepalive: probes
// after the same silence, and output left unacknowledged for as long as the keepalive tolerates silence.
void watch_peer(int fd, const KeepaliveSettings& keepalive)
{
    const int one = 1;
    const int idle = static_cast<int>(keepalive.interval.count());
    const int count = keepalive.max_unanswered;
    const unsigned user_timeout =
        static_cast<unsigned>(std::chrono::milliseconds(keepalive.give_up_after()).count());
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0) {
        log::debug(log::kMain, "Cannot set the TCP keepalive on a connection: {}", std::strerror(errno));
    }
}

Result<void> bind_option(ssh_bind bind, ssh_bind_options_e option, const void* value, const char* what)
{
    if (ssh_bind_options_set(bind, option, value) != SSH_OK) {
        return fail(Error::Kind::library, 0, std::string("cannot set ") + what + ": " + ssh_get_error(bind));
    }
    return {};
}

sigset_t stop_signal_set()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    return stop;
}

// Waits for SIGTERM or SIGINT (blocked in every thread, so they wait here); then ends the accept loop by
// shutting the listener, which makes the blocked accept fail.
void wait_for_stop(int listener, std::atomic<bool>& stopping, const std::atomic<bool>& served)
{
    const sigset_t stop = stop_signal_set();
    int number = 0;
    if (::sigwait(&stop, &number) != 0 || served) return;
    log::info(log::kMain, "Received SIG{}: ending every connection", sigabbrev_np(number));
    stopping = true;
    ::shutdown(listener, SHUT_RD);
}

}  // namespace

Result<BindPtr> make_engine(KeyPtr host_key)
{
    BindPtr bind(ssh_bind_new());
    if (!bind) return fail(Error::Kind::library, 0, "cannot create the SSH engine");
    bool process_config = false;
    struct Setting {
        ssh_bind_options_e option;
        const void* value;
        const char* what;
    };
    const Setting settings[] = {
        {SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config, "configuration processing"},
        {SSH_BIND_OPTIONS_BANNER, kIdentificationToken, "identification"},
        {SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange, "key exchange algorithms"},
        {SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kHostKeyAlgorithms, "host key algorithms"},
        {SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers"},
        {SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers"},
        {SSH_BIND_OPTIONS_HMAC_C_S, kMacs, "MACs"},
        {SSH_BIND_OPTIONS_HMAC_S_C, kMacs, "MACs"},
    };
    for (const auto& s : settings) {
        if (auto ok = bind_option(bind.get(), s.option, s.value, s.what); !ok) return tl::unexpected(ok.error());
    }
    // The bind owns the key from here on, also when the call fails.
    if (auto ok = bind_option(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, host_key.release(), "host key"); !ok) {
        return tl::unexpected(ok.error());
    }
    return bind;
}

Result<void> configure_session(ssh_session session)
{
    std::uint64_t rekey_bytes = kRekeyBytes;
    std::uint32_t rekey_seconds = kRekeySeconds;
    if (ssh_options_set(session, SSH_OPTIONS_COMPRESSION_C_S, kCompression) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_COMPRESSION_S_C, kCompression) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) != SSH_OK) {
        return fail(Error::Kind::library, 0, std::string("cannot configure the connection: ") + ssh_get_error(session));
    }
    // The refusal lists the methods that can succeed. Signatures the engine checks must be of a type a
    // login may use: without this it also takes RSA keys' SHA-1 ("ssh-rsa") signatures.
    if (ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kAcceptedSignatures) != SSH_OK) {
        return fail(Error::Kind::library, 0, std::string("cannot configure the connection: ") + ssh_get_error(session));
    }
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_INTERACTIVE);
    return {};
}

Result<Fd> listen_on(std::uint16_t port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return system_error("cannot create the listening socket");
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return system_error("cannot set SO_REUSEADDR");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return system_error("cannot bind 0.0.0.0:" + std::to_string(port));
    }
    if (::listen(fd.get(), kListenBacklog) != 0) return system_error("cannot listen on 0.0.0.0:" + std::to_string(port));
    return fd;
}

Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_), authenticated_(other.authenticated_),
      wake_(std::move(other.wake_))
{
}

Registration::~Registration()
{
    // The entry goes first: the registry must not write to the descriptor once it is closed.
    if (registry_ != nullptr) registry_->remove(id_);
}

Wake Registration::take_wake()
{
    std::uint64_t value = 0;
    if (::read(wake_.get(), &value, sizeof value) != sizeof value) return {};
    return Wake{(value & kWakeShed) != 0, (value & kWakeStop) != 0};
}

void Registration::mark_authenticated()
{
    if (authenticated_ || registry_ == nullptr) return;
    authenticated_ = true;
    registry_->authenticate(id_);
}

Result<Registration> ConnectionRegistry::admit()
{
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return system_error("cannot create the connection's wake descriptor");
    std::unique_lock lock(mutex_);
    if (unauthenticated_ >= max_unauthenticated_) shed_oldest();
    while (!stopping_ && unauthenticated_ >= max_unauthenticated_) {
        if (changed_.wait_for(lock, kShedPatience) == std::cv_status::timeout) shed_oldest();
    }
    if (stopping_) return fail(Error::Kind::invalid, 0, "the server is stopping");
    const std::uint64_t id = ++next_id_;
    entries_.emplace(id, Entry{wake.get()});
    ++unauthenticated_;
    return Registration(*this, id, std::move(wake));
}

bool ConnectionRegistry::shed_oldest()
{
    for (auto& [id, entry] : entries_) {
        if (entry.state != State::unauthenticated) continue;
        entry.state = State::shed;
        post_wake(entry.wake_fd, kWakeShed);
        return true;
    }
    return false;
}

void ConnectionRegistry::authenticate(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.state == State::authenticated) return;
    it->second.state = State::authenticated;
    --unauthenticated_;
    changed_.notify_all();
}

void ConnectionRegistry::remove(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.state != State::authenticated) --unauthenticated_;
    entries_.erase(it);
    changed_.notify_all();
}

void ConnectionRegistry::stop_all()
{
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (const auto& [id, entry] : entries_) post_wake(entry.wake_fd, kWakeStop);
    changed_.wait(lock, [this] { return entries_.empty(); });
}

Result<void> block_stop_signals()
{
    sigset_t stop = stop_signal_set();
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stop, nullptr); rc != 0) {
        return fail(Error::Kind::system, rc, "cannot block the stop signals");
    }
    return {};
}

int serve(const ServerContext& context, Fd listener)
{
    ConnectionRegistry registry;
    std::atomic<bool> stopping = false;
    std::atomic<bool> served = false;
    // A thread of its own waits for the stop signals: it holds no descriptor, so the daemon's share of the
    // descriptor limit stays what its connections need.
    std::thread stopper([&] { wait_for_stop(listener.get(), stopping, served); });
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        Fd socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!socket) {
            int error = errno;
            if (stopping) break;
            if (transient_accept_error(error)) {
                log::warn(log::kMain, "Failed to accept a connection: {}; retrying", std::strerror(error));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // EINVAL: the listening socket was shut down, which is how the daemon stops accepting.
            if (error != EINVAL) log::error(log::kMain, "Accepting connections failed: {}", std::strerror(error));
            break;
        }
        disable_nagle(socket.get());
        watch_peer(socket.get(), context.keepalive);
        start_connection(context, registry, std::move(socket), peer, length);
    }
    registry.stop_all();
    served = true;
    // The stopper is still waiting unless a signal ended the loop; this one ends its wait.
    ::pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}

}  // namespace orxd
