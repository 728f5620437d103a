#include "session.hpp"

#include <libssh/server.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "common/accounts.hpp"
#include "connection_state.hpp"
#include "config/console.hpp"
#include "config/console_login.hpp"
#include "environment.hpp"
#include "exit_request.hpp"
#include "common/log.hpp"
#include "login_record.hpp"
#include "config/port_config.hpp"
#include "shell.hpp"
#include "common/text.hpp"

namespace orxd {

namespace {

void send_exit_status(ssh_channel channel, const ExitStatus& status)
{
    const ExitRequest request = exit_request(status);
    if (request.kind == ExitRequest::Kind::status) {
        ssh_channel_request_send_exit_status(channel, request.code);
    } else {
        ssh_channel_request_send_exit_signal(channel, request.signal.c_str(), request.core_dumped ? 1 : 0, "", "");
    }
}

// A client that opens a session and asks for nothing gets its program after this long, so that a minimal
// client that only reads still sees its console or shell. Long enough for any client's requests to arrive
// behind its channel open, even on a slow link or a loaded host (they follow it in the same burst, one
// round trip at most after the open's confirmation); short enough that such a client sees its login
// before it would think the server dead.
constexpr auto kStartWait = std::chrono::seconds(2);

// OpenSSH's default MaxSessions: the sessions one connection may have open at once.
constexpr std::size_t kSessionLimit = 10;

constexpr std::string_view kInteractiveOnly = "This server gives an interactive login only: it runs no commands "
                                              "and no subsystems.\r\n";

using ChannelPtr = CPtr<ssh_channel_struct, ssh_channel_free>;

}  // namespace

struct Sessions::Channel {
    // Where the channel is in its life. The client's close can come at any stage; ours goes back at once,
    // and a running program is hung up, as sshd does: with several sessions per connection, programs
    // left running behind closed channels would pile up without bound until the connection ends.
    enum class Stage {
        waiting,  // open, no program yet: the client's "shell" (or the start wait) starts it
        running,  // the program runs; the outbox (a banner) goes out ahead of its output
        ending,   // no program (it has ended, or never started): the outbox, its exit status, then our close
        closed,   // our close has been sent; the channel is freed once the client's has come
    };

    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    // The callbacks go before the channel: libssh keeps a channel that the client has not closed yet
    // past ssh_channel_free, and would call them when that close comes.
    ~Channel()
    {
        if (handle) ssh_remove_channel_callbacks(handle.get(), &callbacks);
    }

    Sessions* owner = nullptr;
    ssh_channel_callbacks_struct callbacks{};  // their userdata is this Channel, so it never moves
    std::shared_ptr<InputQueue> input = std::make_shared<InputQueue>();
    std::unique_ptr<PtyBridge> bridge;
    std::optional<LoginRecord> login_record;  // while the program runs: who, w and last show the session
    std::optional<ExitStatus> exit_status;
    std::string outbox;  // banner or refusal, sent once the channel is confirmed
    bool outbox_to_stderr = false;
    Stage stage = Stage::waiting;
    TerminalSize terminal_size;  // from "pty-req", until the program's terminal exists
    std::string terminal_type;   // from "pty-req"
    bool remote_closed = false;
    bool deferred_input = false;  // libssh holds client data that the queue had no room for
    bool asked = false;           // the client has asked for a shell, a command or a subsystem
    std::chrono::steady_clock::time_point start_at = std::chrono::steady_clock::now() + kStartWait;
    // Declared last, so freed first: the channel before the program's terminal.
    ChannelPtr handle;

