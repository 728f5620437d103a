#include "orxportd/port.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include <fmt/format.h>

#include "common/accounts.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/console.hpp"

namespace orxportd {

namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);

orxd::Result<orxd::Fd> listen_on(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return orxd::system_error("cannot listen on " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    orxd::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return orxd::system_error("cannot make a socket for " + path);
    }
    ::unlink(path.c_str());  // a socket left by an earlier run
    // The socket is created with no access at all and opened to root only once it exists.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) {
        return orxd::system_error("cannot listen on " + path);
    }
    return fd;
}

std::string now_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S UTC", &utc);
    return text;
}

// "alice from 192.0.2.7 port 4133" from the account and SSH_CONNECTION ("addr port addr port"), each
// client-chosen piece shown through `show`: made printable for terminals, escaped for the logs.
std::string user_label(const pp::Hello& hello, std::string (*show)(std::string_view))
{
    std::string label = hello.user.empty() ? "unknown user" : show(hello.user);
    std::istringstream fields(hello.peer);
    std::string address;
    std::string port;
    if (fields >> address >> port) {
        label += " from " + show(address) + " port " + show(port);
    } else {
        label += " on this host";
    }
    return label;
}

std::string terminal_text(std::string_view text)
{
    return pp::printable(text);
}

std::string record_text(std::string_view text)
{
    return orxd::escape_controls(text);
}

std::size_t ring_size(const orxd::AsyncPort& config, const Limits& limits)
{
    return std::max<std::size_t>(config.history_size, limits.user_queue);
}

// "alice from 192.0.2.7 port 4133 and bob from 198.51.100.9 port 50000", the first few of them.
std::string who_asked(const std::vector<AttachedUser*>& users)
{
    constexpr std::size_t kNamed = 3;
    std::string text;
    for (std::size_t i = 0; i < users.size() && i < kNamed; ++i) {
        text += (i == 0 ? "" : i + 1 == users.size() ? " and " : ", ") + users[i]->log_label;
    }
    if (users.size() > kNamed) text += fmt::format(" and {} more", users.size() - kNamed);
    return text;
}

}  // namespace

orxcu::LineSettings line_settings(const orxd::AsyncPort& config)
{
    orxcu::LineSettings line;
    line.baud = config.baudrate;
    line.databits = config.databits;
    line.parity = config.parity == orxd::Parity::even  ? orxcu::Parity::even
                  : config.parity == orxd::Parity::odd ? orxcu::Parity::odd
                                                       : orxcu::Parity::none;
    line.stopbits = config.stopbits;
    line.hardware_flow = config.flow_control == orxd::FlowControl::hardware;
    return line;
}

Port::Port(std::string key, const orxd::AsyncPort& config, PortPaths paths, const Limits& limits, orxd::Fd listener,
           LogFile log)
    : key_(std::move(key)), config_(config), paths_(std::move(paths)), limits_(limits), listener_(std::move(listener)),
      log_(std::move(log)), history_(ring_size(config, limits))
{
}

Port::~Port()
{
    if (listener_) {
        ::unlink(paths_.socket.c_str());
    }
}

orxd::Result<std::unique_ptr<Port>> Port::open(std::string key, const orxd::AsyncPort& config, PortPaths paths,
                                               const Limits& limits)
{
    auto log = LogFile::open(paths.log, limits.log_max_size);
    if (!log) {
        return tl::unexpected(log.error());
    }
    auto listener = listen_on(paths.socket);
    if (!listener) {
        return tl::unexpected(listener.error());
    }
    std::unique_ptr<Port> port(new Port(std::move(key), config, std::move(paths), limits, std::move(*listener),
                                        std::move(*log)));
    port->open_device(false);
    return port;
}

std::string Port::name() const
{
    return "port " + key_;
}

bool Port::open_device(bool quiet)
{
    auto device = orxcu::SerialPort::open(paths_.device, line_settings(config_));
    if (!device) {
        const std::string why = device.error().describe();
        if (!quiet || why != device_error_) {
            orxd::log::warn(kLogTarget, "{}: {}; trying again every second", name(), why);
        }
        device_error_ = why;
        next_retry_ = Clock::now() + kRetryInterval;
        return false;
    }
    device_.emplace(std::move(*device));
    device_error_.clear();
    orxd::log::info(kLogTarget, "{}: {} open ({})", name(), paths_.device, orxcu::describe(line_settings(config_)));
    return true;
}

void Port::lose_device(const std::string& why)
{
    device_.reset();
    to_device_.clear();
    break_.reset();
    orxd::log::warn(kLogTarget, "{}: device lost: {}", name(), why);
    log_event("device lost: " + why);
    tell_all(fmt::format("[{}: device lost ({}); trying again every second]", name(), why));
    device_error_ = why;
    next_retry_ = Clock::now() + kRetryInterval;
}

