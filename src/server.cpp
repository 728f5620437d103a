#include "server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "offered_key.hpp"
#include "common/log.hpp"
#include "connection.hpp"
#include "connection_registry.hpp"

namespace orxd {

namespace {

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

// A stream socket of `family` whose port can be bound again at once after a restart.
Result<Fd> reusable_socket(int family, std::string_view what)
{
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return system_error(fmt::format("cannot create the {}", what));
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return system_error("cannot set SO_REUSEADDR");
    }
    return fd;
}

// `shown` is the address as the messages give it: 0.0.0.0:2222, [::]:2222.
Result<Fd> bind_and_listen(Fd fd, const sockaddr* address, socklen_t size, const std::string& shown)
{
    if (::bind(fd.get(), address, size) != 0) return system_error("cannot bind " + shown);
    if (::listen(fd.get(), kListenBacklog) != 0) return system_error("cannot listen on " + shown);
    return fd;
}

}  // namespace

Result<Fd> listen_on(std::uint16_t port)
{
    auto fd = reusable_socket(AF_INET, "listening socket");
    if (!fd) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind_and_listen(std::move(*fd), reinterpret_cast<sockaddr*>(&address), sizeof address,
                           "0.0.0.0:" + std::to_string(port));
}

Result<Fd> listen_on_ipv6(std::uint16_t port)
{
    auto fd = reusable_socket(AF_INET6, "IPv6 listening socket");
    if (!fd) return fd;
    // IPv4 clients stay with the IPv4 listener, so they are never seen as IPv4-mapped IPv6 addresses.
    const int one = 1;
    if (::setsockopt(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        return system_error("cannot set IPV6_V6ONLY");
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    return bind_and_listen(std::move(*fd), reinterpret_cast<sockaddr*>(&address), sizeof address,
                           "[::]:" + std::to_string(port));
}

Result<void> block_stop_signals()
{
    sigset_t stop = stop_signal_set();
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stop, nullptr); rc != 0) {
        return fail(Error::Kind::system, rc, "cannot block the stop signals");
    }
    return {};
}

namespace {

// The next connection on either listener. Both are non-blocking: a connection that is reset between the
// poll and the accept leaves accept4 with EAGAIN instead of blocking the loop. Stopping shuts the IPv4
// listener, which wakes the poll and ends the loop through accept4's EINVAL.
Fd accept_next(const Fd& listener, const Fd& ipv6_listener, sockaddr_storage& peer, socklen_t& length)
{
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {ipv6_listener ? ipv6_listener.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return Fd();
    const int ready = fds[0].revents != 0 ? listener.get() : ipv6_listener.get();
    length = sizeof peer;
    return Fd(::accept4(ready, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
}

}  // namespace

int serve(const ServerContext& context, Fd listener, Fd ipv6_listener)
{
    ConnectionRegistry registry;
    std::atomic<bool> stopping = false;
    std::atomic<bool> served = false;
    // A thread of its own waits for the stop signals: it holds no descriptor, so the daemon's share of the
    // descriptor limit stays what its connections need.
    std::thread stopper([&] { wait_for_stop(listener.get(), stopping, served); });
    for (const Fd* fd : {&listener, &ipv6_listener}) {
        if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    Fd wake;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // The connection's wake descriptor is made before it is accepted: short of descriptors, accept is
        // the call that fails and the client waits in the queue, instead of being accepted and dropped at once.
        if (!wake) wake = wake_descriptor();
        Fd socket = wake ? accept_next(listener, ipv6_listener, peer, length) : Fd();
        if (!socket) {
            int error = errno;
            if (stopping) break;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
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
        start_connection(context, registry, std::move(socket), std::move(wake), peer, length);
    }
    registry.stop_all();
    served = true;
    // The stopper is still waiting unless a signal ended the loop; this one ends its wait.
    ::pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}

}  // namespace orxd
