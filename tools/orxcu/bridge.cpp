#include "orxcu/bridge.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "orxcu/nonblocking.hpp"

namespace orxcu {

namespace {

constexpr std::size_t kChunk = 4096;

}  // namespace

Result<End> run_bridge(const Streams& streams, EscapeFilter& filter, const std::function<void()>& send_break)
{
    std::string typed;      // read from the user, not yet through the escape filter
    std::string to_device;  // through the filter, not yet written
    std::string to_user;    // read from the device, not yet written
    auto action = EscapeFilter::Action::none;

    for (;;) {
        // An escape acts once everything typed before it has reached the device.
        if (to_device.empty() && action != EscapeFilter::Action::none) {
            if (action == EscapeFilter::Action::exit) {
                return End::exit_escape;
            }
            send_break();
            action = EscapeFilter::Action::none;
        }
        if (to_device.empty() && !typed.empty()) {
            const auto step = filter.feed(typed, to_device);
            typed.erase(0, step.consumed);
            action = step.action;
            continue;
        }

        const bool want_input = to_device.empty() && typed.empty() && action == EscapeFilter::Action::none;
        const short device_events = static_cast<short>((to_user.empty() ? POLLIN : 0) |
                                                       (to_device.empty() ? 0 : POLLOUT));
        // A side that is not asked for anything stays out of the poll, so that its hang-up cannot
        // wake the loop over and over while the other side is still being written.
        std::array<pollfd, 4> fds{{
            {streams.signals, POLLIN, 0},
            {want_input ? streams.in : -1, POLLIN, 0},
            {device_events != 0 ? streams.device : -1, device_events, 0},
            {to_user.empty() ? -1 : streams.out, POLLOUT, 0},
        }};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return orxd::system_error("poll");
        }
        const auto& [sig, in, device, out] = fds;

        if (sig.revents != 0) {
            signalfd_siginfo info{};
            if (::read(streams.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                return End::signal;
            }
        }
        if (in.revents != 0) {
            const Io io = read_some(streams.in, typed, kChunk);
            if (io == Io::closed || (io == Io::would_block && (in.revents & kTrouble) != 0)) {
                return End::input_closed;
            }
        }
        if (device.revents != 0) {
            Io io = Io::would_block;
            if ((device.events & POLLOUT) != 0 && (device.revents & (POLLOUT | kTrouble)) != 0) {
                io = write_some(streams.device, to_device);
            }
            if (io != Io::closed && (device.events & POLLIN) != 0 && (device.revents & (POLLIN | kTrouble)) != 0) {
                io = read_some(streams.device, to_user, kChunk);
            }
            if (io == Io::closed || (io == Io::would_block && (device.revents & kTrouble) != 0)) {
                return End::device_gone;
            }
        }
        if (out.revents != 0) {
            const Io io = write_some(streams.out, to_user);
            if (io == Io::closed || (io == Io::would_block && (out.revents & kTrouble) != 0)) {
                return End::input_closed;
            }
        }
    }
}

}  // namespace orxcu
