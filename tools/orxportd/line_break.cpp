/*
 * Steps one BREAK through writing, draining, on and back to idle. The port loop writes only what
 * writable() allows and reports it through wrote(), then calls advance() once wake_at() is
 * reached. advance() moves on as far as it can in one call, and once the BREAK has ended or failed
 * it returns an Outcome built by end(). end() also makes the state idle again and hands over the
 * list of requesters.
 */
#include "orxportd/line_break.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace orxportd {

void LineBreak::request(AttachedUser* user, std::size_t before, Clock::time_point now)
{
    // Each user is listed once, however often it asks, so it is told of the result once.
    if (std::find(asked_.begin(), asked_.end(), user) == asked_.end()) {
        asked_.push_back(user);
    }
    // A request that joins one under way changes neither `before` nor the deadlines.
    if (phase_ != Phase::idle) {
        return;
    }
    phase_ = Phase::writing;
    before_ = before;
    // One deadline covers writing and draining together: two seconds in all from the first
    // request.
    drain_deadline_ = now + kDrainLimit;
    // Set to now so the first look at the output queue happens at once.
    next_check_ = now;
}

std::size_t LineBreak::writable(std::size_t waiting) const
{
    switch (phase_) {
    case Phase::idle:
        return waiting;
    case Phase::writing:
        return std::min(waiting, before_);
    case Phase::draining:
    case Phase::on:
        return 0;
    }
    return 0;
}

void LineBreak::wrote(std::size_t bytes)
{
    if (phase_ == Phase::writing) {
        // The min keeps `before_` from wrapping below zero.
        before_ -= std::min(before_, bytes);
    }
}

LineBreak::Outcome LineBreak::end(orxd::Result<void> sent)
{
    phase_ = Phase::idle;
    before_ = 0;
    // Emptying `asked_` means the next BREAK starts with no requesters.
    return {std::move(sent), std::exchange(asked_, {})};
}

std::optional<LineBreak::Outcome> LineBreak::advance(const orxcu::SerialPort& device, Clock::time_point now)
{
    const auto undrained = [] {
        errno = EAGAIN;
        return orxd::system_error("cannot send BREAK: the line does not drain (held by flow control?)");
    };
    if (phase_ == Phase::writing) {
        if (before_ > 0) {
            if (now >= drain_deadline_) return end(undrained());
            return std::nullopt;
        }
        // Falls through, so draining is looked at in this same call.
        phase_ = Phase::draining;
    }
    if (phase_ == Phase::draining) {
        if (now < next_check_) return std::nullopt;
        const auto queued = device.output_queued();
        if (!queued) return end(tl::unexpected(queued.error()));
        // Checked every 10 ms until the queue is empty or the deadline passes.
        if (*queued > 0) {
            if (now >= drain_deadline_) return end(undrained());
            next_check_ = now + kDrainCheck;
            return std::nullopt;
        }
        // If setting the condition fails, the BREAK ends with that error and is never on.
        if (auto set = device.set_break(true); !set) return end(std::move(set));
        phase_ = Phase::on;
        hold_until_ = now + kHold;
        return std::nullopt;
    }
    if (phase_ == Phase::on && now >= hold_until_) {
        return end(device.set_break(false));
    }
    return std::nullopt;
}

std::optional<LineBreak::Clock::time_point> LineBreak::wake_at() const
{
    switch (phase_) {
    case Phase::idle:
        return std::nullopt;
    case Phase::writing:
        // With nothing left to write, `next_check_` (now or earlier) wakes the loop so advance()
        // can move on to draining.
        return before_ > 0 ? drain_deadline_ : next_check_;
    case Phase::draining:
        return std::min(next_check_, drain_deadline_);
    case Phase::on:
        return hold_until_;
    }
    return std::nullopt;
}

void LineBreak::forget(const AttachedUser* user)
{
    std::erase(asked_, user);
}

void LineBreak::reset()
{
    phase_ = Phase::idle;
    before_ = 0;
    asked_.clear();
}

}  // namespace orxportd
