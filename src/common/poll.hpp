#pragma once
// Waiting for descriptors until a deadline, across interruptions.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace orxd {

// poll() with the time left until `deadline`, retried when a signal interrupts it: the number of ready
// descriptors, 0 once the deadline has passed, -1 with errno on failure.
inline int poll_until(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int n = ::poll(fds, count, static_cast<int>(std::max<long long>(left, 0)));
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace orxd
