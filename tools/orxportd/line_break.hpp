#pragma once
// A BREAK on a port's line as a timed state of the event loop, never a blocking call: what was typed
// before the request is written first, the line is let drain (looked at, not waited for), the break
// condition is set, held, and cleared, while every other port and user goes on being served. Requests
// that come while one is under way join it: one BREAK answers them all.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "shared/serial.hpp"

namespace orxportd {

class AttachedUser;

class LineBreak {
public:
    using Clock = std::chrono::steady_clock;

    // How long the condition is held: what tcsendbreak(fd, 0) holds on Linux.
    static constexpr auto kHold = std::chrono::milliseconds(250);
    // How long what came before may take to leave the line (hardware flow control can hold it for ever).
    static constexpr auto kDrainLimit = std::chrono::seconds(2);
    static constexpr auto kDrainCheck = std::chrono::milliseconds(10);

    // The end of a BREAK: whether it went out, and who asked for it.
    struct Outcome {
        orxd::Result<void> sent;
        std::vector<AttachedUser*> asked;
    };

    // `before`: the bytes waiting for the device that go out ahead of the BREAK.
    void request(AttachedUser* user, std::size_t before, Clock::time_point now);
    bool under_way() const { return phase_ != Phase::idle; }
    // Of `waiting` bytes for the device, how many may be written now: those ahead of the BREAK while
    // one is under way, all of them otherwise.
    std::size_t writable(std::size_t waiting) const;
    void wrote(std::size_t bytes);

    // Moves on as far as the clock and the line allow; the outcome once the BREAK has ended.
    std::optional<Outcome> advance(const orxcu::SerialPort& device, Clock::time_point now);
    // When advance() has something to look at again, if a BREAK is under way.
    std::optional<Clock::time_point> wake_at() const;

    // The user has gone: nobody to tell.
    void forget(const AttachedUser* user);
    // The device has gone: the break goes with it, unsent and untold.
    void reset();

private:
    enum class Phase { idle, writing, draining, on };

    Outcome end(orxd::Result<void> sent);

    Phase phase_ = Phase::idle;
    std::size_t before_ = 0;
    Clock::time_point drain_deadline_{};
    Clock::time_point next_check_{};
    Clock::time_point hold_until_{};
    std::vector<AttachedUser*> asked_;
};

}  // namespace orxportd
