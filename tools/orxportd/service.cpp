/*
 * Runs the port service: one poll loop watches the signal descriptor, a pending reload's helper,
 * and every open port's listener, device and users. A SIGHUP starts a configuration evaluation
 * whose result apply() turns into opened, reconfigured and closed ports; SIGUSR1 reopens the log
 * files, and any other watched signal stops the service after every user is told. When a port
 * cannot accept for want of descriptors or memory, its listeners rest for kAcceptPause. The poll
 * timeout is the earliest of the pause's end, the reload's deadline and the ports' timed work,
 * capped at one second, and every port is settled after each round.
 */
#include "orxportd/service.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "shared/serial.hpp"
#include "config/port_config.hpp"

namespace orxportd {

namespace {

// The signals must be blocked for the signalfd to receive them in place of their default action;
// an Fd that tests false reports failure to run().
orxd::Fd watch_signals()
{
    ::signal(SIGPIPE, SIG_IGN);  // a user who vanished shows as EPIPE on write
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGUSR1, SIGTERM, SIGINT}) {
        sigaddset(&set, s);
    }
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    return orxd::Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

}  // namespace

// mkdir failing with EEXIST is accepted, then the path is checked either way. lstat does not
// follow a symbolic link, so one fails the directory test. The mode is set again even on an
// existing directory, so a log directory left at 0755 becomes 0750.
orxd::Result<void> prepare_directory(const std::string& path, unsigned mode)
{
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return orxd::system_error("cannot create " + path);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return orxd::system_error("cannot read " + path);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return orxd::system_error(path + " is not a directory of ours");
    }
    if (::chmod(path.c_str(), mode) != 0) {
        return orxd::system_error("cannot set the mode of " + path);
    }
    return {};
}

PortPaths Service::paths_for(const std::string& key) const
{
    // With run_dir "/run/orxportd" and key "a1", the socket is "/run/orxportd/a1.sock" and the log
    // "a1.log" in log_dir.
    return {orxcu::device_path(options_.dev_dir.c_str(), "port." + key), options_.run_dir + "/" + key + ".sock",
            options_.log_dir + "/" + key + ".log"};
}

void Service::start_reload()
{
    // Only one evaluation runs at a time; a request during one is remembered and started once it
    // ends.
    if (reloading_) {
        reload_again_ = true;
        return;
    }
    auto evaluation = orxd::PortsEvaluation::start(options_.config_path);
    if (!evaluation) {
        // A helper that cannot start is handled like a failed evaluation: logged, with the ports
        // left as they are.
        apply(tl::unexpected(std::move(evaluation.error())));
        return;
    }
    reloading_.emplace(std::move(*evaluation));
}

void Service::finish_reload()
{
    const auto evaluated = reloading_->finish();
    // reloading_ must be empty before start_reload below, or the new request would only set
    // reload_again_.
    reloading_.reset();
    apply(evaluated);
    if (std::exchange(reload_again_, false)) start_reload();
}

void Service::apply(const orxd::Result<std::vector<orxd::PortEvaluation>>& evaluated)
{
    // When the whole evaluation fails, no port is opened, changed or closed.
    if (!evaluated) {
        orxd::log::error(kLogTarget, "{}: {}; the ports stay as they are", options_.config_path,
                         evaluated.error().describe());
        orxd::log::info(kLogTarget, "serving {} port(s) from {}", ports_.size(), options_.config_path);
        return;
    }
    // A port whose table cannot be read keeps what it has (no settings to apply: nullopt).
    std::map<std::string, std::optional<orxd::AsyncPort>> wanted;
    for (const auto& [key, config] : *evaluated) {
        if (!config) {
            orxd::log::error(kLogTarget, "port {}: {}; it stays as it is", key, config.error().describe());
            // A port whose table fails is kept only if it is already open; a new one is not opened
            // without settings.
            if (ports_.contains(key)) wanted.emplace(key, std::nullopt);
            continue;
        }
        // Ports not up are left out of wanted and so are closed by the loop below.
        if (config->adm_state == orxd::AdmState::up) wanted.emplace(key, *config);
    }
    for (auto it = ports_.begin(); it != ports_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        // A key still in the evaluation was set down; a key missing from it was removed.
        const bool listed = std::any_of(evaluated->begin(), evaluated->end(),
                                        [&](const orxd::PortEvaluation& port) { return port.key == it->first; });
        const std::string text = fmt::format("[port {}: {}]", it->first,
                                             listed ? "set down in the configuration; detached"
                                                    : "removed from the configuration; detached");
        orxd::log::info(kLogTarget, "port {}: closed ({})", it->first, listed ? "down" : "removed");
        it->second->close(pp::ByeReason::port_closed, text);
        it = ports_.erase(it);
    }
    for (auto& [key, config] : wanted) {
        if (auto it = ports_.find(key); it != ports_.end()) {
            // A nullopt entry keeps the port's current settings.
            if (config) it->second->reconfigure(*config);
            continue;
        }
        // config holds a value here: nullopt entries are made only for keys already in ports_,
        // which took the branch above.
        auto port = Port::open(key, *config, paths_for(key), options_.limits);
        if (!port) {
            orxd::log::error(kLogTarget, "port {}: {}", key, port.error().describe());
            // A port that fails to open stays out of ports_ and is tried again at the next reload.
            continue;
        }
        ports_.emplace(key, std::move(*port));
    }
    orxd::log::info(kLogTarget, "serving {} port(s) from {}", ports_.size(), options_.config_path);
    warn_of_descriptor_limit();
}

