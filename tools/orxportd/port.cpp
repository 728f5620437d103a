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

namespace orxportd {

namespace {

constexpr std::string_view kTarget = "orxportd";
// Input waiting for the device beyond this stops the reading of users' input until it has drained.
constexpr std::size_t kMaxDeviceInput = 64 * 1024;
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

// "alice from 192.0.2.7 port 4133" from the account and SSH_CONNECTION ("addr port addr port").
std::string user_label(const pp::Hello& hello)
{
    std::string label = hello.user.empty() ? "unknown user" : pp::printable(hello.user);
    std::istringstream fields(hello.peer);
    std::string address;
    std::string port;
    if (fields >> address >> port) {
        label += " from " + pp::printable(address) + " port " + pp::printable(port);
    } else {
        label += " on this host";
    }
    return label;
}

// The daemon's own lookup, whatever the size of the entries. An account that the password database does
// not know counts as in no group here, unlike in the daemon's access check, which counts the groups that
// list it.
bool in_any_group(const std::string& account, const std::vector<std::string>& groups)
{
    if (groups.empty() || account.empty() || !orxd::user_exists(account)) {
        return false;
    }
    const std::vector<std::string> names = orxd::group_names_of(account);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::find(groups.begin(), groups.end(), name) != groups.end();
    });
}

bool forced_read_only(const orxd::AsyncPort& config, const std::string& account)
{
    return std::find(config.readonly_users.begin(), config.readonly_users.end(), account) !=
               config.readonly_users.end() ||
           in_any_group(account, config.readonly_groups);
}

std::size_t ring_size(const orxd::AsyncPort& config, const Limits& limits)
{
    return std::max<std::size_t>(config.history_size, limits.user_queue);
}

std::string_view mode_name(pp::Mode mode)
{
    return mode == pp::Mode::read_only ? "read-only" : "read-write";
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
            orxd::log::warn(kTarget, "{}: {}; trying again every second", name(), why);
        }
        device_error_ = why;
        next_retry_ = Clock::now() + kRetryInterval;
        return false;
    }
    device_.emplace(std::move(*device));
    device_error_.clear();
    orxd::log::info(kTarget, "{}: {} open ({})", name(), paths_.device, orxcu::describe(line_settings(config_)));
    return true;
}

void Port::lose_device(const std::string& why)
{
    device_.reset();
    to_device_.clear();
    breaks_.clear();
    orxd::log::warn(kTarget, "{}: device lost: {}", name(), why);
    log_event("device lost: " + why);
    tell_all(fmt::format("[{}: device lost ({}); trying again every second]", name(), why));
    device_error_ = why;
    next_retry_ = Clock::now() + kRetryInterval;
}

