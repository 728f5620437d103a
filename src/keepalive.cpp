/*
 * Folds client traffic into silence tracking and turns each passed deadline into a probe, then a
 * give-up.
 */
#include "keepalive.hpp"

namespace orxd {

bool KeepaliveTimer::heard(std::uint64_t packets, Clock::time_point now)
{
    if (packets == 0) return false;
    last_heard_ = now;
    unanswered_ = 0;
    if (awaiting_answer_) {
        awaiting_answer_ = false;
        --packets;
    }
    return packets > 0;
}

KeepaliveTimer::Due KeepaliveTimer::check(Clock::time_point now)
{
    if (now < deadline()) return Due::nothing;
    // With 30 s and 3: probes go out at 30, 60 and 90 s of silence, and the client is given up at
    // 120 s.
    if (unanswered_ >= settings_.max_unanswered) return Due::give_up;
    ++unanswered_;
    return Due::probe;
}

}  // namespace orxd
