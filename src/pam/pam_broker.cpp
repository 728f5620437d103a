#include "pam/pam_broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/poll.hpp"
#include "common/spawn.hpp"
#include "pam/pam_broker_process.hpp"

extern char** environ;

namespace orxd {

namespace {

using std::chrono::steady_clock;

// A broker loads the service's modules before it takes requests; one that has not done so by then
// counts as not started.
constexpr auto kStartPatience = std::chrono::seconds(10);
// How long begin() waits for a broker that has just ended to be replaced.
constexpr auto kRestartPatience = std::chrono::seconds(2);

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

std::string describe_end(const siginfo_t& info)
{
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    const char* name = ::sigabbrev_np(info.si_status);
    return std::string("killed by SIG") + (name != nullptr ? name : std::to_string(info.si_status));
}

// The daemon's environment with the broker's variable set to the daemon's process id.
std::vector<std::string> broker_environment()
{
    const std::string prefix = std::string(kBrokerVariable) + "=";
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) entries.emplace_back(*e);
    }
    entries.push_back(prefix + std::to_string(::getpid()));
    return entries;
}

struct BrokerProcess {
    Fd control;
    Fd process;  // pidfd
};

Result<Child> spawn_broker(int broker_end)
{
    constexpr std::string_view failure = "cannot start the PAM broker";
    try {
        // This very binary, also when a newer one has been installed over its path since the daemon started.
        const Program broker{.path = "/proc/self/exe",
                             .argv = {kBrokerName},
                             .environment = broker_environment(),
                             .descriptors = {ChildDescriptor::copy_of(broker_end, kBrokerControlFd)}};
        return spawn(broker, failure);
    } catch (const std::bad_alloc&) {
        return fail(Error::Kind::system, ENOMEM, std::string(failure));
    }
}

Result<void> wait_until_ready(const BrokerProcess& broker)
{
    pollfd watched[] = {{broker.control.get(), POLLIN, 0}, {broker.process.get(), POLLIN, 0}};
    const auto deadline = steady_clock::now() + kStartPatience;
    int n = poll_until(watched, 2, deadline);
    if (n < 0) return system_error("cannot wait for the PAM broker");
    char ready = 0;
    if (watched[0].revents != 0 && ::recv(broker.control.get(), &ready, 1, MSG_DONTWAIT) == 1 && ready == kBrokerReady) {
        return {};
    }
    ::syscall(SYS_pidfd_send_signal, broker.process.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(broker.process.get()), &info, WEXITED);
    if (n == 0) return invalid("the PAM broker did not start within " + std::to_string(kStartPatience.count()) + " s");
    return invalid("the PAM broker ended as it started: " + describe_end(info));
}

Result<BrokerProcess> start_broker()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return system_error("cannot create the PAM broker's socket");
    }
    Fd daemon_end(ends[0]);
    Fd broker_end(ends[1]);
    // dup2 onto its own number would keep close-on-exec; a descriptor above it is moved down instead.
    if (broker_end.get() == kBrokerControlFd) {
        broker_end.reset(::fcntl(ends[1], F_DUPFD_CLOEXEC, kBrokerControlFd + 1));
        if (!broker_end) return system_error("cannot create the PAM broker's socket");
    }
    auto child = spawn_broker(broker_end.get());
    if (!child) return tl::unexpected(child.error());
    broker_end.reset();
    BrokerProcess broker{std::move(daemon_end), std::move(child->pidfd)};
    if (auto ready = wait_until_ready(broker); !ready) return tl::unexpected(ready.error());
    return broker;
}

}  // namespace

// The running broker's control socket, and the thread that replaces the broker whenever it ends. The
// thread is also the broker's parent for the parent-death signal, so it lives as long as the daemon.
struct PamBroker::Supervisor {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::shared_ptr<const Fd> control;  // empty once no broker can be started
    std::optional<Error> failure;
    Fd listener;

    Fd process;  // the running broker; the supervising thread's alone once it runs
    Fd stop{::eventfd(0, EFD_CLOEXEC)};
    std::thread thread;

    std::shared_ptr<const Fd> current() const
    {
        std::lock_guard lock(mutex);
        return control;
    }

    // The control socket of the broker that replaced `old`, once there is one (or none if it takes too long).
    std::shared_ptr<const Fd> replacement_of(const Fd* old) const
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kRestartPatience, [&] { return control.get() != old || failure.has_value(); });
        return control.get() != old ? control : nullptr;
    }

    void run() noexcept;
    bool replace_broker() noexcept;
    void give_up(Error error) noexcept;
};

