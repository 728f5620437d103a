#pragma once
// One orxcu attached to a port through its socket. Console output is not copied per user: the user
// holds a position in the port's history and is written straight from it; what is queued per user
// is only control frames (notices, markers), each due at the console position where it was issued.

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
    AttachedUser(orxd::Fd socket, std::uint64_t position) : socket_(std::move(socket)), position_(position) {}

    int fd() const { return socket_.get(); }

    // Queues a frame to go out once the user has been sent the console up to `at`.
    void queue(std::uint64_t at, pp::Type type, std::string_view payload);
    // A one-line notice for the user's terminal, due now.
    void notice(const History& history, std::string_view text) { queue(history.end(), pp::Type::notice, text); }
    // The history again from a line start, then the marker.
    void replay(const History& history, std::size_t size, std::string_view marker);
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

private:
    static constexpr std::size_t kMaxControls = 256;

    struct Control {
        std::uint64_t at;
        std::string frame;
    };

    bool wants_output_after_finish() const { return !pending_.empty() || !controls_.empty(); }
    Flush write_pending();
    Flush send(std::span<const std::string_view> pieces);

    orxd::Fd socket_;
    pp::Decoder decoder_;
    std::uint64_t position_;
    std::uint64_t skipped_ = 0;
    std::deque<Control> controls_;
    std::string pending_;  // the unwritten rest of a frame that the socket took only part of
    bool finishing_ = false;
    bool blocked_ = false;
};

}  // namespace orxportd
