#pragma once
// The bridge between one session channel and the program running on a pseudo-terminal. It lives
// inside the connection's event loop: the loop's poll wakes it, and service() moves whatever can move
// without blocking, in both directions, so neither a slow client nor a program that does not read
// its input can stall the other direction.

#include <libssh/libssh.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/pty.hpp"
#include "common/spawn.hpp"

namespace orxd {

// Bytes from the client to the program, unchanged and in arrival order. The session channel holds the
// sending end, the bridge the receiving end; each side can close its end.
class InputQueue {
public:
    // Enough to keep a terminal busy through a paste; beyond it the client's data waits in libssh,
    // whose window then holds the client back.
    static constexpr std::size_t kCapacity = 64 * 1024;

    std::size_t size() const { return bytes_.size() - offset_; }
    bool empty() const { return size() == 0; }
    std::size_t room() const { return size() >= kCapacity ? 0 : kCapacity - size(); }
    // Low enough that taking everything libssh holds in one go is worth it (see Sessions).
    bool nearly_empty() const { return size() < kCapacity / 4; }
    void push(std::string_view bytes) { bytes_.append(bytes); }
    std::string_view front() const { return std::string_view(bytes_).substr(offset_); }
    void consume(std::size_t count);
    void clear();
    void close_sender() { sender_closed_ = true; }
    void close_receiver()
    {
        receiver_closed_ = true;
        clear();
    }
    bool receiver_closed() const { return receiver_closed_; }
    // What the receiver sees: no sender left and nothing more to take.
    bool drained_and_closed() const { return sender_closed_ && empty(); }

private:
    std::string bytes_;
    std::size_t offset_ = 0;  // bytes_ before it have been taken
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

struct ProgramCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> environment;  // the program's whole environment, "NAME=value" entries
};

// The terminal a program starts on.
struct TerminalSetup {
    TerminalSize size;
    // Input reaches the program byte for byte from the start, before the program has set any mode itself.
    bool raw_input = false;
};

// Output read from the terminal and not yet taken by the channel. A mapping of its own rather than heap
// memory, so that an idle session can give its pages back to the system without freeing it.
class OutputBuffer {
public:
    static constexpr std::size_t kSize = 64 * 1024;

    static Result<OutputBuffer> map();
    OutputBuffer(OutputBuffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    OutputBuffer& operator=(OutputBuffer&&) = delete;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer();

    char* data() const noexcept { return data_; }
    // Drops the contents; the pages fault back in, zeroed, when next written.
    void release_pages() noexcept;

private:
    explicit OutputBuffer(char* data) noexcept : data_(data) {}
    char* data_;
};

class PtyBridge {
public:
    enum class Stage {
        running,            // the program runs; both directions move
        draining,           // the program has exited; what it left in the terminal still goes out
        waiting_for_child,  // output done: the terminal reported its end while the program still runs
        ended,              // nothing more comes; how the program ended is known, or never will be
    };

    // Opens a terminal pair as `terminal` says and starts the program on it; the terminal's fds are watched
    // by `event`.
    static Result<std::unique_ptr<PtyBridge>> start(const ProgramCommand& command, TerminalSetup terminal,
                                                    ssh_event event, std::shared_ptr<InputQueue> input);
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // Moves what can move now. `output_open`: program output may go to the channel (nothing is
    // waiting ahead of it); `channel_gone`: the client closed the channel, so output is discarded.
    void service(ssh_channel channel, bool output_open, bool channel_gone);
    Stage stage() const { return stage_; }
    // How the program ended, once the bridge has ended having seen it end.
    const std::optional<ExitStatus>& exit_status() const { return status_; }
    // Work that no descriptor will announce and that needs another look soon: output the channel refused
    // (during a re-key), or the bounded wait for a child that has let go of its terminal.
    bool busy() const { return out_begin_ != out_end_ || stage_ == Stage::waiting_for_child; }
    // Work that no watched descriptor will announce: input queued, the input closed, or room in the window
    // while the terminal is not watched. libssh's nested polls deliver client data and window adjustments
    // while service() runs, after it has decided what to watch; the loop must not wait before servicing again.
    bool needs_service(ssh_channel channel, bool output_open, bool channel_gone) const;
    // The program's process and its terminal ("/dev/pts/<n>"), for the login records.
    pid_t program_pid() const { return child_.pid; }
    const std::string& terminal_path() const { return pty_.slave_path; }
    // The program's terminal window. Changing it signals the terminal's foreground job (SIGWINCH).
    TerminalSize window() const { return window_; }
    Result<void> resize(TerminalSize size);
    // The child, released without signalling it, unless the bridge has reaped it already; the caller hands
    // it on to be reaped.
    Child release_child();
    // For a session left idle: gives back the output buffer's pages unless output waits in it.
    void release_idle_memory() noexcept;

private:
    // What the last reads learned about the terminal.
    enum class Terminal { open, empty, gone };

    PtyBridge(Pty pty, Child child, OutputBuffer out, ssh_event event, std::shared_ptr<InputQueue> input);
    void move_input();
    Terminal move_output(ssh_channel channel, bool channel_gone);
    Terminal fill_output(std::size_t limit);
    bool flush_output(ssh_channel channel, bool channel_gone);
    std::size_t output_room(ssh_channel channel, bool channel_gone) const;
    void after_output(Terminal terminal);
    void end(bool reap);
    void update_watches(ssh_channel channel, bool output_open, bool channel_gone);
    void watch(bool& registered, int fd, short events, bool wanted);

    static int on_readable(socket_t fd, int revents, void* userdata) noexcept;
    static int on_writable(socket_t fd, int revents, void* userdata) noexcept;
    static int on_exit(socket_t fd, int revents, void* userdata) noexcept;

    Pty pty_;
    Child child_;
    Fd write_watch_;  // a second descriptor for the master, so that POLLOUT can be watched on its own
    ssh_event event_;
    std::shared_ptr<InputQueue> input_;
    // Output read from the terminal and not yet taken by the channel: [out_begin_, out_end_).
    OutputBuffer out_;
    std::size_t out_begin_ = 0;
    std::size_t out_end_ = 0;
    std::size_t drained_ = 0;  // bytes read since the program exited
    std::chrono::steady_clock::time_point child_deadline_;
    std::optional<ExitStatus> status_;
    Stage stage_ = Stage::running;
    TerminalSize window_;  // what make_pty() gave the terminal, then every resize
    bool read_watched_ = false;
    bool write_watched_ = false;
    bool exit_watched_ = false;
    bool exited_ = false;  // the pidfd has reported the child's exit
    // Whether a read of the terminal may find output: poll said it was readable, or nobody was watching
    // it. False once a read has found it empty for now, so that no pass reads it just to learn so.
    bool maybe_output_ = true;
};

}  // namespace orxd