void PamBroker::Supervisor::run() noexcept
{
    for (;;) {
        pollfd watched[] = {{process.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Unwatched, a broker that ended would never be replaced: better no logins at all, and a restart.
            return give_up(Error{Error::Kind::system, errno, "cannot watch the PAM broker"});
        }
        if (watched[1].revents != 0) return;
        if (watched[0].revents != 0 && !replace_broker()) return;
    }
}

bool PamBroker::Supervisor::replace_broker() noexcept
{
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(process.get()), &info, WEXITED);
    log::error(log::kMain, "The PAM broker has ended ({}); starting a new one", describe_end(info));
    auto broker = start_broker();
    if (!broker) {
        give_up(broker.error());
        return false;
    }
    std::lock_guard lock(mutex);
    process = std::move(broker->process);
    control = std::make_shared<const Fd>(std::move(broker->control));
    changed.notify_all();
    return true;
}

// No broker will run any more: logins cannot work, so the accept loop ends and the daemon exits.
void PamBroker::Supervisor::give_up(Error error) noexcept
{
    log::error(log::kMain, "{}", error.describe());
    std::lock_guard lock(mutex);
    failure = std::move(error);
    control.reset();
    changed.notify_all();
    if (listener) ::shutdown(listener.get(), SHUT_RDWR);
}

Result<PamBroker> PamBroker::start()
{
    auto supervisor = std::make_unique<Supervisor>();
    if (!supervisor->stop) return system_error("cannot create the PAM broker's stop descriptor");
    auto broker = start_broker();
    if (!broker) return tl::unexpected(broker.error());
    supervisor->process = std::move(broker->process);
    supervisor->control = std::make_shared<const Fd>(std::move(broker->control));
    Supervisor* s = supervisor.get();
    supervisor->thread = std::thread([s] { s->run(); });
    return PamBroker(std::move(supervisor));
}

PamBroker::PamBroker(std::unique_ptr<Supervisor> supervisor) noexcept : supervisor_(std::move(supervisor)) {}

PamBroker::PamBroker(PamBroker&&) noexcept = default;

PamBroker::~PamBroker()
{
    if (!supervisor_) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(supervisor_->stop.get(), &one, sizeof one);
    if (supervisor_->thread.joinable()) supervisor_->thread.join();
    // Closing the control socket ends the broker, and with it any transaction still running.
}

void PamBroker::stop_serving_on_failure(Fd listener)
{
    std::lock_guard lock(supervisor_->mutex);
    if (supervisor_->failure) ::shutdown(listener.get(), SHUT_RDWR);
    supervisor_->listener = std::move(listener);
}

std::optional<Error> PamBroker::failure() const
{
    std::lock_guard lock(supervisor_->mutex);
    return supervisor_->failure;
}

Result<PamTransaction> PamBroker::begin(const PamRequest& request) const
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return system_error("cannot create a PAM transaction's socket");
    }
    Fd ours(ends[0]);
    Fd theirs(ends[1]);
    auto control = supervisor_->current();
    if (!control || !send_descriptor(control->get(), theirs.get())) {
        // The broker has just ended: its replacement is on its way.
        control = supervisor_->replacement_of(control.get());
        if (!control) return invalid("the PAM broker is gone");
        if (!send_descriptor(control->get(), theirs.get())) return system_error("the PAM broker is gone");
    }
    theirs.reset();

    std::string frame = encode_pam_request(request);
    const bool sent = write_all(ours.get(), frame);
    const int error = errno;
    explicit_bzero(frame.data(), frame.size());
    if (!sent) {
        errno = error;
        return system_error("cannot hand a request to the PAM broker");
    }
    int flags = ::fcntl(ours.get(), F_GETFL);
    if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return system_error("cannot set up a PAM transaction's socket");
    }
    return PamTransaction(std::move(ours));
}

Result<PamTransaction> PamBroker::begin_key(std::string_view account, std::string_view remote_host,
                                            const KeyOffer& offer, bool login) const
{
    return begin(PamRequest{.account = account,
                            .remote_host = remote_host,
                            .kind = login ? PamRequestKind::key_login : PamRequestKind::key_query,
                            .key_blob = offer.blob,
                            .key_address = offer.address});
}

}  // namespace orxd