void Port::retry_device(Clock::time_point now)
{
    if (device_ || now < next_retry_) {
        return;
    }
    if (open_device(true)) {
        log_event("device back");
        tell_all(fmt::format("[{}: device back]", name()));
    }
}

void Port::add_to_poll(std::vector<pollfd>& fds, std::vector<Slot>& slots, bool accepting)
{
    if (accepting) {
        fds.push_back({listener_.get(), POLLIN, 0});
        slots.push_back({Slot::Kind::listener, this, nullptr});
    }
    if (device_) {
        const bool out = break_.writable(to_device_.size()) > 0;
        fds.push_back({device_->fd(), static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0});
        slots.push_back({Slot::Kind::device, this, nullptr});
    }
    const bool take_input = to_device_.size() < kMaxDeviceInput;
    for (auto& user : users_) {
        const short events =
            static_cast<short>((take_input && !user->finishing() ? POLLIN : 0) | (user->blocked() ? POLLOUT : 0));
        fds.push_back({user->fd(), events, 0});
        slots.push_back({Slot::Kind::user, this, user.get()});
    }
}

Port::Event Port::handle(const Slot& slot, short revents)
{
    switch (slot.kind) {
    case Slot::Kind::listener:
        return accept_users();
    case Slot::Kind::device:
        if (device_ && (revents & POLLOUT) != 0) write_device();
        if (device_ && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) read_device(revents);
        break;
    case Slot::Kind::user:
        // A user whose socket was full gets the rest as soon as it has room again.
        if ((revents & POLLOUT) != 0) {
            std::vector<AttachedUser*> gone;
            flush_user(*slot.user, gone);
            if (!gone.empty()) {
                detach(*slot.user);
                break;
            }
        }
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !slot.user->finishing()) serve_user(*slot.user);
        break;
    }
    return {};
}

void Port::read_device(short revents)
{
    // Read until the driver has nothing more, so the console is taken at line speed whatever the users
    // do; the log file is written once the users have been sent the bytes, so it adds nothing to their
    // latency (and the reading stops before it could overwrite bytes not yet logged).
    while (history_.end() - logged_ < history_.capacity() / 2) {
        const auto space = history_.space();
        const ssize_t n = ::read(device_->fd(), space.data(), space.size());
        if (n > 0) {
            history_.commit(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A hang-up with nothing to read is the device going away (a pty's other side closing).
            if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                lose_device("hang-up");
            }
            return;
        }
        lose_device(n == 0 ? "end of file" : std::strerror(errno));
        return;
    }
}

// What typed before a BREAK goes first; what comes after waits until the BREAK has ended.
void Port::write_device()
{
    for (;;) {
        const std::size_t allowed = break_.writable(to_device_.size());
        if (allowed == 0) return;
        const ssize_t n = ::write(device_->fd(), to_device_.data(), allowed);
        if (n > 0) {
            to_device_.erase(0, static_cast<std::size_t>(n));
            break_.wrote(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            lose_device(std::strerror(errno));
            return;
        }
    }
}

void Port::advance_break(Clock::time_point now)
{
    if (!device_ || !break_.under_way()) {
        return;
    }
    auto outcome = break_.advance(*device_, now);
    if (!outcome) {
        return;
    }
    const std::string said = outcome->sent ? "BREAK sent" : outcome->sent.error().describe();
    for (AttachedUser* user : outcome->asked) {
        user->notice(history_, fmt::format("[{}: {}]", name(), said));
    }
    log_event(
        fmt::format("{} (asked by {})", outcome->sent ? said : "BREAK failed: " + said, who_asked(outcome->asked)));
}

Port::Event Port::accept_users()
{
    Event event;
    for (;;) {
        orxd::Fd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // The connection waits in the backlog, so the listener stays readable: the service stops
            // polling it for a while rather than spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                return {Event::Kind::cannot_accept, errno};
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                orxd::log::warn(kLogTarget, "{}: accept failed: {}", name(), std::strerror(errno));
            }
            return event;
        }
        event.kind = Event::Kind::accepted;
        auto user = std::make_unique<AttachedUser>(std::move(socket), limits_.user_budget);
        if (users_.size() >= limits_.max_users) {
            user->finish(history_, pp::Type::bye,
                         pp::encode_bye({pp::ByeReason::refused,
                                         fmt::format("{} has its limit of {} attached users", name(), limits_.max_users)}));
        }
        users_.push_back(std::move(user));
    }
}

