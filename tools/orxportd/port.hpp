#pragma once
// One console port as the service keeps it: its device (open while it is there, tried again every
// second while it is not), its history and log file, its socket, and the users attached through it.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "shared/serial.hpp"
#include "orxportd/attached_user.hpp"
#include "orxportd/history.hpp"
#include "orxportd/line_break.hpp"
#include "orxportd/log_file.hpp"
#include "config/console.hpp"
#include "config/port_config.hpp"

namespace orxportd {

// The port service's records in the operational log.
inline constexpr std::string_view kLogTarget = "orxportd";

using Clock = std::chrono::steady_clock;

struct PortPaths {
    std::string device;
    std::string socket;
    std::string log;
};

struct Limits {
    std::size_t user_queue = 256 * 1024;  // the least any user can fall behind before bytes are skipped
    std::uint64_t log_max_size = 32ull << 20;
    std::size_t max_users = 256;
    std::size_t account_slots = 16;  // of max_users, what one account may take; a port's table may say otherwise
    std::size_t user_budget = AttachedUser::kDefaultBudget;
};

// What a poll entry stands for; the port hands these out with its entries.
struct Slot {
    enum class Kind { listener, device, user } kind;
    class Port* port;
    AttachedUser* user;
};

orxcu::LineSettings line_settings(const orxd::AsyncPort& config);

class Port {
public:
    static orxd::Result<std::unique_ptr<Port>> open(std::string key, const orxd::AsyncPort& config, PortPaths paths,
                                                    const Limits& limits);
    ~Port();

    const std::string& key() const { return key_; }
    // `accepting`: whether the listener is polled (not while the service is out of descriptors).
    void add_to_poll(std::vector<pollfd>& fds, std::vector<Slot>& slots, bool accepting);
    // What handle() met that the service has to know: a user accepted, or none for want of descriptors
    // (or memory), with the error.
    struct Event {
        enum class Kind { none, accepted, cannot_accept } kind = Kind::none;
        int error = 0;
    };
    Event handle(const Slot& slot, short revents);
    // After a round of events: timed work is done (a BREAK's steps, held-back log lines, device
    // retries), users are written to (at most once per kFlushInterval while output streams, at once
    // after a quiet spell) and those who left are let go.
    void settle(Clock::time_point now);
    // When settle() should run again for timed work or output it held back, if there is any.
    std::optional<Clock::time_point> wake_at() const;

    // Console output arriving in a stream is sent to users in batches this far apart: one write per
    // user per batch instead of one per device read, which is what many users cost. A keystroke's
    // echo after a quiet spell goes out at once.
    static constexpr auto kFlushInterval = std::chrono::milliseconds(2);

    // The configuration changed (a reload): line settings, history size, read-only and access lists
    // apply to the users attached now as to those who come.
    void reconfigure(const orxd::AsyncPort& config);
    // The port is being taken away: every user gets `text` and is detached.
    void close(pp::ByeReason reason, const std::string& text);
    void reopen_log();

    // A user's mode changes go to the log one line a second at most; the rest are counted in it.
    static constexpr auto kModeLogInterval = std::chrono::seconds(1);

private:
    // Input waiting for the device beyond this stops the reading of users' input until it has drained.
    static constexpr std::size_t kMaxDeviceInput = 64 * 1024;

    Port(std::string key, const orxd::AsyncPort& config, PortPaths paths, const Limits& limits, orxd::Fd listener,
         LogFile log);

    bool open_device(bool quiet);
    void lose_device(const std::string& why);
    void retry_device(Clock::time_point now);
    void read_device(short revents);
    void flush_user(AttachedUser& user, std::vector<AttachedUser*>& gone);
    void write_device();
    void advance_break(Clock::time_point now);
    Event accept_users();
    void serve_user(AttachedUser& user);
    void handle_frame(AttachedUser& user, pp::Frame& frame);
    void greet(AttachedUser& user, const pp::Hello& hello);
    orxd::GroupLookup look_up_groups(const std::string& account, const std::vector<std::string>& wanted,
                                     std::string_view consequence) const;
    bool open_to(const std::string& account) const;
    bool forced_read_only(const std::string& account) const;
    void apply_lists();
    std::size_t sessions_of(const std::string& account) const;
    std::size_t account_slots() const;
    void toggle_mode(AttachedUser& user, Clock::time_point now);
    void log_mode(AttachedUser& user, Clock::time_point now);
    void log_due_modes(Clock::time_point now);
    void send_who(AttachedUser& user);
    // Detached at once: `text` said to the user if its socket takes it now.
    void send_away(AttachedUser& user, pp::ByeReason reason, const std::string& text);
    void detach(AttachedUser& user);
    void log_detach(AttachedUser& user, std::size_t count);
    void tell_all(const std::string& text, const AttachedUser* except = nullptr);
    // The log file is written after the users: console bytes not yet logged, then a line of ours.
    void log_backlog();
    void log_event(const std::string& text);
    std::size_t greeted_count() const;
    std::string name() const;  // "port a1"

    std::string key_;
    orxd::AsyncPort config_;
    PortPaths paths_;
    Limits limits_;
    orxd::Fd listener_;
    LogFile log_;
    History history_;
    std::uint64_t logged_ = 0;  // the history position up to which the log file has the console
    std::optional<orxcu::SerialPort> device_;
    std::string device_error_;
    Clock::time_point next_retry_{};
    Clock::time_point last_flush_{};
    bool held_back_ = false;
    std::string to_device_;  // from read-write users, in arrival order
    LineBreak break_;
    std::size_t modes_unlogged_ = 0;  // users with mode changes that the log has not had yet
    std::vector<std::unique_ptr<AttachedUser>> users_;
};

}  // namespace orxportd