std::optional<Clock::time_point> Port::retry_at() const
{
    if (device_) return std::nullopt;
    return next_retry_;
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

void Port::add_to_poll(std::vector<pollfd>& fds, std::vector<Slot>& slots)
{
    fds.push_back({listener_.get(), POLLIN, 0});
    slots.push_back({Slot::Kind::listener, this, nullptr});
    if (device_) {
        const bool out = !to_device_.empty() || !breaks_.empty();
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

void Port::handle(const Slot& slot, short revents)
{
    switch (slot.kind) {
    case Slot::Kind::listener:
        accept_users();
        break;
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

void Port::write_device()
{
    while (!to_device_.empty()) {
        const ssize_t n = ::write(device_->fd(), to_device_.data(), to_device_.size());
        if (n > 0) {
            to_device_.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            lose_device(std::strerror(errno));
            return;
        }
    }
    // A BREAK goes after everything typed before it has been written.
    const auto asked = std::exchange(breaks_, {});
    if (asked.empty()) {
        return;
    }
    const auto sent = device_->send_break();
    for (AttachedUser* user : asked) {
        user->notice(history_, sent ? fmt::format("[{}: BREAK sent]", name())
                                    : fmt::format("[{}: {}]", name(), sent.error().describe()));
    }
    log_event(sent ? "BREAK sent" : "BREAK failed: " + sent.error().describe());
}

void Port::accept_users()
{
    for (;;) {
        orxd::Fd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                orxd::log::warn(kTarget, "{}: accept failed: {}", name(), std::strerror(errno));
            }
            return;
        }
        auto user = std::make_unique<AttachedUser>(std::move(socket), history_.end());
        if (users_.size() >= limits_.max_users) {
            user->finish(history_, pp::Type::bye,
                         pp::encode_bye({pp::ByeReason::refused,
                                         fmt::format("{} has its limit of {} attached users", name(), limits_.max_users)}));
        }
        users_.push_back(std::move(user));
    }
}

void Port::serve_user(AttachedUser& user)
{
    if (!user.receive()) {
        detach(user);
        return;
    }
    while (!user.finishing() && to_device_.size() < kMaxDeviceInput) {
        auto frame = user.decoder().next();
        if (!frame) break;
        handle_frame(user, *frame);
    }
}

void Port::handle_frame(AttachedUser& user, pp::Frame& frame)
{
    if (!user.greeted) {
        const auto hello = frame.type == pp::Type::hello ? pp::decode_hello(frame.payload) : std::nullopt;
        if (!hello) {
            user.finish(history_, pp::Type::bye, pp::encode_bye({pp::ByeReason::refused, "protocol error: no hello"}));
            return;
        }
        greet(user, *hello);
        return;
    }
    switch (frame.type) {
    case pp::Type::data:
        if (user.mode == pp::Mode::read_write) {
            if (device_) to_device_ += frame.payload;
        } else if (!user.told_read_only) {
            user.told_read_only = true;
            user.notice(history_, fmt::format("[{}: you are read-only here; what you type is not sent]", name()));
        }
        break;
    case pp::Type::send_break:
        if (user.mode == pp::Mode::read_only) {
            user.notice(history_, fmt::format("[{}: you are read-only here; no BREAK sent]", name()));
        } else if (!device_) {
            user.notice(history_, fmt::format("[{}: no device; no BREAK sent]", name()));
        } else {
            breaks_.push_back(&user);
        }
        break;
    case pp::Type::mode: toggle_mode(user); break;
    case pp::Type::history:
        user.replay(history_, config_.history_size, fmt::format("[{}: history above; live console follows]", name()));
        break;
    case pp::Type::who: send_who(user); break;
    case pp::Type::hello:
    case pp::Type::notice:
    case pp::Type::bye:
        user.finish(history_, pp::Type::bye, pp::encode_bye({pp::ByeReason::refused, "protocol error"}));
        break;
    }
}

void Port::greet(AttachedUser& user, const pp::Hello& hello)
{
    user.greeted = true;
    user.account = hello.user;
    user.label = user_label(hello);
    user.since = now_text();
    user.forced_read_only = forced_read_only(config_, hello.user);
    user.mode = user.forced_read_only ? pp::Mode::read_only : hello.mode;
    user.queue(history_.end(), pp::Type::mode, pp::encode_mode(user.mode));
    user.replay(history_, config_.history_size,
                fmt::format("[{}: history above; live console follows; {} attached]", name(), greeted_count()));
    if (!device_) {
        user.notice(history_, fmt::format("[{}: no device ({}); trying again every second]", name(), device_error_));
    }
    const std::size_t count = greeted_count();
    orxd::log::info(kTarget, "{}: {} attached ({}), {} attached", name(), user.label, mode_name(user.mode), count);
    log_event(fmt::format("{} attached ({}); {} attached", user.label, mode_name(user.mode), count));
    tell_all(fmt::format("[{} joined {}; {} attached]", user.label, name(), count), &user);
}

void Port::toggle_mode(AttachedUser& user)
{
    if (user.forced_read_only) {
        user.notice(history_, fmt::format("[{}: you are always read-only here]", name()));
        return;
    }
    user.mode = user.mode == pp::Mode::read_only ? pp::Mode::read_write : pp::Mode::read_only;
    user.told_read_only = false;
    user.queue(history_.end(), pp::Type::mode, pp::encode_mode(user.mode));
    user.notice(history_, fmt::format("[{}: you are now {}]", name(), mode_name(user.mode)));
    log_event(fmt::format("{} is now {}", user.label, mode_name(user.mode)));
}

void Port::send_who(AttachedUser& user)
{
    std::string list = fmt::format("{} attached to {}:", greeted_count(), name());
    for (const auto& other : users_) {
        if (!other->greeted || other->finishing()) continue;
        list += fmt::format("\n  {}, {}, since {}{}", other->label, mode_name(other->mode), other->since,
                            other.get() == &user ? " (you)" : "");
    }
    user.queue(history_.end(), pp::Type::who, list);
}

void Port::detach(AttachedUser& user)
{
    if (user.greeted) {
        user.greeted = false;
        const std::size_t count = greeted_count();
        orxd::log::info(kTarget, "{}: {} detached, {} attached", name(), user.label, count);
        log_event(fmt::format("{} detached; {} attached", user.label, count));
        tell_all(fmt::format("[{} left {}; {} attached]", user.label, name(), count), &user);
    }
    std::erase(breaks_, &user);
    user.finish(history_, pp::Type::bye, {});
    std::erase_if(users_, [&](const auto& u) { return u.get() == &user; });
}

void Port::tell_all(const std::string& text, const AttachedUser* except)
{
    for (auto& user : users_) {
        if (user.get() != except && user->greeted) user->notice(history_, text);
    }
}

std::size_t Port::greeted_count() const
{
    return static_cast<std::size_t>(
        std::count_if(users_.begin(), users_.end(), [](const auto& u) { return u->greeted && !u->finishing(); }));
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

std::optional<Clock::time_point> Port::flush_at() const
{
    if (!held_back_) return std::nullopt;
    return last_flush_ + kFlushInterval;
}

void Port::reconfigure(const orxd::AsyncPort& config)
{
    const bool line_changed = line_settings(config) != line_settings(config_);
    config_ = config;
    log_backlog();
    if (ring_size(config_, limits_) != history_.capacity()) {
        history_.resize(ring_size(config_, limits_));
    }
    if (line_changed && device_) {
        if (auto applied = device_->apply(line_settings(config_)); !applied) {
            orxd::log::warn(kTarget, "{}: {}", name(), applied.error().describe());
        } else {
            orxd::log::info(kTarget, "{}: line now {}", name(), orxcu::describe(line_settings(config_)));
            tell_all(fmt::format("[{}: line now {}]", name(), orxcu::describe(line_settings(config_))));
        }
    }
    for (auto& user : users_) {
        if (!user->greeted) continue;
        user->forced_read_only = forced_read_only(config_, user->account);
        if (user->forced_read_only && user->mode == pp::Mode::read_write) {
            user->mode = pp::Mode::read_only;
            user->queue(history_.end(), pp::Type::mode, pp::encode_mode(user->mode));
            user->notice(history_, fmt::format("[{}: you are now read-only (the port's configuration)]", name()));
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
    for (auto& user : users_) {
        user->finish(history_, pp::Type::bye, pp::encode_bye({reason, text}));
        user->flush(history_);  // once: a user who cannot take it now learns of the end from the closed socket
    }
    users_.clear();
}

void Port::reopen_log()
{
    if (auto reopened = log_.reopen(); !reopened) {
        orxd::log::warn(kTarget, "{}: {}", name(), reopened.error().describe());
    }
}

}  // namespace orxportd