// Each port holds its socket, device and log file, and a descriptor per attached user. A limit below
// what full ports take is said once per reload; the service copes with it (the listeners rest), but the
// administrator should know why users are turned away.
void Service::warn_of_descriptor_limit() const
{
    constexpr std::size_t kOwn = 16;  // standard streams, signals, the configuration helper's pipes
    // With 2 ports and max_users 256: 16 + 2 × (3 + 256) = 534 descriptors.
    const std::size_t wanted = kOwn + ports_.size() * (3 + options_.limits.max_users);
    rlimit limit{};
    // An unlimited soft limit, or a getrlimit that fails, gives no warning.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        orxd::log::warn(kLogTarget, "{} port(s) with every slot taken need {} descriptors; the limit is {}",
                        ports_.size(), wanted, limit.rlim_cur);
    }
}

void Service::stop_all(pp::ByeReason reason, const std::string& text)
{
    for (auto& [key, port] : ports_) {
        port->close(reason, text);
    }
    // Ports are destroyed only after each has told and detached its users.
    ports_.clear();
}

bool Service::handle_signal(int signal_fd)
{
    signalfd_siginfo info{};
    // Drains every queued signal; the nonblocking read ends the loop when none is left. A stop
    // signal returns at once, even with others still queued.
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
        case SIGHUP:
            orxd::log::info(kLogTarget, "reloading {}", options_.config_path);
            start_reload();
            break;
        case SIGUSR1:
            for (auto& [key, port] : ports_) port->reopen_log();
            break;
        default:
            return false;
        }
    }
    return true;
}

int Service::poll_timeout() const
{
    // The earliest of the accept pause's end, the reload deadline and each port's wake_at, or none
    // at all.
    std::optional<Clock::time_point> first = accept_paused_until_;
    if (reloading_ && (!first || reloading_->deadline() < *first)) first = reloading_->deadline();
    for (const auto& [key, port] : ports_) {
        if (const auto at = port->wake_at(); at && (!first || *at < *first)) first = at;
    }
    if (!first) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
    // 2.3 ms ahead rounds up to 3 ms; a time already past gives 0, and the cap of 1000 wakes the
    // loop at least once a second.
    return static_cast<int>(std::clamp<long long>(wait, 0, 1000));
}

// Out of descriptors (or memory), a listener stays readable with the connection it cannot take: the
// listeners rest for a while instead of spinning, with a line when that starts and when it is over.
void Service::note(const Port::Event& event, Clock::time_point now)
{
    using Kind = Port::Event::Kind;
    if (event.kind == Kind::cannot_accept) {
        // Each failure pushes the pause's end further; the warning is logged only when the
        // shortage starts.
        accept_paused_until_ = now + kAcceptPause;
        if (!short_of_descriptors_) {
            short_of_descriptors_ = true;
            orxd::log::warn(kLogTarget, "cannot accept users: {}; trying again every second",
                            std::strerror(event.error));
        }
    } else if (event.kind == Kind::accepted && short_of_descriptors_) {
        short_of_descriptors_ = false;
        orxd::log::info(kLogTarget, "accepting users again");
    }
}

int Service::run()
{
    const orxd::Fd signals = watch_signals();
    if (!signals) {
        orxd::log::error(kLogTarget, "cannot watch for signals: {}", std::strerror(errno));
        return 1;
    }
    for (const auto& [dir, mode] : {std::pair{options_.run_dir, 0700u}, std::pair{options_.log_dir, 0750u}}) {
        if (auto ready = prepare_directory(dir, mode); !ready) {
            orxd::log::error(kLogTarget, "{}", ready.error().describe());
            return 1;
        }
    }
    start_reload();
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    for (;;) {
        // Once the pause is over the listeners are polled again in this round.
        if (accept_paused_until_ && Clock::now() >= *accept_paused_until_) accept_paused_until_.reset();
        // The signal descriptor is always entry 0; its slot is never dispatched, as port handling
        // starts at first_port.
        fds.assign(1, pollfd{signals.get(), POLLIN, 0});
        slots.assign(1, Slot{Slot::Kind::listener, nullptr, nullptr});
        // The reload's answer, when one is awaited, comes second; the ports follow.
        const bool awaiting_reload = reloading_.has_value();
        if (awaiting_reload) {
            fds.push_back(pollfd{reloading_->fd(), POLLIN, 0});
            slots.push_back(Slot{Slot::Kind::listener, nullptr, nullptr});
        }
        const std::size_t first_port = fds.size();
        for (auto& [key, port] : ports_) port->add_to_poll(fds, slots, !accept_paused_until_);
        // An interrupted poll is not an error; the round goes on with the entries as they are.
        if (::poll(fds.data(), fds.size(), poll_timeout()) < 0 && errno != EINTR) {
            orxd::log::error(kLogTarget, "poll: {}", std::strerror(errno));
            return 1;
        }
        // A stop signal ends the service before any reload or port event of this round is handled.
        if (fds[0].revents != 0 && !handle_signal(signals.get())) {
            stop_all(pp::ByeReason::shutdown, "[the port service is stopping]");
            orxd::log::info(kLogTarget, "stopped");
            return 0;
        }
        bool reloaded = false;
        if (awaiting_reload &&
            ((fds[1].revents != 0 && reloading_->read_ready()) || Clock::now() >= reloading_->deadline())) {
            finish_reload();
            reloaded = true;
        }
        // A reload may have closed ports: their entries of this round are stale.
        if (fds[0].revents == 0 && !reloaded) {
            for (std::size_t i = first_port; i < fds.size(); ++i) {
                if (fds[i].revents != 0) note(slots[i].port->handle(slots[i], fds[i].revents), Clock::now());
            }
        }
        const auto now = Clock::now();
        for (auto& [key, port] : ports_) {
            // Every port settles each round, with or without events, so timed work and held-back
            // output are not left waiting.
            port->settle(now);
        }
    }
}

}  // namespace orxportd
