#include "read_pause.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include <libssh/server.h>

#include "common/log.hpp"

namespace orxd {

namespace {

// The client's end, whatever else is watched: its close must still end the connection.
constexpr short kClientEnd = POLLRDHUP;

}  // namespace

bool output_waiting(ssh_session ssh) noexcept
{
    return (ssh_get_status(ssh) & SSH_WRITE_PENDING) != 0;
}

ReadPause::~ReadPause()
{
    if (paused()) resume();
}

void ReadPause::update(bool hold) noexcept
{
    const bool output = output_waiting(ssh_);
    // While PAM decides, the output waits too: the socket's room is of no use yet, and watching it
    // would wake the loop for nothing.
    const short events = hold ? kClientEnd : static_cast<short>(POLLOUT | kClientEnd);
    if (!paused()) {
        if (hold || output) pause(events);
        return;
    }
    if (closed_ || (!hold && (!output || writable_))) return resume();
    if (watch_ && events != events_) watch(events);
}

void ReadPause::pause(short events) noexcept
{
    // Without a descriptor to spare the connection still stops reading; it then learns of the
    // client's end only once PAM has decided, at the login grace time, or (after login) when its
    // keepalive probes go unanswered.
    watch_.reset(::fcntl(ssh_get_fd(ssh_), F_DUPFD_CLOEXEC, 0));
    if (!watch_ || !watch(events)) {
        log::debug(log::kMain, "Cannot watch a connection while it is not read: {}", std::strerror(errno));
        watch_.reset();
    }
    ssh_event_remove_session(event_, ssh_);
    paused_ = true;
}

bool ReadPause::watch(short events) noexcept
{
    if (events_ != 0) ssh_event_remove_fd(event_, watch_.get());
    writable_ = false;
    events_ = ssh_event_add_fd(event_, watch_.get(), events, on_socket_event, this) == SSH_OK ? events : 0;
    return events_ != 0;
}

void ReadPause::resume() noexcept
{
    if (events_ != 0) ssh_event_remove_fd(event_, watch_.get());
    paused_ = false;
    events_ = 0;
    watch_.reset();
    writable_ = false;
    closed_ = false;
    ssh_event_add_session(event_, ssh_);
}

int ReadPause::on_socket_event(socket_t /*fd*/, int revents, void* userdata) noexcept
{
    auto& self = *static_cast<ReadPause*>(userdata);
    if ((revents & POLLOUT) != 0) self.writable_ = true;
    if ((revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) self.closed_ = true;
    return 0;
}

}  // namespace orxd
