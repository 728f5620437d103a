#pragma once
// One orxcu attached to a port through its socket. Console output is not copied per user: the user
// holds a position in the port's history and is written straight from it; what is queued per user
// is only control frames (notices, markers, who answers), each due at the console position where it
// was issued. Those are held within a byte budget: a user who asks and never reads makes the service
// hold no more than that, whatever the asking.

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "orxportd/history.hpp"
#include "shared/port_protocol.hpp"

namespace orxportd {

namespace pp = orxd::port_protocol;

class AttachedUser {
public:
    static constexpr std::size_t kDefaultBudget = 128 * 1024;

    // Nothing of the console reaches a user before its first replay: until its hello is taken, the
    // service does not know who is on the socket or whether the port's lists let them in.
    explicit AttachedUser(orxd::Fd socket, std::size_t budget = kDefaultBudget)
        : socket_(std::move(socket)), budget_(budget)
    {
    }

    int fd() const { return socket_.get(); }

    // Queues a frame to go out once the user has been sent the console up to `at`. Beyond the budget
    // the oldest queued frames go, and the user is told how many when the socket next takes a frame.
    void queue(std::uint64_t at, pp::Type type, std::string_view payload);
    // A one-line notice for the user's terminal, due now.
    void notice(const History& history, std::string_view text) { queue(history.end(), pp::Type::notice, text); }
    // The history again from a line start, then the marker. While a replay is still queued, another
    // is the same one: that one shows the history and then everything since. The first replay is
    // where the user's console starts.
    void replay(const History& history, std::size_t size, std::string_view marker);
    // A who answer is queued and not yet sent: a new question is answered by it.
    bool who_queued() const { return who_queued_ > 0; }
    // What the service holds for this user beyond its position: queued frames and a frame's unwritten rest.
    std::size_t held() const { return held_ + pending_.size(); }
    // Nothing more of the console: what is already queued, then `frame`, then the end.
    void finish(const History& history, pp::Type type, std::string_view payload);

    enum class Flush { done, blocked, failed };
    // Writes what the socket takes: missed bytes as a skip notice, control frames at their positions,
    // the console from the history. A user who fell out of the history skips to its oldest byte.
    Flush flush(const History& history);
    Flush flush_some(const History& history);
    bool wants_output(const History& history) const;
    // The last flush found the socket full: wait for it to have room.
    bool blocked() const { return blocked_; }

    // Reads what the user sent into the decoder; false when the user has gone (or sent garbage).
    bool receive();
    pp::Decoder& decoder() { return decoder_; }

    bool finishing() const { return finishing_; }
    bool finished() const { return finishing_ && !wants_output_after_finish(); }

    // Who this is, from the hello.
    bool greeted = false;
    std::string label;  // "alice from 192.0.2.7 port 4133", safe for a terminal
    std::string account;
    pp::Mode mode = pp::Mode::read_write;
    bool forced_read_only = false;
    bool told_read_only = false;
    std::string since;  // time of attach, for the who list
    std::string log_label;  // the label as the logs show it: client-chosen text escaped as in every record
    // The last mode line this user's changes made in the log, and the changes since that it has not had.
    std::chrono::steady_clock::time_point mode_logged_at{};
    unsigned mode_changes_unlogged = 0;

private:
    // What a queued frame costs beyond its bytes: its place in the queue and the allocation.
    static constexpr std::size_t kControlOverhead = 64;

    struct Control {
        std::uint64_t at;
        std::string frame;
        bool replay = false;  // the marker after a replayed history
    };

    void push(Control control);
    void pop();
    static std::size_t cost(const Control& c) { return c.frame.size() + kControlOverhead; }
    bool wants_output_after_finish() const { return !pending_.empty() || !controls_.empty(); }
    Flush write_pending();
    Flush send(std::span<const std::string_view> pieces);

    orxd::Fd socket_;
    pp::Decoder decoder_;
    std::uint64_t position_ = 0;
    bool console_shown_ = false;
    std::uint64_t skipped_ = 0;
    std::deque<Control> controls_;
    std::size_t budget_;
    std::size_t held_ = 0;       // what controls_ costs
    std::uint64_t dropped_ = 0;  // frames dropped over the budget, not yet told
    std::size_t replays_queued_ = 0;
    std::size_t who_queued_ = 0;
    std::string pending_;  // the unwritten rest of a frame that the socket took only part of
    bool finishing_ = false;
    bool blocked_ = false;
};

inline std::string_view mode_name(pp::Mode mode)
{
    return mode == pp::Mode::read_only ? "read-only" : "read-write";
}

}  // namespace orxportd
