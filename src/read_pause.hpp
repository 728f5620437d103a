#pragma once
// Back-pressure, before login and after it: a client that sends requests without reading the replies
// (authentication requests, or after login global and channel requests that want a reply, such as
// keepalives), or while PAM is deciding its attempt, must not make the daemon hold replies or requests
// without end. libssh queues
// whatever the socket does not take, and reads the socket (parsing and queueing what it reads) whenever
// its session is polled, so the only way to stop taking requests is to take the session out of the
// connection's event. While it is out, nothing flushes libssh's queue either: a duplicate of the socket
// waits in the event for the moment the socket can take more, or for the client's end, and the session
// goes back in then.
//
// Reading stops as soon as libssh holds any output the socket did not take, that is once the socket's
// own send buffer is full: what libssh holds is then at most the replies to what one read brought in,
// beside the sessions' output, which their channels' windows bound. After login a client that reads
// what it is sent is read on as before, a socket's worth of output at a time.

#include <libssh/libssh.h>

#include "common/fd.hpp"

namespace orxd {

// True while libssh holds output for the client that the socket has not taken yet. It reads nothing.
bool output_waiting(ssh_session ssh) noexcept;

class ReadPause {
public:
    ReadPause(ssh_session ssh, ssh_event event) noexcept : ssh_(ssh), event_(event) {}
    // Reading resumes, so that the event holds the session again for its teardown.
    ~ReadPause();
    ReadPause(const ReadPause&) = delete;
    ReadPause& operator=(const ReadPause&) = delete;

    // Before each wait of the connection's loop. Reading pauses while output waits or while `hold` is
    // set (PAM is deciding), and resumes once neither holds and the socket can take more, or at once
    // when the client's end has closed or failed: libssh must read that, so that the connection ends.
    void update(bool hold) noexcept;
    bool paused() const noexcept { return paused_; }

private:
    void pause(short events) noexcept;
    bool watch(short events) noexcept;
    void resume() noexcept;
    static int on_socket_event(socket_t fd, int revents, void* userdata) noexcept;

    ssh_session ssh_;
    ssh_event event_;
    Fd watch_;  // a duplicate of the connection's socket, in the event while reading is paused
    short events_ = 0;
    bool paused_ = false;
    bool writable_ = false;
    bool closed_ = false;
};

}  // namespace orxd
