#include "pam_broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "key_authorization.hpp"
#include "wire.hpp"

namespace orxd {

namespace {

// What `ps` shows for the broker and its transactions.
constexpr const char* kBrokerName = "orxd-pam";
// A request is an account, the client's address and a password; anything near this size is not one.
constexpr std::size_t kMaxRequest = 1 << 22;

// A message of one byte of data (a message without data carries no ancillary data) with room for one
// descriptor. It points into itself, so it is used where it is made.
struct DescriptorMessage {
    char byte = 'T';
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    DescriptorMessage()
    {
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = space;
        header.msg_controllen = sizeof space;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool send_descriptor(int control, int fd) noexcept
{
    DescriptorMessage message;
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t n;
    do {
        n = ::sendmsg(control, &message.header, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// 1 with `fd` set (or left empty for a message without one), 0 when the daemon has gone, -1 on error.
int receive_descriptor(int control, Fd& fd) noexcept
{
    DescriptorMessage message;
    ssize_t n = ::recvmsg(control, &message.header, MSG_CMSG_CLOEXEC);
    if (n <= 0) return n == 0 ? 0 : -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message.header); h != nullptr; h = CMSG_NXTHDR(&message.header, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS && h->cmsg_len == CMSG_LEN(sizeof(int))) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(h), sizeof received);
            fd.reset(received);
        }
    }
    return 1;
}

// What a transaction is asked: a password login; whether a key is accepted (a query, before the client
// proves it holds the key); or a key login (the engine has checked the key's signature).
enum class RequestKind : char { password = 'P', key_query = 'Q', key_login = 'K' };

struct Request {
    RequestKind kind = RequestKind::password;
    std::string account;
    std::string remote_host;
    std::string password;
    KeyOffer key;
};

std::optional<Request> decode_request(std::string_view bytes)
{
    WireReader in(bytes);
    auto kind = in.byte();
    auto account = in.string();
    auto remote_host = in.string();
    if (!kind || !account || !remote_host) return std::nullopt;
    Request request{static_cast<RequestKind>(*kind), std::string(*account), std::string(*remote_host), {}, {}};
    switch (request.kind) {
    case RequestKind::password:
        request.password = std::string(in.remaining());
        return request;
    case RequestKind::key_query:
    case RequestKind::key_login: {
        auto blob = in.string();
        auto address = in.string();
        if (!blob || !address || !in.at_end()) return std::nullopt;
        request.key = KeyOffer{std::string(*blob), std::string(*address)};
        return request;
    }
    }
    return std::nullopt;
}

// The daemon writes the request and then shuts its side down, so the request is everything up to the end.
std::optional<Request> read_request(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxRequest) return std::nullopt;
    }
    std::optional<Request> request = decode_request(bytes);
    explicit_bzero(bytes.data(), bytes.size());
    explicit_bzero(buffer, sizeof buffer);
    return request;
}

// A key's check and, for a login with an accepted key, the PAM steps after authentication.
std::string key_transaction(const Request& request)
{
    KeyCheck check = check_authorized_key(request.account, request.key);
    KeyReply reply{check.accepted, std::move(check.notes), std::nullopt};
    if (check.accepted && request.kind == RequestKind::key_login) {
        auto result = pam_login(request.account, std::string(), request.remote_host, PamSteps::after_key);
        reply.pam = result ? PamOutcome(result->to_vector()) : PamOutcome(tl::unexpect, result.error());
    }
    return encode_key_reply(reply);
}

// A transaction's process: one run of pam_login, its outcome written back, and _exit. Never exit():
// the destructors and exit handlers belong to the daemon's copy of the process (pam_wrapper's, for one,
// removes the PAM configuration the daemon still uses).
[[noreturn]] void run_transaction(int fd, const sigset_t& mask) noexcept
{
    // Modules see the signal mask the daemon had, not the broker's.
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    try {
        auto request = read_request(fd);
        if (!request) ::_exit(1);
        if (request->kind != RequestKind::password) ::_exit(write_all(fd, key_transaction(*request)) ? 0 : 1);
        auto result = pam_login(std::move(request->account), std::move(request->password), request->remote_host);
        PamOutcome outcome = result ? PamOutcome(result->to_vector()) : PamOutcome(tl::unexpect, result.error());
        ::_exit(write_all(fd, encode_pam_reply(outcome)) ? 0 : 1);
    } catch (...) {
        ::_exit(1);
    }
}

void refuse(int fd, int error) noexcept
{
    try {
        PamError failure{PAM_SYSTEM_ERR, std::string("cannot start a PAM transaction: ") + std::strerror(error), true};
        write_all(fd, encode_pam_reply(PamOutcome(tl::unexpect, std::move(failure))));
    } catch (...) {
        // The closed socket says enough.
    }
}

// Transactions end on their own; the broker learns of it through a signalfd and waits for them, so
// that their processor time is counted as the broker's children's, as a worker thread's used to be
// counted as the daemon's.
void reap_transactions(int signals) noexcept
{
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// _Fork rather than fork: the broker has one thread, so the fork handlers that libraries register (to
// mend locks other threads may hold) have nothing to mend, and one of them does harm. pam_wrapper, the
// PAM that test stacks run under, forgets in every forked child that it was set up, so each transaction
// would set it up anew: copy libpam and the configuration to a fresh directory under /tmp, load that
// copy, and race the transactions beside it for the directory names.
void start_transaction(int control, int signals, Fd socket, const sigset_t& mask) noexcept
{
    pid_t pid = ::_Fork();
    if (pid == 0) {
        ::close(control);
        ::close(signals);
        run_transaction(socket.release(), mask);
    }
    if (pid < 0) refuse(socket.get(), errno);
    // The transaction's process now holds the only copy of its end.
}

// One pam_start here, whose handle the broker keeps for its life, loads the service's modules into the
// broker, so every transaction starts with them loaded: its own pam_start finds them in place rather
// than mapping and relocating each library anew, and its exit has nothing to unmap. No module function
// runs here (pam_start calls none), so each transaction still meets its modules as freshly loaded, and
// reads the service's configuration anew. (Under pam_wrapper, the PAM that test stacks run under, the
// same call sets pam_wrapper up, once, for every transaction to inherit; see start_transaction.)
void load_pam_modules() noexcept
{
    static const pam_conv no_conversation{nullptr, nullptr};
    pam_handle_t* handle = nullptr;
    ::pam_start(kPamService, nullptr, &no_conversation, &handle);
}

[[noreturn]] void run_broker(int control) noexcept
{
    ::prctl(PR_SET_NAME, kBrokerName);
    sigset_t child_signal;
    sigset_t mask;
    ::sigemptyset(&child_signal);
    ::sigaddset(&child_signal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_signal, &mask);
    const int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) ::_exit(1);
    load_pam_modules();
    for (;;) {
        pollfd watched[] = {{control, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        if (watched[1].revents != 0) reap_transactions(signals);
        if (watched[0].revents == 0) continue;
        Fd socket;
        int received = receive_descriptor(control, socket);
        if (received == 0) ::_exit(0);  // the daemon has ended
        if (received < 0 && errno != EINTR) ::_exit(1);
        if (socket) start_transaction(control, signals, std::move(socket), mask);
    }
}

}  // namespace

bool PamRequest::receive()
{
    if (ended_) return true;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(socket_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) break;  // the transaction's process has gone, with or without its reply
        received_.append(buffer, static_cast<std::size_t>(n));
        auto size = pam_reply_size(received_);
        if (size && (received_.size() >= *size || *size > 4 + kMaxPamReply)) break;
    }
    ended_ = true;
    return true;
}

PamOutcome PamRequest::outcome() const
{
    auto size = pam_reply_size(received_);
    if (size && received_.size() >= *size) {
        if (auto decoded = decode_pam_reply(std::string_view(received_).substr(0, *size))) return std::move(*decoded);
    }
    // A crash, a kill or garbage: the attempt fails like a module that aborted the transaction.
    return tl::unexpected(PamError{PAM_ABORT, pam_error_text(pam_strerror(nullptr, PAM_ABORT)), false});
}

std::optional<KeyReply> PamRequest::key_outcome() const
{
    auto size = pam_reply_size(received_);
    if (!size || received_.size() < *size) return std::nullopt;
    return decode_key_reply(std::string_view(received_).substr(0, *size));
}

Result<PamBroker> PamBroker::start()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return system_error("cannot create the PAM broker's socket");
    }
    Fd daemon_end(ends[0]);
    Fd broker_end(ends[1]);
    pid_t pid = ::fork();
    if (pid < 0) return system_error("cannot start the PAM broker");
    if (pid == 0) {
        daemon_end.reset();
        run_broker(broker_end.get());
    }
    broker_end.reset();
    // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++.
    Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return PamBroker(std::move(daemon_end), std::move(process));
}

