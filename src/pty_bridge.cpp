#include "pty_bridge.hpp"

#include <poll.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/log.hpp"
#include "common/text.hpp"

namespace orxd {

namespace {

using std::chrono::steady_clock;

// Output is gathered from the terminal (which hands out at most 4 KiB per read) into bursts of this
// size, each handed to libssh in one write: libssh cuts it into packets of the client's maximum size
// and flushes once per write, so the per-write cost is paid per burst instead of per read.
constexpr std::size_t kOutputBurst = OutputBuffer::kSize;
// Bursts per wake-up: enough to keep a fast program's output flowing, few enough that one busy
// session cannot hold the loop away from the connection's other channels for long.
constexpr int kBurstsPerService = 4;
// After the program has exited, the terminal still holds what it wrote last (a few kilobytes, at most
// the terminal's buffers). A child left behind holding the terminal may keep writing; past this much
// the rest is its output, not the program's, and the session ends.
constexpr std::size_t kDrainLimit = 256 * 1024;
// A program normally exits right after letting go of its terminal; one that carries on is not waited
// for longer than this, and its exit status is never known.
constexpr auto kChildExitWait = std::chrono::seconds(2);

void trace_bytes(std::string_view prefix, std::string_view bytes)
{
    if (log::enabled(log::Level::trace, log::kPty)) {
        log::write(log::Level::trace, log::kPty, std::string(prefix) + orxd::quoted(lossy_utf8(bytes)));
    }
}

}  // namespace

void InputQueue::consume(std::size_t count)
{
    offset_ += count;
    if (offset_ >= bytes_.size()) {
        clear();
    } else if (offset_ >= kCapacity) {
        bytes_.erase(0, offset_);
        offset_ = 0;
    }
}

void InputQueue::clear()
{
    bytes_.clear();
    offset_ = 0;
    // A pull of everything libssh held can make the buffer large once; it need not stay so.
    if (bytes_.capacity() > 2 * kCapacity) bytes_.shrink_to_fit();
}

Result<OutputBuffer> OutputBuffer::map()
{
    void* data = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return system_error("cannot map a terminal's output buffer");
    return OutputBuffer(static_cast<char*>(data));
}

OutputBuffer::~OutputBuffer()
{
    if (data_ != nullptr) ::munmap(data_, kSize);
}

void OutputBuffer::release_pages() noexcept
{
    [[maybe_unused]] int ignored = ::madvise(data_, kSize, MADV_DONTNEED);
}

Result<std::unique_ptr<PtyBridge>> PtyBridge::start(const ProgramCommand& command, TerminalSetup terminal,
                                                    ssh_event event, std::shared_ptr<InputQueue> input)
{
    auto out = OutputBuffer::map();
    if (!out) return tl::unexpected(out.error());
    auto pty = make_pty(terminal.size);
    if (!pty) return tl::unexpected(pty.error());
    if (terminal.raw_input) {
        if (auto raw = set_raw_input(pty->slave.get()); !raw) return tl::unexpected(raw.error());
    }
    auto child = spawn_on_pty(command.program, command.args, command.environment, *pty);
    // The child holds the terminal through its own descriptors; ours would keep it open after the child.
    pty->slave.reset();
    if (!child) return tl::unexpected(child.error());
    Fd write_watch(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!write_watch) return system_error("cannot duplicate the terminal descriptor");
    std::unique_ptr<PtyBridge> bridge(
        new PtyBridge(std::move(*pty), std::move(*child), std::move(*out), event, std::move(input)));
    bridge->write_watch_ = std::move(write_watch);
    bridge->window_ = terminal.size;
    bridge->watch(bridge->exit_watched_, bridge->child_.pidfd.get(), POLLIN, true);
    return bridge;
}

PtyBridge::PtyBridge(Pty pty, Child child, OutputBuffer out, ssh_event event, std::shared_ptr<InputQueue> input)
    : pty_(std::move(pty)), child_(std::move(child)), event_(event), input_(std::move(input)), out_(std::move(out))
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

void PtyBridge::release_idle_memory() noexcept
{
    if (out_begin_ == out_end_) out_.release_pages();
}

Result<void> PtyBridge::resize(TerminalSize size)
{
    auto set = set_window_size(pty_.master.get(), size);
    if (set) window_ = size;
    return set;
}

int PtyBridge::on_readable(socket_t, int, void* userdata) noexcept
{
    static_cast<PtyBridge*>(userdata)->maybe_output_ = true;
    return 0;
}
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

void PtyBridge::service(ssh_channel channel, bool output_open, bool channel_gone)
{
    if (stage_ == Stage::ended) return;
    if (input_->drained_and_closed()) {
        // The session has closed the program's input for good: the program is left to its hang-up.
        end(false);
        return;
    }
    if (exited_ && stage_ == Stage::running) {
        // Input that arrives from now on has no reader; what the program wrote last still goes out.
        stage_ = Stage::draining;
        watch(exit_watched_, child_.pidfd.get(), POLLIN, false);
    }
    if (stage_ == Stage::running) {
        move_input();
    } else {
        input_->clear();
    }
    if ((stage_ == Stage::running || stage_ == Stage::draining) && output_open) {
        after_output(move_output(channel, channel_gone));
    }
    if (stage_ == Stage::waiting_for_child) {
        if (exited_) {
            end(true);
        } else if (steady_clock::now() >= child_deadline_) {
            end(false);
        }
    }
    if (stage_ != Stage::ended) update_watches(channel, output_open, channel_gone);
}

// Decides the next stage from what the terminal said: its end, or (once the program has exited) that it
// holds nothing more of the program's.
void PtyBridge::after_output(Terminal terminal)
{
    if (out_begin_ != out_end_) return;  // output is done only once the client has taken all of it
    if (stage_ == Stage::draining) {
        if (terminal != Terminal::open || drained_ >= kDrainLimit) end(true);
        return;
    }
    if (terminal == Terminal::gone) {
        if (exited_) {
            end(true);
            return;
        }
        stage_ = Stage::waiting_for_child;
        child_deadline_ = steady_clock::now() + kChildExitWait;
        watch(exit_watched_, child_.pidfd.get(), POLLIN, true);
    }
}

// `reap`: the child has exited (its pidfd said so), so collecting its status cannot block. Otherwise the
// child is left for release_child().
void PtyBridge::end(bool reap)
{
    stage_ = Stage::ended;
    watch(read_watched_, pty_.master.get(), POLLIN, false);
    watch(write_watched_, write_watch_.get(), POLLOUT, false);
    watch(exit_watched_, child_.pidfd.get(), POLLIN, false);
    if (!reap) return;
    if (auto status = wait_exit(child_)) {
        status_ = *status;
        child_ = Child{};
    }
}

void PtyBridge::update_watches(ssh_channel channel, bool output_open, bool channel_gone)
{
    bool reading = stage_ == Stage::running || stage_ == Stage::draining;
    watch(read_watched_, pty_.master.get(), POLLIN,
          reading && output_open && out_begin_ == out_end_ && output_room(channel, channel_gone) > 0);
    // Unwatched, the terminal fills unseen.
    if (!read_watched_) maybe_output_ = true;
    watch(write_watched_, write_watch_.get(), POLLOUT, stage_ == Stage::running && !input_->empty());
}

bool PtyBridge::needs_service(ssh_channel channel, bool output_open, bool channel_gone) const
{
    if (stage_ == Stage::ended) return false;
    if (input_->drained_and_closed()) return true;
    if (exited_ && stage_ != Stage::draining) return true;
    if (stage_ == Stage::running && !write_watched_ && !input_->empty()) return true;
    if (stage_ == Stage::waiting_for_child) return false;
    return !read_watched_ && output_open && out_begin_ == out_end_ && output_room(channel, channel_gone) > 0;
}

// Writes queued input to the terminal as far as it takes it; the rest waits for POLLOUT.
void PtyBridge::move_input()
{
    while (!input_->empty()) {
        std::string_view bytes = input_->front();
        ssize_t n = ::write(pty_.master.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: the terminal is full. Anything else: nobody can read it any more; reading the
            // terminal will tell the end.
            if (errno != EAGAIN) input_->clear();
            return;
        }
        if (log::enabled(log::Level::trace, log::kPty)) {
            log::write(log::Level::trace, log::kPty,
                       "TO PTY: " + orxd::quoted(lossy_utf8(bytes.substr(0, static_cast<std::size_t>(n)))));
        }
        input_->consume(static_cast<std::size_t>(n));
    }
}

std::size_t PtyBridge::output_room(ssh_channel channel, bool channel_gone) const
{
    return channel_gone ? kOutputBurst : std::min<std::size_t>(kOutputBurst, ssh_channel_window_size(channel));
}

// Hands buffered output to the channel; true once nothing is left over.
bool PtyBridge::flush_output(ssh_channel channel, bool channel_gone)
{
    if (out_begin_ == out_end_) return true;
    std::size_t size = out_end_ - out_begin_;
    if (!channel_gone) {
        // Never more than the window: libssh would otherwise run a nested poll waiting for it to open.
        auto count = static_cast<std::uint32_t>(std::min<std::size_t>(size, ssh_channel_window_size(channel)));
        int written = count == 0 ? 0 : ssh_channel_write(channel, out_.data() + out_begin_, count);
        // A short write happens while a re-key is running; the rest goes out before anything newer.
        // A failed one means the connection is gone, and nothing can be delivered any more.
        size = written < 0 ? size : static_cast<std::size_t>(written);
    }
    out_begin_ += size;
    if (out_begin_ != out_end_) return false;
    out_begin_ = out_end_ = 0;
    return true;
}

// Reads the program's output in bursts as large as the client's window allows, and sends each burst.
PtyBridge::Terminal PtyBridge::move_output(ssh_channel channel, bool channel_gone)
{
    for (int i = 0; i < kBurstsPerService; ++i) {
        if (!flush_output(channel, channel_gone)) return Terminal::open;
        std::size_t room = output_room(channel, channel_gone);
        if (room == 0) return Terminal::open;
        Terminal terminal = fill_output(room);
        if (!flush_output(channel, channel_gone) || terminal != Terminal::open) return terminal;
    }
    return Terminal::open;
}

// Reads until `limit` bytes are buffered or the terminal has nothing more for now. While the program runs,
// a terminal known to be empty is not read: an interactive session would otherwise pay a read that finds
// nothing after every keystroke and every echo. Once the program has exited, the terminal is read to its
// end regardless, so that nothing it wrote last is taken for absent.
PtyBridge::Terminal PtyBridge::fill_output(std::size_t limit)
{
    if (stage_ == Stage::running && !maybe_output_) return Terminal::empty;
    while (out_end_ < limit) {
        ssize_t n = ::read(pty_.master.get(), out_.data() + out_end_, limit - out_end_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return Terminal::gone;
            maybe_output_ = false;
            return Terminal::empty;
        }
        if (n == 0) return Terminal::gone;
        trace_bytes("FROM PTY: ", std::string_view(out_.data() + out_end_, static_cast<std::size_t>(n)));
        out_end_ += static_cast<std::size_t>(n);
        if (stage_ == Stage::draining) drained_ += static_cast<std::size_t>(n);
    }
    return Terminal::open;
}

}  // namespace orxd
