/*
 * Reaps adopted children on a background thread that waits in epoll on each adopted pidfd plus an
 * eventfd. A readable pidfd is collected with waitid, removed from epoll and closed. adopt()
 * collects an already exited child at once, and the destructor writes the eventfd so the thread
 * returns before it is joined.
 */
#include "reaper.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/log.hpp"

namespace orxd {

Reaper::Reaper() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC))
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = stop_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &ev);
    thread_ = std::thread([this] { run(); });
}

Reaper::~Reaper()
{
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void Reaper::adopt(Fd pidfd)
{
    if (!pidfd) return;
    // A child that has already exited is reaped on the spot; no thread hop needed.
    siginfo_t info{};
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
    // With WNOHANG, si_pid stays zero while the child still runs, so a nonzero value means it was
    // reaped just now; ECHILD means nothing is left to wait for.
    if ((rc == 0 && info.si_pid != 0) || (rc != 0 && errno == ECHILD)) return;  // gone already
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &ev) == 0) {
        // The descriptor passes to the reaper thread only once epoll holds it; that thread closes
        // it after reaping.
        pidfd.release();
    }
}

void Reaper::run() noexcept
{
    epoll_event events[32];
    for (;;) {
        int n = ::epoll_wait(epoll_.get(), events, 32, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::error(log::kPty, "child reaper stopped: {}", std::strerror(errno));
            return;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            // Only the destructor writes the eventfd, so seeing it ends the thread.
            if (fd == stop_.get()) return;
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
        }
    }
}

}  // namespace orxd