Result<PamRequest> PamBroker::begin(std::string_view account, std::string_view remote_host,
                                    std::string_view password) const
{
    std::string request;
    // No reallocation may leave a copy of the password behind.
    request.reserve(9 + account.size() + remote_host.size() + password.size());
    request += static_cast<char>(RequestKind::password);
    put_string(request, account);
    put_string(request, remote_host);
    request += password;
    return send(request);
}

Result<PamRequest> PamBroker::begin_key(std::string_view account, std::string_view remote_host, const KeyOffer& offer,
                                        bool login) const
{
    std::string request;
    request += static_cast<char>(login ? RequestKind::key_login : RequestKind::key_query);
    put_string(request, account);
    put_string(request, remote_host);
    put_string(request, offer.blob);
    put_string(request, offer.address);
    return send(request);
}

// Wipes `request` once written: it may hold a password.
Result<PamRequest> PamBroker::send(std::string& request) const
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return system_error("cannot create a PAM transaction's socket");
    }
    Fd ours(ends[0]);
    Fd theirs(ends[1]);
    if (!send_descriptor(control_.get(), theirs.get())) return system_error("the PAM broker is gone");
    theirs.reset();

    const bool sent = write_all(ours.get(), request);
    const int error = errno;
    explicit_bzero(request.data(), request.size());
    if (!sent) {
        errno = error;
        return system_error("cannot hand a request to the PAM broker");
    }
    ::shutdown(ours.get(), SHUT_WR);
    int flags = ::fcntl(ours.get(), F_GETFL);
    if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return system_error("cannot set up a PAM transaction's socket");
    }
    return PamRequest(std::move(ours));
}

}  // namespace orxd