// The account's groups among `wanted`; a lookup that fails is logged here, once, with what it means.
orxd::GroupLookup Port::look_up_groups(const std::string& account, const std::vector<std::string>& wanted,
                                       std::string_view consequence) const
{
    auto groups = orxd::groups_among(account, wanted);
    if (!groups) {
        orxd::log::warn(kLogTarget, "{}: group lookup for {} failed: {}; {}", name(), orxd::escape_controls(account),
                        orxd::escape_controls(groups.error().describe()), consequence);
    }
    return groups;
}

// The port's access lists, as orxd applies them at login: a group lookup that fails lets nobody in
// through a group (fail closed).
bool Port::open_to(const std::string& account) const
{
    const orxd::GroupLookup groups = orxd::access_needs_groups(config_, account)
                                         ? look_up_groups(account, *config_.groups, "not let in through a group")
                                         : orxd::GroupLookup{};
    return orxd::port_lets_in(config_, account, groups);
}

// A lookup that fails keeps the account read-only (fail closed).
bool Port::forced_read_only(const std::string& account) const
{
    const orxd::GroupLookup groups = orxd::read_only_needs_groups(config_, account)
                                         ? look_up_groups(account, config_.readonly_groups, "kept read-only")
                                         : orxd::GroupLookup{};
    return orxd::kept_read_only(config_, account, groups);
}

// The port's own share when its table sets one, the service's otherwise. A lower share after a reload
// detaches no one: it holds for the sessions that come.
std::size_t Port::account_slots() const
{
    return config_.account_slots.value_or(limits_.account_slots);
}

void Port::greet(AttachedUser& user, const pp::Hello& hello)
{
    const std::string log_label = user_label(hello, record_text);
    std::optional<std::string> refusal;
    if (!open_to(hello.user)) {
        refusal = fmt::format("{} is not open to user {}", name(), pp::printable(hello.user));
    } else if (sessions_of(hello.user) >= account_slots()) {
        refusal = fmt::format("{}: {} has {} sessions attached already, the most one account may have", name(),
                              pp::printable(hello.user), account_slots());
    }
    if (refusal) {
        orxd::log::warn(kLogTarget, "{}: {} refused: {}", name(), log_label, orxd::escape_line(*refusal));
        user.finish(history_, pp::Type::bye, pp::encode_bye({pp::ByeReason::refused, *refusal}));
        return;
    }
    user.greeted = true;
    user.account = hello.user;
    user.label = user_label(hello, terminal_text);
    user.log_label = log_label;
    user.since = now_text();
    user.forced_read_only = forced_read_only(hello.user);
    user.mode = user.forced_read_only ? pp::Mode::read_only : hello.mode;
    user.queue(history_.end(), pp::Type::mode, pp::encode_mode(user.mode));
    user.replay(history_, config_.history_size,
                fmt::format("[{}: history above; live console follows; {} attached]", name(), greeted_count()));
    if (!device_) {
        user.notice(history_, fmt::format("[{}: no device ({}); trying again every second]", name(), device_error_));
    }
    const std::size_t count = greeted_count();
    orxd::log::info(kLogTarget, "{}: {} attached ({}), {} attached", name(), user.log_label, mode_name(user.mode),
                    count);
    log_event(fmt::format("{} attached ({}); {} attached", user.log_label, mode_name(user.mode), count));
    tell_all(fmt::format("[{} joined {}; {} attached]", user.label, name(), count), &user);
}

void Port::log_backlog()
{
    if (logged_ < history_.begin()) {
        logged_ = history_.begin();  // cannot happen while reading stops at half the ring; never write stale bytes
    }
    for (const std::string_view piece : history_.since(logged_, history_.end() - logged_)) {
        log_.write_console(piece);
    }
    logged_ = history_.end();
}

void Port::log_event(const std::string& text)
{
    log_backlog();
    log_.write_event(text);
}

void Port::flush_user(AttachedUser& user, std::vector<AttachedUser*>& gone)
{
    const auto result = user.flush(history_);
    if (result == AttachedUser::Flush::failed || (result == AttachedUser::Flush::done && user.finished())) {
        gone.push_back(&user);
    }
}

void Port::settle(Clock::time_point now)
{
    retry_device(now);
    advance_break(now);
    log_due_modes(now);
    // Users whose socket is full wait for poll, not for the clock: a stalled user must not keep the loop awake.
    const bool wanted = std::any_of(users_.begin(), users_.end(),
                                    [&](const auto& u) { return !u->blocked() && u->wants_output(history_); });
    held_back_ = wanted && now - last_flush_ < kFlushInterval;
    if (wanted && !held_back_) {
        last_flush_ = now;
        std::vector<AttachedUser*> gone;
        for (auto& user : users_) {
            if (!user->blocked()) flush_user(*user, gone);  // a full socket is written when poll says it has room
        }
        for (AttachedUser* user : gone) {
            detach(*user);
        }
    }
    log_backlog();
}

