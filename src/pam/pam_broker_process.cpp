#include "pam/pam_broker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "pam/broker_watch.hpp"
#include "pam/key_authorization.hpp"
#include "pam/pam_auth.hpp"
#include "pam/pam_reply.hpp"
#include "pam/pam_request.hpp"
#include "pam/public_key.hpp"

namespace orxd {

namespace {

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

bool read_exact(int fd, char* data, std::size_t size) noexcept
{
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The request's frame body. The connection keeps its end open while it waits for the outcome, so the
// frame's length says where the request ends.
std::optional<std::string> read_request(int fd)
{
    char header[4];
    if (!read_exact(fd, header, sizeof header)) return std::nullopt;
    auto size = pam_request_body_size(std::string_view(header, sizeof header));
    if (!size) return std::nullopt;
    std::string body(*size, '\0');
    if (!read_exact(fd, body.data(), body.size())) {
        explicit_bzero(body.data(), body.size());
        return std::nullopt;
    }
    return body;
}

// Asks the client through the daemon: the prompt goes out as a frame, and the transaction waits here, in
// the modules' conversation, for the answer. The daemon closing its end (the client went) ends the wait.
std::optional<std::string> ask_client(int fd, const RelayedPrompt& prompt)
{
    if (!write_all(fd, encode_pam_prompt(prompt))) return std::nullopt;
    char header[4];
    if (!read_exact(fd, header, sizeof header)) return std::nullopt;
    auto size = pam_answer_body_size(std::string_view(header, sizeof header));
    if (!size) return std::nullopt;
    std::string body(*size, '\0');
    std::optional<std::string> answer;
    if (read_exact(fd, body.data(), body.size())) {
        if (auto decoded = decode_pam_answer(body)) answer.emplace(*decoded);
    }
    explicit_bzero(body.data(), body.size());
    return answer;
}

// A key's check and, for a login with an accepted key, the PAM steps after authentication.
std::string key_transaction(const PamRequest& request)
{
    const std::string account(request.account);
    KeyCheck check = check_authorized_key(account, KeyOffer{std::string(request.key_blob), std::string(request.key_address)});
    KeyReply reply{check.accepted, std::move(check.notes), std::nullopt};
    if (check.accepted && request.kind == PamRequestKind::key_login) {
        auto result = pam_login(account, std::string(), std::string(request.remote_host), PamSteps::after_key);
        reply.pam = outcome_of(std::move(result));
    }
    return encode_key_reply(reply);
}

// A transaction's process: one run of pam_login, its outcome written back, and _exit. Never exit():
// the destructors and exit handlers belong to the daemon's binary (pam_wrapper's, for one, removes the
// PAM configuration that later transactions still use).
[[noreturn]] void run_transaction(int fd) noexcept
{
    try {
        auto body = read_request(fd);
        if (!body) ::_exit(1);
        auto request = decode_pam_request(*body);
        if (!request) ::_exit(1);
        if (request->kind != PamRequestKind::password) ::_exit(write_all(fd, key_transaction(*request)) ? 0 : 1);
        PromptRelay relay;
        if (request->relay_prompts) relay = [fd](const RelayedPrompt& prompt) { return ask_client(fd, prompt); };
        auto result = pam_login(std::string(request->account), std::string(request->password),
                                std::string(request->remote_host), PamSteps::all, std::move(relay));
        explicit_bzero(body->data(), body->size());
        ::_exit(write_all(fd, encode_pam_reply(outcome_of(std::move(result)))) ? 0 : 1);
    } catch (...) {
        ::_exit(1);
    }
}

// Abandoned: the transaction could not run at all, and the connection drops the client. Otherwise the
// attempt just fails, with this reason in its "PAM error" record.
void refuse(int fd, const char* reason, bool abandoned) noexcept
{
    try {
        PamError failure{PAM_SYSTEM_ERR, std::string("cannot start a PAM transaction: ") + reason, abandoned};
        write_all(fd, encode_pam_reply(PamOutcome(tl::unexpect, std::move(failure))));
    } catch (...) {
        // The closed socket says enough.
    }
}

// One pam_start here, whose handle the broker keeps for its life, loads the service's modules into the
// broker, so every transaction starts with them loaded: its own pam_start finds them in place rather
// than mapping and relocating each library anew, and its exit has nothing to unmap. No module function
// runs here (pam_start calls none), so each transaction still meets its modules as freshly loaded, and
// reads the service's configuration anew. (Under pam_wrapper, the PAM that test stacks run under, the
// same call sets pam_wrapper up, once, for every transaction to inherit; see Broker::start.)
void load_pam_modules() noexcept
{
    static const pam_conv no_conversation{nullptr, nullptr};
    pam_handle_t* handle = nullptr;
    ::pam_start(kPamService, nullptr, &no_conversation, &handle);
}

struct Transaction {
    pid_t pid;
    Fd watch;  // the broker's copy of the transaction's end; closed once the process is reaped
    bool cancelled = false;
};

class Broker {
public:
    // Room for every transaction is taken up front: nothing below allocates.
    Broker(int control, int signals, const sigset_t& mask)
        : control_(control), signals_(signals), mask_(mask)
    {
        transactions_.reserve(kMaxPamTransactions);
        watched_.reserve(kMaxPamTransactions + 2);
    }

    [[noreturn]] void run() noexcept;

private:
    void take_request() noexcept;
    void start(Fd socket) noexcept;
    [[noreturn]] void become_transaction(Fd socket) noexcept;
    void reap() noexcept;
    static void cancel(Transaction& transaction) noexcept;

    const int control_;
    const int signals_;
    const sigset_t mask_;
    const pid_t self_ = ::getpid();
    std::vector<Transaction> transactions_;
    std::vector<pollfd> watched_;
};

void Broker::run() noexcept
{
    for (;;) {
        watched_.clear();
        watched_.push_back({control_, POLLIN, 0});
        watched_.push_back({signals_, POLLIN, 0});
        // The connection's end closed or shut down shows as a hang-up on the broker's copy, whatever is
        // still unread in it. A cancelled transaction is no longer watched: it only has to be reaped.
        for (const auto& t : transactions_) watched_.push_back({t.cancelled ? -1 : t.watch.get(), POLLRDHUP, 0});
        if (::poll(watched_.data(), watched_.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        for (std::size_t i = 0; i < transactions_.size(); ++i) {
            if (watched_[i + 2].revents != 0) cancel(transactions_[i]);
        }
        if (watched_[1].revents != 0) reap();
        if (watched_[0].revents != 0) take_request();
    }
}

void Broker::take_request() noexcept
{
    Fd socket;
    int received = receive_descriptor(control_, socket);
    if (received == 0) ::_exit(0);  // the daemon has ended; the transactions die with the broker
    if (received < 0 && errno != EINTR && errno != EAGAIN) ::_exit(1);
    if (!socket) return;
    if (transactions_.size() >= kMaxPamTransactions) return refuse(socket.get(), "too many at once", false);
    start(std::move(socket));
}

// _Fork rather than fork: the broker has one thread, so the fork handlers that libraries register (to
// mend locks other threads may hold) have nothing to mend, and one of them does harm. pam_wrapper, the
// PAM that test stacks run under, forgets in every forked child that it was set up, so each transaction
// would set it up anew: copy libpam and the configuration to a fresh directory under /tmp, load that
// copy, and race the transactions beside it for the directory names.
void Broker::start(Fd socket) noexcept
{
    Fd watch(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (!watch) return refuse(socket.get(), std::strerror(errno), true);
    const pid_t pid = ::_Fork();
    if (pid == 0) become_transaction(std::move(socket));
    if (pid < 0) return refuse(socket.get(), std::strerror(errno), true);
    // The child does the same: whichever runs first, the group exists before it can be killed.
    ::setpgid(pid, pid);
    transactions_.push_back(Transaction{pid, std::move(watch)});  // within the capacity reserved: cannot throw
}

[[noreturn]] void Broker::become_transaction(Fd socket) noexcept
{
    // It dies with the broker; a broker that ended before this line has already orphaned it. The signal
    // covers the time until the watch runs, and whatever a module does not change.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self_) ::_exit(1);
    // Its own process group, so that cancelling it also ends what its modules started.
    ::setpgid(0, 0);
    if (!watch_broker(self_)) ::_exit(1);
    // Only its own end stays open: another transaction's end held here would delay that one's end of file.
    ::close(control_);
    ::close(signals_);
    for (const auto& t : transactions_) ::close(t.watch.get());
    // Modules see the signal mask the daemon had, not the broker's.
    ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
    run_transaction(socket.release());
}

void Broker::cancel(Transaction& transaction) noexcept
{
    ::kill(-transaction.pid, SIGKILL);
    ::kill(transaction.pid, SIGKILL);
    transaction.cancelled = true;
}

// Transactions end on their own or are killed; the broker waits for them, so that their processor time
// is counted as the broker's children's, and only then closes its copy of their end: the connection's
// end of file means the process is gone.
void Broker::reap() noexcept
{
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    pid_t pid;
    while ((pid = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        std::erase_if(transactions_, [pid](const Transaction& t) { return t.pid == pid; });
    }
}

}  // namespace

bool started_as_pam_broker() noexcept
{
    return std::getenv(kBrokerVariable) != nullptr;
}

[[noreturn]] void run_pam_broker() noexcept
{
    const std::string_view parent = std::getenv(kBrokerVariable);
    pid_t daemon = 0;
    std::from_chars(parent.data(), parent.data() + parent.size(), daemon);
    // Modules, and whatever they start, see the daemon's environment as it was.
    ::unsetenv(kBrokerVariable);
    // It dies with the daemon. The signal comes when the daemon's thread that started the broker ends,
    // and that thread lives as long as the daemon; a daemon gone before this line has orphaned it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (daemon <= 0 || ::getppid() != daemon) ::_exit(1);
    ::prctl(PR_SET_NAME, kBrokerName);
    ::fcntl(kBrokerControlFd, F_SETFD, FD_CLOEXEC);

    sigset_t child_signal;
    sigset_t mask;
    ::sigemptyset(&child_signal);
    ::sigaddset(&child_signal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_signal, &mask);
    const int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) ::_exit(1);
    load_pam_modules();
    prepare_signature_checks();
    if (::send(kBrokerControlFd, &kBrokerReady, 1, MSG_NOSIGNAL) != 1) ::_exit(1);
    Broker(kBrokerControlFd, signals, mask).run();
}

}  // namespace orxd
