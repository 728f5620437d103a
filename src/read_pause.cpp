#include "read_pause.hpp"

#include <fcntl.h>
#include <poll.h>

#include <libssh/server.h>

#include "log.hpp"

namespace orxd {

bool output_waiting(ssh_session ssh) noexcept
{
    return (ssh_get_status(ssh) & SSH_WRITE_PENDING) != 0;
}

ReadPause::~ReadPause()
{
    if (paused()) resume();
}

void ReadPause::update() noexcept
{
    if (!paused()) {
        if (output_waiting(ssh_)) pause();
    } else if (writable_) {
        resume();
    }
}

void ReadPause::pause() noexcept
{
    Fd watch(::fcntl(ssh_get_fd(ssh_), F_DUPFD_CLOEXEC, 0));
    if (!watch) {
        log::debug(log::kMain, "Cannot pause reading a connection: no descriptor left");
        return;
    }
    writable_ = false;
    if (ssh_event_add_fd(event_, watch.get(), POLLOUT | POLLRDHUP, on_socket_event, this) != SSH_OK) return;
    ssh_event_remove_session(event_, ssh_);
    watch_ = std::move(watch);
}

void ReadPause::resume() noexcept
{
    ssh_event_remove_fd(event_, watch_.get());
    watch_.reset();
    ssh_event_add_session(event_, ssh_);
}

int ReadPause::on_socket_event(socket_t /*fd*/, int /*revents*/, void* userdata) noexcept
{
    // Room to write, an error or the client's end: in each case libssh must see the socket again.
    static_cast<ReadPause*>(userdata)->writable_ = true;
    return 0;
}

}  // namespace orxd
