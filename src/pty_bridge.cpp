#include "pty_bridge.hpp"

#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "log.hpp"
#include "text.hpp"

namespace orxd {

namespace {

constexpr std::size_t kReadChunk = 4096;
// Reads per wake-up: enough to keep a fast program's output flowing, few enough that one busy
// session cannot hold the loop away from the connection's other channels for long.
constexpr int kReadsPerService = 64;

void trace_bytes(std::string_view prefix, std::string_view bytes)
{
    if (log::enabled(log::Level::trace, log::kPty)) {
        log::write(log::Level::trace, log::kPty, std::string(prefix) + quoted(lossy_utf8(bytes)));
    }
}

}  // namespace

Result<std::unique_ptr<PtyBridge>> PtyBridge::start(const ProgramCommand& command, ssh_event event,
                                                    std::shared_ptr<InputQueue> input)
{
    auto pty = make_pty();
    if (!pty) return tl::unexpected(pty.error());
    auto child = spawn_on_pty(command.program, command.args, *pty);
    // The child holds the terminal through its own descriptors; ours would keep it open after the child.
    pty->slave.reset();
    if (!child) return tl::unexpected(child.error());
    Fd write_watch(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!write_watch) return system_error("cannot duplicate the terminal descriptor");
    std::unique_ptr<PtyBridge> bridge(new PtyBridge(std::move(*pty), std::move(*child), event, std::move(input)));
    bridge->write_watch_ = std::move(write_watch);
    bridge->watch(bridge->exit_watched_, bridge->child_.pidfd.get(), POLLIN, true);
    return bridge;
}

PtyBridge::PtyBridge(Pty pty, Child child, ssh_event event, std::shared_ptr<InputQueue> input)
    : pty_(std::move(pty)), child_(std::move(child)), event_(event), input_(std::move(input))
{
}

PtyBridge::~PtyBridge()
{
    watch(read_watched_, pty_.master.get(), POLLIN, false);
    watch(write_watched_, write_watch_.get(), POLLOUT, false);
    watch(exit_watched_, child_.pidfd.get(), POLLIN, false);
}

Child PtyBridge::release_child()
{
    // The exit watch carries this bridge as its user data, so it goes first: once the pidfd has left
    // with the child, the destructor can no longer name it, and the loop would call a freed bridge
    // when the child exits (or when the reaper has closed the descriptor and its number is reused).
    watch(exit_watched_, child_.pidfd.get(), POLLIN, false);
    return std::move(child_);
}

Result<void> PtyBridge::resize(TerminalSize size)
{
    auto set = set_window_size(pty_.master.get(), size);
    if (set) window_ = size;
    return set;
}

int PtyBridge::on_readable(socket_t, int, void*) noexcept { return 0; }
int PtyBridge::on_writable(socket_t, int, void*) noexcept { return 0; }
int PtyBridge::on_exit(socket_t, int, void* userdata) noexcept
{
    static_cast<PtyBridge*>(userdata)->exited_ = true;
    return 0;
}

void PtyBridge::watch(bool& registered, int fd, short events, bool wanted)
{
    if (registered == wanted || fd < 0) return;
    if (wanted) {
        ssh_event_callback callback = &registered == &exit_watched_ ? on_exit
                                      : events == POLLOUT           ? on_writable
                                                                    : on_readable;
        registered = ssh_event_add_fd(event_, fd, events, callback, this) == SSH_OK;
    } else {
        ssh_event_remove_fd(event_, fd);
        registered = false;
    }
}

bool PtyBridge::service(ssh_channel channel, bool output_open, bool channel_gone)
{
    if (ended_) return true;
    if (exited_) {
        // Forward what the program wrote just before it ended, as far as the client's window allows now.
        watch(exit_watched_, child_.pidfd.get(), POLLIN, false);
        if (output_open) move_output(channel, channel_gone);
        ended_ = true;
        return true;
    }
    if (!move_input() || (output_open && !move_output(channel, channel_gone))) {
        ended_ = true;
        return true;
    }
    bool room = channel_gone || ssh_channel_window_size(channel) > 0;
    watch(read_watched_, pty_.master.get(), POLLIN, output_open && pending_output_.empty() && room);
    watch(write_watched_, write_watch_.get(), POLLOUT, !pending_input_.empty());
    return false;
}

bool PtyBridge::needs_service(ssh_channel channel, bool output_open, bool channel_gone) const
{
    if (ended_) return false;
    if (exited_) return true;
    if (pending_input_.empty() && (!input_->empty() || input_->drained_and_closed())) return true;
    bool room = channel_gone || ssh_channel_window_size(channel) > 0;
    return !read_watched_ && output_open && pending_output_.empty() && room;
}

// Writes queued texts to the terminal, each completely and in order; false when the bridge must end.
bool PtyBridge::move_input()
{
    for (;;) {
        if (pending_input_offset_ == pending_input_.size()) {
            pending_input_.clear();
            pending_input_offset_ = 0;
            if (input_->empty()) return !input_->drained_and_closed();
            std::string text = input_->pop();
            if (check_exit(child_) != ExitState::running) {
                exited_ = true;  // the text arrived too late for the program; it is dropped
                return false;
            }
            if (log::enabled(log::Level::trace, log::kPty)) {
                log::write(log::Level::trace, log::kPty, "TO PTY: " + quoted(text));
            }
            pending_input_ = std::move(text);
            continue;
        }
        ssize_t n = ::write(pty_.master.get(), pending_input_.data() + pending_input_offset_,
                            pending_input_.size() - pending_input_offset_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN;
        }
        pending_input_offset_ += static_cast<std::size_t>(n);
    }
}

void PtyBridge::flush_pending_output(ssh_channel channel)
{
    if (pending_output_.empty()) return;
    int written = ssh_channel_write(channel, pending_output_.data(), static_cast<std::uint32_t>(pending_output_.size()));
    if (written < 0) {
        pending_output_.clear();  // the connection is gone; nothing can be delivered any more
    } else {
        pending_output_.erase(0, static_cast<std::size_t>(written));
    }
}

// Reads the program's output while the client has room for it; false when the terminal is gone.
bool PtyBridge::move_output(ssh_channel channel, bool channel_gone)
{
    if (!channel_gone) flush_pending_output(channel);
    char buffer[kReadChunk];
    for (int i = 0; i < kReadsPerService && pending_output_.empty(); ++i) {
        std::size_t room = channel_gone ? kReadChunk : std::min<std::size_t>(kReadChunk, ssh_channel_window_size(channel));
        if (room == 0) break;
        ssize_t n = ::read(pty_.master.get(), buffer, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN;
        }
        if (n == 0) return false;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        trace_bytes("FROM PTY: ", chunk);
        if (channel_gone) continue;
        int written = ssh_channel_write(channel, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        // A short write happens while a re-key is running; the rest goes out before anything newer.
        if (written >= 0 && static_cast<std::size_t>(written) < chunk.size()) {
            pending_output_.assign(chunk.substr(static_cast<std::size_t>(written)));
        }
    }
    return true;
}

}  // namespace orxd