    bool close_sent() const { return stage == Stage::closed || remote_closed; }
    bool ready_to_end() const { return stage == Stage::ending && (close_sent() || outbox.empty()); }
    bool start_due(std::chrono::steady_clock::time_point now) const
    {
        return stage == Stage::waiting && !asked && !remote_closed && now >= start_at;
    }
    int on_data(const void* data, uint32_t length, int is_stderr) { return owner->on_data(*this, data, length, is_stderr); }
    void on_close() { owner->on_close(*this); }
};

Sessions::Sessions(ConnectionState& connection, ssh_session ssh, ssh_event event, Reaper& reaper,
                   const ssh_counter_struct& counters)
    : connection_(connection), ssh_(ssh), event_(event), reaper_(reaper), counters_(counters)
{
}

Sessions::~Sessions()
{
    // Each program goes to the reaper before its channel is freed. One channel at a time leaves the list
    // before it is freed: freeing a channel still open closes it, and no callback that libssh runs
    // meanwhile may find it.
    while (!channels_.empty()) {
        Channel& channel = channels_.front();
        if (channel.bridge) release_bridge(channel);
        channels_.pop_front();
    }
    ssh_set_message_callback(ssh_, nullptr, nullptr);
    ssh_set_server_callbacks(ssh_, nullptr);
}

void Sessions::enable()
{
    server_callbacks_.userdata = this;
    server_callbacks_.channel_open_request_session_function = on_session_open_cb;
    ssh_callbacks_init(&server_callbacks_);
    ssh_set_server_callbacks(ssh_, &server_callbacks_);
    // What the callbacks do not serve comes to the message callback: "exec" and "subsystem", refused there,
    // and everything else ("env", "x11-req", agent forwarding, other channel types, global requests), which
    // gets libssh's default answer, a failure wherever the client asked for a reply.
    ssh_set_message_callback(ssh_, on_message_cb, this);
}

Sessions::Channel* Sessions::find(ssh_channel handle)
{
    for (auto& channel : channels_) {
        if (channel.handle.get() == handle) return &channel;
    }
    return nullptr;
}

ssh_channel Sessions::on_session_open_cb(ssh_session, void* userdata) noexcept
{
    return static_cast<Sessions*>(userdata)->on_session_open();
}

int Sessions::on_message_cb(ssh_session, ssh_message message, void* userdata) noexcept
{
    return static_cast<Sessions*>(userdata)->on_message(message);
}

int Sessions::on_pty_request_cb(ssh_session, ssh_channel, const char* term, int width, int height, int x_pixels,
                                int y_pixels, void* userdata) noexcept
{
    auto& channel = *static_cast<Channel*>(userdata);
    return channel.owner->on_pty_request(channel, term, width, height, x_pixels, y_pixels);
}

int Sessions::on_shell_request_cb(ssh_session, ssh_channel, void* userdata) noexcept
{
    auto& channel = *static_cast<Channel*>(userdata);
    return channel.owner->on_shell_request(channel);
}

int Sessions::on_window_change_cb(ssh_session, ssh_channel, int width, int height, int x_pixels, int y_pixels,
                                  void* userdata) noexcept
{
    auto& channel = *static_cast<Channel*>(userdata);
    return channel.owner->on_window_change(channel, width, height, x_pixels, y_pixels);
}

int Sessions::on_data_cb(ssh_session, ssh_channel, void* data, uint32_t length, int is_stderr, void* userdata) noexcept
{
    return static_cast<Channel*>(userdata)->on_data(data, length, is_stderr);
}

void Sessions::on_close_cb(ssh_session, ssh_channel, void* userdata) noexcept
{
    static_cast<Channel*>(userdata)->on_close();
}

// A session whose close either side has sent no longer counts, though its channel may wait in the list
// for the other close, for its program to end, or for the next pass to free it: a client that saw its
// session end may open the next one at once (paramiko sends that open even ahead of its own close).
std::size_t Sessions::open_sessions() const
{
    return static_cast<std::size_t>(std::count_if(channels_.begin(), channels_.end(),
                                                  [](const Channel& channel) { return !channel.close_sent(); }));
}

ssh_channel Sessions::on_session_open()
{
    if (open_sessions() >= kSessionLimit) {
        // libssh refuses the open as "administratively prohibited" with no text of its own; the reason
        // goes ahead of it as a message that clients show or log.
        std::string reason = fmt::format("orxd: session limit reached: {} sessions are already open on this "
                                         "connection; close one before opening another",
                                         kSessionLimit);
        ssh_send_debug(ssh_, reason.c_str(), 1);
        log::info(log::kMain, "User {} from {}: session refused, {} sessions already open",
                  escape_controls(connection_.account), connection_.peer, kSessionLimit);
        return nullptr;
    }
    ChannelPtr handle(ssh_channel_new(ssh_));
    if (!handle) return nullptr;
    Channel& channel = channels_.emplace_back();
    channel.owner = this;
    channel.handle = std::move(handle);
    channel.callbacks.userdata = &channel;
    channel.callbacks.channel_data_function = on_data_cb;
    channel.callbacks.channel_close_function = on_close_cb;
    channel.callbacks.channel_pty_request_function = on_pty_request_cb;
    channel.callbacks.channel_shell_request_function = on_shell_request_cb;
    channel.callbacks.channel_pty_window_change_function = on_window_change_cb;
    ssh_callbacks_init(&channel.callbacks);
    ssh_set_channel_callbacks(channel.handle.get(), &channel.callbacks);
    return channel.handle.get();
}

int Sessions::on_message(ssh_message message)
{
    if (ssh_message_type(message) == SSH_REQUEST_CHANNEL) {
        int request = ssh_message_subtype(message);
        if (request == SSH_CHANNEL_REQUEST_EXEC || request == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
            if (Channel* channel = find(ssh_message_channel_request_channel(message))) {
                refuse_request(*channel, message);
                return 0;
            }
        }
    }
    return 1;  // libssh's default answer
}

// A command or a subsystem starts nothing. A client that asked for a reply learns of the refusal from it
// and may still ask for a shell; one that did not (Dropbear's client) would otherwise wait for output that
// never comes, so it is told in words and its session ends, as a failed command's would.
void Sessions::refuse_request(Channel& channel, ssh_message message)
{
    // libssh does not say whether the request wants a reply, but its failure reply is a packet sent only
    // when it does. (During a key re-exchange the reply waits in libssh's queue and is not counted; such a
    // client then also gets the ending below, a refusal all the same.)
    const auto sent_before = counters_.out_packets;
    ssh_message_reply_default(message);
    const bool replied = counters_.out_packets != sent_before;
    channel.asked = true;
    const char* what = ssh_message_subtype(message) == SSH_CHANNEL_REQUEST_EXEC ? "command" : "subsystem";
    log::info(log::kMain, "User {} from {}: {} refused", escape_controls(connection_.account), connection_.peer, what);
    if (replied || channel.stage != Channel::Stage::waiting) return;
    channel.input->close_receiver();
    channel.outbox = std::string(kInteractiveOnly);
    channel.outbox_to_stderr = true;
    channel.exit_status = ExitStatus{.code = 1};
    channel.stage = Channel::Stage::ending;
}

int Sessions::on_pty_request(Channel& channel, const char* term, int columns, int rows, int x_pixels, int y_pixels)
{
    // Once the program runs (a client that asked late), the request only resizes its terminal.
    if (channel.stage == Channel::Stage::waiting) channel.terminal_type = term != nullptr ? term : "";
    resize(channel, columns, rows, x_pixels, y_pixels);
    return 0;
}

int Sessions::on_shell_request(Channel& channel)
{
    if (channel.stage != Channel::Stage::waiting || channel.remote_closed) return 1;  // one program per session
    channel.asked = true;
    start(channel);
    return 0;
}

int Sessions::on_window_change(Channel& channel, int columns, int rows, int x_pixels, int y_pixels)
{
    log::debug(log::kMain, "window change: col = {}. row = {}", columns, rows);
    resize(channel, columns, rows, x_pixels, y_pixels);
    return 0;  // libssh sends no reply to a window change
}

// The size the terminal will be made with, or the running terminal's new size.
void Sessions::resize(Channel& channel, int columns, int rows, int x_pixels, int y_pixels)
{
    auto to_wire = [](int value) { return static_cast<std::uint32_t>(value); };  // libssh read them as uint32
    if (channel.stage == Channel::Stage::waiting) {
        channel.terminal_size =
            client_size(channel.terminal_size, to_wire(columns), to_wire(rows), to_wire(x_pixels), to_wire(y_pixels));
        return;
    }
    if (!channel.bridge) return;  // the program has ended, or never started
    TerminalSize size =
        client_size(channel.bridge->window(), to_wire(columns), to_wire(rows), to_wire(x_pixels), to_wire(y_pixels));
    if (auto set = channel.bridge->resize(size); !set) log::warn(log::kPty, "{}", set.error().describe());
}

int Sessions::on_data(Channel& channel, const void* data, uint32_t length, int is_stderr)
{
    if (is_stderr != 0) return static_cast<int>(length);
    std::string_view bytes(static_cast<const char*>(data), length);
    return static_cast<int>(queue_input(channel, bytes, false));
}

void Sessions::on_close(Channel& channel)
{
    if (!channel.close_sent()) ssh_channel_close(channel.handle.get());
    channel.remote_closed = true;
}

// Client data, from the data callback or pulled from libssh, goes to the channel's program unchanged;
// what comes before the program has started waits for it. Takes what the queue has room for, or all of
// `bytes` when `all` (they have been read from libssh already); returns the count taken. Data for a
// program that has ended, or that will never start, is dropped: its channel closes by itself once the
// program's last output and exit status have gone out.
std::size_t Sessions::queue_input(Channel& channel, std::string_view bytes, bool all)
{
    InputQueue& queue = *channel.input;
    if (queue.receiver_closed()) return bytes.size();
    std::size_t taken = all ? bytes.size() : std::min(bytes.size(), queue.room());
    // Leave the rest with libssh; it is pulled as soon as the program has taken most of its input.
    if (taken < bytes.size()) channel.deferred_input = true;
    if (taken == 0) return 0;
    if (log::enabled(log::Level::trace, log::kMain)) {
        log::write(log::Level::trace, log::kMain, "FROM SSH: " + orxd::quoted(lossy_utf8(bytes.substr(0, taken))));
    }
    queue.push(bytes.substr(0, taken));
    return taken;
}

// libssh hands back what the data callback left only when the next data message arrives, which a client
// with a used-up window never sends; and reading it in small pieces re-opens the window each time, so
// libssh's buffer would grow without bound. So everything it holds is taken at once, and only once the
// program has taken most of what was queued before.
void Sessions::pull_deferred_input(Channel& channel)
{
    const InputQueue& queue = *channel.input;
    if (!queue.receiver_closed() && !queue.nearly_empty()) return;
    channel.deferred_input = false;
    int available = ssh_channel_poll(channel.handle.get(), 0);
    if (available <= 0) return;
    std::string bytes(static_cast<std::size_t>(available), '\0');
    int n = ssh_channel_read_nonblocking(channel.handle.get(), bytes.data(), static_cast<std::uint32_t>(available), 0);
    if (n > 0) queue_input(channel, std::string_view(bytes).substr(0, static_cast<std::size_t>(n)), true);
}

void Sessions::start(Channel& channel)
{
    if (!connection_.console_port.empty()) {
        start_console(channel);
    } else {
        start_shell(channel);
    }
}

void Sessions::start_console(Channel& channel)
{
    const ConnectionState& h = connection_;
    const Result<AsyncPort> port = load_port_config(h.config_path, port_key(h.console_port));
    // A group lookup may wait on a directory service: only for a port whose groups decide. One that fails
    // lets nobody in through a group.
    GroupLookup groups;
    if (port && access_needs_groups(*port, h.account)) {
        groups = groups_among(h.account, *port->groups);
        if (!groups) {
            log::warn(log::kMain, "User {}. Group lookup failed: {}; not let in through a group",
                      escape_controls(h.account), escape_controls(groups.error().describe()));
        }
    }
    const std::string ssh_connection = ssh_connection_of(ssh_get_fd(ssh_)).value_or("");
    const ConsoleLogin login{.account = h.account,
                             .console_port = h.console_port,
                             .peer = h.peer,
                             .ssh_connection = ssh_connection,
                             .config_path = h.config_path,
                             .device_mode = h.device_mode,
                             .colour = banner_colour()};
    ConsoleDecision decision = decide_console_login(login, port, groups ? *groups : std::vector<std::string>{});
    if (auto* refusal = std::get_if<ConsoleRefusal>(&decision)) {
        return send_and_close(channel, std::move(refusal->message));
    }
    ConsoleProgram& program = std::get<ConsoleProgram>(decision);
    channel.outbox = std::move(program.banner);
    log::info(log::kMain, "{}", program.log_line);
    log::debug(log::kMain, "{}", program.command);
    // The console client's terminal passes input through untouched from the start: what the client typed
    // ahead reaches the device as it was typed, not as the line discipline would have cooked it before the
    // console client set its own mode.
    Environment environment = program_environment(daemon_environment(), channel.terminal_type, program.environment);
    start_program(channel, {std::move(program.path), std::move(program.args), std::move(environment)},
                  {channel.terminal_size, true});
}

void Sessions::start_shell(Channel& channel)
{
    bool tacacs = tacacs_login(connection_.device_mode, connection_.pam_env ? &*connection_.pam_env : nullptr);
    Command command = shell_command(connection_.device_mode, tacacs, connection_.account);
    Environment environment = program_environment(daemon_environment(), channel.terminal_type);
    start_program(channel, {std::move(command.program), std::move(command.args), std::move(environment)},
                  {channel.terminal_size, false});
}

void Sessions::start_program(Channel& channel, ProgramCommand command, TerminalSetup terminal)
{
    channel.stage = Channel::Stage::running;
    auto bridge = PtyBridge::start(command, terminal, event_, channel.input);
    if (!bridge) {
        log::info(log::kPty, "{}", describe_spawn_error(bridge.error()));
        channel.input->close_receiver();
        channel.stage = Channel::Stage::ending;
        return;
    }
    channel.bridge = std::move(*bridge);
    if (connection_.login_records != nullptr) {
        channel.login_record.emplace(*connection_.login_records, connection_.account, channel.bridge->terminal_path(),
                                     connection_.remote_host, channel.bridge->program_pid());
    }
}

void Sessions::send_and_close(Channel& channel, std::string message)
{
    log::warn(log::kMain, "User {}. {}", escape_controls(connection_.account), message);
    channel.input->close_receiver();
    channel.outbox = std::move(message);
    channel.stage = Channel::Stage::ending;
}

// The bridge is done with, or the connection is ending: the program's input closes, a child the bridge
// has not reaped goes to the reaper, and closing the master hangs up a program that is still running.
void Sessions::release_bridge(Channel& channel)
{
    channel.input->close_receiver();
    channel.exit_status = channel.bridge->exit_status();
    reaper_.adopt(std::move(channel.bridge->release_child().pidfd));
    channel.bridge.reset();
    channel.login_record.reset();
}

void Sessions::flush_outbox(Channel& channel)
{
    if (channel.outbox.empty() || channel.close_sent()) return;
    ssh_channel handle = channel.handle.get();
    std::uint32_t room = std::min<std::size_t>(ssh_channel_window_size(handle), channel.outbox.size());
    int written = room == 0                  ? 0
                  : channel.outbox_to_stderr ? ssh_channel_write_stderr(handle, channel.outbox.data(), room)
                                             : ssh_channel_write(handle, channel.outbox.data(), room);
    if (written < 0) {
        channel.outbox.clear();
    } else {
        channel.outbox.erase(0, static_cast<std::size_t>(written));
    }
}

// After the last output: the program's exit status, then our close (libssh sends the end of file with it).
void Sessions::end_channel(Channel& channel)
{
    if (!channel.close_sent()) {
        if (channel.exit_status) send_exit_status(channel.handle.get(), *channel.exit_status);
        ssh_channel_close(channel.handle.get());
    }
    channel.stage = Channel::Stage::closed;
}

void Sessions::service()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = channels_.begin(); it != channels_.end();) {
        Channel& channel = *it;
        if (channel.stage == Channel::Stage::waiting && channel.remote_closed) {
            // Gone before it asked for anything: nothing was started, nothing is owed.
            channel.input->close_receiver();
            channel.stage = Channel::Stage::closed;
        }
        if (channel.stage == Channel::Stage::running && channel.remote_closed) {
            // Nobody can read the program's output any more: closing its terminal hangs it up, and the
            // reaper collects it.
            release_bridge(channel);
            channel.stage = Channel::Stage::closed;
        }
        if (channel.start_due(now)) start(channel);
        flush_outbox(channel);
        if (channel.stage == Channel::Stage::running) {
            channel.bridge->service(channel.handle.get(), channel.outbox.empty(), channel.close_sent());
            if (channel.bridge->stage() == PtyBridge::Stage::ended) {
                release_bridge(channel);
                channel.stage = Channel::Stage::ending;
            }
        }
        if (channel.ready_to_end()) end_channel(channel);
        if (channel.deferred_input) pull_deferred_input(channel);
        if (channel.stage == Channel::Stage::closed && channel.remote_closed) {
            it = channels_.erase(it);
            continue;
        }
        ++it;
    }
}

