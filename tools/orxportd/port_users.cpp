// The port's side of what attached users do: the frames they send, their modes and who answers, and
// their leaving.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "orxportd/port.hpp"

namespace orxportd {

// Handles what attached users send and how they leave: bytes read from a user's socket are decoded
// into frames and dispatched, mode toggles are applied with their log lines held to one a second
// per user, who-lists are built, and users are detached and destroyed. serve_user detaches the
// user when receive() fails; otherwise it decodes frames until the user is finishing, no whole
// frame is left, or pending device input reaches kMaxDeviceInput, and frames not yet decoded wait
// in the decoder for a later round. A user's first frame must be a hello. modes_unlogged_ counts
// users, not changes, with mode changes the log has not had; toggle_mode, log_mode and detach keep
// it exact so log_due_modes can skip its scan when it is zero.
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

// Before greeting, anything but a hello that decodes ends the user with a refused bye; after
// greeting, a hello, notice or bye from the user is a protocol error too.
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
            // With no device, a read-write user's input is dropped, not queued.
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
            // The request carries the user, how much input is already queued for the device, and
            // the current time.
            break_.request(&user, to_device_.size(), Clock::now());
        }
        break;
    case pp::Type::mode:
        toggle_mode(user, Clock::now());
        break;
    case pp::Type::history:
        user.replay(history_, config_.history_size, fmt::format("[{}: history above; live console follows]", name()));
        break;
    case pp::Type::who:
        send_who(user);
        break;
    case pp::Type::hello:
    case pp::Type::notice:
    case pp::Type::bye:
        user.finish(history_, pp::Type::bye, pp::encode_bye({pp::ByeReason::refused, "protocol error"}));
        break;
    }
}

std::size_t Port::sessions_of(const std::string& account) const
{
    // Users not yet greeted, or being finished, are not counted.
    return static_cast<std::size_t>(std::count_if(users_.begin(), users_.end(), [&](const auto& u) {
        return u->greeted && !u->finishing() && u->account == account;
    }));
}

void Port::toggle_mode(AttachedUser& user, Clock::time_point now)
{
    if (user.forced_read_only) {
        user.notice(history_, fmt::format("[{}: you are always read-only here]", name()));
        return;
    }
    user.mode = user.mode == pp::Mode::read_only ? pp::Mode::read_write : pp::Mode::read_only;
    user.told_read_only = false;
    // The mode frame gives the user's client its new mode; the notice says it in words.
    user.queue(history_.end(), pp::Type::mode, pp::encode_mode(user.mode));
    user.notice(history_, fmt::format("[{}: you are now {}]", name(), mode_name(user.mode)));
    // Only a user's first unlogged change adds to modes_unlogged_: after a line, three quick
    // toggles take the user's count 0→1→2→3, and the port's count rises once.
    if (user.mode_changes_unlogged++ == 0) ++modes_unlogged_;
    // Within a second of the user's last line, the change waits for log_due_modes.
    if (now - user.mode_logged_at >= kModeLogInterval) log_mode(user, now);
}

// One line for the user's mode changes since the last: the mode now, and how many changes led to it.
void Port::log_mode(AttachedUser& user, Clock::time_point now)
{
    // The count is read and cleared in one step. Zero means nothing is pending, and
    // modes_unlogged_ must then stay as it is, as when log_detach calls this for a user without
    // changes.
    const unsigned changes = std::exchange(user.mode_changes_unlogged, 0u);
    if (changes == 0) {
        return;
    }
    --modes_unlogged_;
    user.mode_logged_at = now;
    log_event(changes == 1 ? fmt::format("{} is now {}", user.log_label, mode_name(user.mode))
                           : fmt::format("{} is now {} ({} mode changes since the last line)", user.log_label,
                                         mode_name(user.mode), changes));
}

void Port::log_due_modes(Clock::time_point now)
{
    if (modes_unlogged_ == 0) {
        return;
    }
    for (auto& user : users_) {
        // A user who last had a line at 0 s and toggled at 0.3 s is logged here by the first call
        // at 1.0 s or later.
        if (user->mode_changes_unlogged > 0 && now - user->mode_logged_at >= kModeLogInterval) log_mode(*user, now);
    }
}

void Port::send_who(AttachedUser& user)
{
    // A user who keeps asking and does not read gets the answer already waiting, not a new list for
    // every question.
    if (user.who_queued()) {
        return;
    }
    // greeted_count counts the same users the loop lists, so the number matches the lines.
    std::string list = fmt::format("{} attached to {}:", greeted_count(), name());
    for (const auto& other : users_) {
        if (!other->greeted || other->finishing()) continue;
        list += fmt::format("\n  {}, {}, since {}{}", other->label, mode_name(other->mode), other->since,
                            other.get() == &user ? " (you)" : "");
    }
    user.queue(history_.end(), pp::Type::who, list);
}

void Port::send_away(AttachedUser& user, pp::ByeReason reason, const std::string& text)
{
    user.finish(history_, pp::Type::bye, pp::encode_bye({reason, text}));
    user.flush(history_);  // once: a user who cannot take it now learns of the end from the closed socket
    detach(user);
}

void Port::detach(AttachedUser& user)
{
    // break_ holds the user's address from request(), so it is dropped before the user is
    // destroyed below.
    break_.forget(&user);
    if (user.greeted) {
        // The flag is cleared first so the count excludes the leaving user.
        user.greeted = false;
        const std::size_t count = greeted_count();
        // Through log_mode this also logs and clears the user's pending changes, so the check
        // below then finds none for a greeted user.
        log_detach(user, count);
        tell_all(fmt::format("[{} left {}; {} attached]", user.label, name(), count), &user);
    }
    if (user.mode_changes_unlogged > 0) {
        --modes_unlogged_;
    }
    user.finish(history_, pp::Type::bye, {});
    // Destroys the user: `user` must not be touched after this, which is why serve_user returns at
    // once after detaching.
    std::erase_if(users_, [&](const auto& u) { return u.get() == &user; });
}

void Port::log_detach(AttachedUser& user, std::size_t count)
{
    log_mode(user, Clock::now());
    orxd::log::info(kLogTarget, "{}: {} detached, {} attached", name(), user.log_label, count);
    log_event(fmt::format("{} detached; {} attached", user.log_label, count));
}

void Port::tell_all(const std::string& text, const AttachedUser* except)
{
    for (auto& user : users_) {
        // The leaving user and users not yet greeted get nothing.
        if (user.get() != except && user->greeted) user->notice(history_, text);
    }
}

std::size_t Port::greeted_count() const
{
    return static_cast<std::size_t>(
        std::count_if(users_.begin(), users_.end(), [](const auto& u) { return u->greeted && !u->finishing(); }));
}

}  // namespace orxportd
