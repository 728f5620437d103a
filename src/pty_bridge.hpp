#pragma once
// The bridge between one session channel and the program running on a pseudo-terminal. It lives
// inside the connection's event loop: the loop's poll wakes it, and service() moves whatever can move
// without blocking, in both directions, so neither a slow client nor a program that does not read
// its input can stall the other direction.

#include <libssh/libssh.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "fd.hpp"
#include "pty.hpp"
#include "spawn.hpp"

namespace orxd {

// Texts from the client to the program, in arrival order. The connection holds the sending end
// (the newest session's queue), the bridge the receiving end; each side can close its end.
class InputQueue {
public:
    static constexpr std::size_t kCapacity = 100;

    bool full() const { return texts_.size() >= kCapacity; }
    bool empty() const { return texts_.empty(); }
    std::size_t size() const { return texts_.size(); }
    void push(std::string text) { texts_.push_back(std::move(text)); }
    std::string pop()
    {
        std::string text = std::move(texts_.front());
        texts_.pop_front();
        return text;
    }
    void close_sender() { sender_closed_ = true; }
    void close_receiver()
    {
        receiver_closed_ = true;
        texts_.clear();
    }
    bool receiver_closed() const { return receiver_closed_; }
    // What the receiver sees: no sender left and nothing more to take.
    bool drained_and_closed() const { return sender_closed_ && texts_.empty(); }

private:
    std::deque<std::string> texts_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

struct ProgramCommand {
    std::string program;
    std::vector<std::string> args;
};

class PtyBridge {
public:
    // Opens a terminal pair and starts the program on it; the terminal's fds are watched by `event`.
    static Result<std::unique_ptr<PtyBridge>> start(const ProgramCommand& command, ssh_event event,
                                                    std::shared_ptr<InputQueue> input);
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // Moves what can move now. `output_open`: program output may go to the channel (nothing is
    // waiting ahead of it); `channel_gone`: the client closed the channel, so output is discarded.
    // Returns true once the bridge has ended (input closed, terminal gone, or program exited).
    bool service(ssh_channel channel, bool output_open, bool channel_gone);
    // Output the channel refused (during a re-key); the loop should look again soon.
    bool has_pending_output() const { return !pending_output_.empty(); }
    // Work that no watched descriptor will announce: input queued, the input closed, or room in the window
    // while the terminal is not watched. libssh's nested polls deliver client data and window adjustments
    // while service() runs, after it has decided what to watch; the loop must not wait before servicing again.
    bool needs_service(ssh_channel channel, bool output_open, bool channel_gone) const;
    // The program's terminal window. Changing it signals the terminal's foreground job (SIGWINCH).
    TerminalSize window() const { return window_; }
    Result<void> resize(TerminalSize size);
    // The child handle, released without signalling it; the caller reaps or hands it on.
    Child release_child();
    bool child_exited() const { return exited_; }

private:
    PtyBridge(Pty pty, Child child, ssh_event event, std::shared_ptr<InputQueue> input);
    bool move_input();
    bool move_output(ssh_channel channel, bool channel_gone);
    void flush_pending_output(ssh_channel channel);
    void watch(bool& registered, int fd, short events, bool wanted);

    static int on_readable(socket_t fd, int revents, void* userdata) noexcept;
    static int on_writable(socket_t fd, int revents, void* userdata) noexcept;
    static int on_exit(socket_t fd, int revents, void* userdata) noexcept;

    Pty pty_;
    Child child_;
    Fd write_watch_;  // a second descriptor for the master, so that POLLOUT can be watched on its own
    ssh_event event_;
    std::shared_ptr<InputQueue> input_;
    std::string pending_input_;
    std::size_t pending_input_offset_ = 0;
    std::string pending_output_;
    TerminalSize window_;  // what make_pty() gave the terminal, then every resize
    bool read_watched_ = false;
    bool write_watched_ = false;
    bool exit_watched_ = false;
    bool exited_ = false;
    bool ended_ = false;
};

}  // namespace orxd