bool Sessions::busy() const
{
    for (const auto& channel : channels_) {
        if (channel.bridge && channel.bridge->busy()) return true;
        if (!channel.close_sent() && !channel.outbox.empty() && ssh_channel_window_size(channel.handle.get()) > 0) {
            return true;
        }
    }
    return false;
}

std::optional<std::chrono::steady_clock::time_point> Sessions::next_deadline() const
{
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& channel : channels_) {
        if (channel.stage != Channel::Stage::waiting || channel.asked || channel.remote_closed) continue;
        if (!next || channel.start_at < *next) next = channel.start_at;
    }
    return next;
}

void Sessions::release_idle_memory() noexcept
{
    for (Channel& channel : channels_) {
        if (channel.bridge) channel.bridge->release_idle_memory();
    }
}

bool Sessions::ready() const
{
    for (const auto& channel : channels_) {
        const InputQueue& queue = *channel.input;
        if (channel.deferred_input && (queue.receiver_closed() || queue.nearly_empty())) return true;
        if (channel.ready_to_end()) return true;
        if (channel.stage == Channel::Stage::waiting && channel.remote_closed) return true;
        if (channel.bridge &&
            channel.bridge->needs_service(channel.handle.get(), channel.outbox.empty(), channel.close_sent())) {
            return true;
        }
    }
    return false;
}

}  // namespace orxd