std::optional<Clock::time_point> Port::wake_at() const
{
    std::optional<Clock::time_point> first;
    const auto consider = [&](std::optional<Clock::time_point> at) {
        if (at && (!first || *at < *first)) first = at;
    };
    if (!device_) consider(next_retry_);
    if (held_back_) consider(last_flush_ + kFlushInterval);
    consider(break_.wake_at());
    if (modes_unlogged_ > 0) {
        for (const auto& user : users_) {
            if (user->mode_changes_unlogged > 0) consider(user->mode_logged_at + kModeLogInterval);
        }
    }
    return first;
}

void Port::reconfigure(const orxd::AsyncPort& config)
{
    std::vector<std::string> changes;
    if (config.users != config_.users || config.groups != config_.groups) changes.emplace_back("access lists changed");
    if (config.readonly_users != config_.readonly_users || config.readonly_groups != config_.readonly_groups) {
        changes.emplace_back("read-only lists changed");
    }
    if (config.account_slots != config_.account_slots) {
        changes.push_back(
            fmt::format("{} sessions per account now", config.account_slots.value_or(limits_.account_slots)));
    }
    if (config.history_size != config_.history_size) {
        changes.push_back(fmt::format("history size now {} bytes", config.history_size));
    }
    const bool line_changed = line_settings(config) != line_settings(config_);
    config_ = config;
    log_backlog();
    if (ring_size(config_, limits_) != history_.capacity()) {
        history_.resize(ring_size(config_, limits_));
    }
    if (line_changed && device_) {
        if (auto applied = device_->apply(line_settings(config_)); !applied) {
            orxd::log::warn(kLogTarget, "{}: {}", name(), applied.error().describe());
            changes.push_back("line settings not applied: " + applied.error().describe());
        } else {
            orxd::log::info(kLogTarget, "{}: line now {}", name(), orxcu::describe(line_settings(config_)));
            tell_all(fmt::format("[{}: line now {}]", name(), orxcu::describe(line_settings(config_))));
            changes.push_back("line now " + orxcu::describe(line_settings(config_)));
        }
    }
    log_event(changes.empty() ? std::string("configuration reloaded; no change for this port")
                              : "configuration reloaded: " + fmt::format("{}", fmt::join(changes, "; ")));
    apply_lists();
}

// The access lists and read-only lists as they are now, applied to the users attached: a user no longer
// let in is detached, as a user whose port was removed is; a user now kept read-only becomes read-only.
void Port::apply_lists()
{
    std::vector<AttachedUser*> refused;
    for (auto& user : users_) {
        if (user->greeted && !user->finishing() && !open_to(user->account)) refused.push_back(user.get());
    }
    for (AttachedUser* user : refused) {
        log_event(fmt::format("{} no longer let in by the port's access lists", user->log_label));
        send_away(*user, pp::ByeReason::port_closed,
                  fmt::format("[{}: you are no longer let in here (the port's configuration); detached]", name()));
    }
    for (auto& user : users_) {
        if (!user->greeted || user->finishing()) continue;
        user->forced_read_only = forced_read_only(user->account);
        if (user->forced_read_only && user->mode == pp::Mode::read_write) {
            user->mode = pp::Mode::read_only;
            user->queue(history_.end(), pp::Type::mode, pp::encode_mode(user->mode));
            user->notice(history_, fmt::format("[{}: you are now read-only (the port's configuration)]", name()));
            log_event(fmt::format("{} is now read-only (the port's configuration)", user->log_label));
        }
    }
}

void Port::close(pp::ByeReason reason, const std::string& text)
{
    // The socket goes first: once a user hears that the port is gone, nobody can attach to it any more.
    if (listener_) {
        ::unlink(paths_.socket.c_str());
        listener_.reset();
    }
    log_event(text);
    std::size_t remaining = greeted_count();
    for (auto& user : users_) {
        const bool counted = user->greeted && !user->finishing();
        user->finish(history_, pp::Type::bye, pp::encode_bye({reason, text}));
        user->flush(history_);  // once: a user who cannot take it now learns of the end from the closed socket
        if (counted) log_detach(*user, --remaining);
    }
    users_.clear();
    modes_unlogged_ = 0;
}

void Port::reopen_log()
{
    if (auto reopened = log_.reopen(); !reopened) {
        orxd::log::warn(kLogTarget, "{}: {}", name(), reopened.error().describe());
    }
}

}  // namespace orxportd
