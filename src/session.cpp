#include "session.hpp"

#include <libssh/server.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <optional>
#include <vector>

#include "accounts.hpp"
#include "connection.hpp"
#include "console.hpp"
#include "log.hpp"
#include "login_record.hpp"
#include "port_config.hpp"
#include "shell.hpp"
#include "text.hpp"

namespace orxd {

namespace {

// The names RFC 4254 gives signals in "exit-signal"; any other signal goes by its own name with a
// suffix of ours, as the RFC allows.
std::string exit_signal_name(int signal)
{
    static constexpr std::pair<int, const char*> kNames[] = {
        {SIGABRT, "ABRT"}, {SIGALRM, "ALRM"}, {SIGFPE, "FPE"},   {SIGHUP, "HUP"},   {SIGILL, "ILL"},
        {SIGINT, "INT"},   {SIGKILL, "KILL"}, {SIGPIPE, "PIPE"}, {SIGQUIT, "QUIT"}, {SIGSEGV, "SEGV"},
        {SIGTERM, "TERM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
    };
    for (const auto& [number, name] : kNames) {
        if (number == signal) return name;
    }
    const char* abbreviation = ::sigabbrev_np(signal);
    return std::string(abbreviation != nullptr ? abbreviation : std::to_string(signal)) + "@orxd";
}

void send_exit_status(ssh_channel channel, const ExitStatus& status)
{
    if (status.signal == 0) {
        ssh_channel_request_send_exit_status(channel, status.code);
    } else {
        ssh_channel_request_send_exit_signal(channel, exit_signal_name(status.signal).c_str(), status.core_dumped ? 1 : 0,
                                             "", "");
    }
}

// A channel whose program ended (or never started) at once keeps its close until the client has asked
// for its shell or command: clients forget a channel that closes while they are still opening it
// (paramiko: "Unable to open channel") or fail the request still waiting for its answer (asyncssh).
// A client that never asks is not waited for beyond this.
constexpr auto kCloseHold = std::chrono::seconds(1);

}  // namespace

struct Sessions::Channel {
    // Where the channel is in its life. The client's close can come at any stage; ours goes back at once,
    // and a running program then carries on, its output dropped, until it ends.
    enum class Stage {
        running,  // the program runs; the outbox (a banner) goes out ahead of its output
        ending,   // no program (it has ended, or never started): the outbox, its exit status, then our close
        closed,   // our close has been sent; the channel is freed once the client's has come
    };

    Sessions* owner = nullptr;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::shared_ptr<InputQueue> input;
    std::unique_ptr<PtyBridge> bridge;
    std::optional<LoginRecord> login_record;  // while the program runs: who, w and last show the session
    std::optional<ExitStatus> exit_status;
    std::string outbox;  // banner or refusal, sent once the channel is confirmed
    Stage stage = Stage::running;
    bool remote_closed = false;
    bool deferred_input = false;  // libssh holds client data that the queue had no room for
    bool start_requested = false;  // "shell", "exec" or "subsystem" has come (and been answered)
    std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();

    bool close_sent() const { return stage == Stage::closed || remote_closed; }
    bool close_held() const
    {
        return !start_requested && std::chrono::steady_clock::now() - opened_at < kCloseHold;
    }
    bool ready_to_end() const
    {
        return stage == Stage::ending && (close_sent() || (outbox.empty() && !close_held()));
    }
    int on_data(const void* data, uint32_t length, int is_stderr) { return owner->on_data(*this, data, length, is_stderr); }
    void on_close() { owner->on_close(*this); }
};

Sessions::Sessions(ConnectionHandler& handler, ssh_session ssh, ssh_event event, Reaper& reaper)
    : handler_(handler), ssh_(ssh), event_(event), reaper_(reaper)
{
}

Sessions::~Sessions()
{
    for (auto& session : channels_) {
        if (session.bridge) release_bridge(session);
        ssh_remove_channel_callbacks(session.channel, &session.callbacks);
        ssh_channel_free(session.channel);
    }
    ssh_set_server_callbacks(ssh_, nullptr);
}

void Sessions::enable()
{
    server_callbacks_.userdata = this;
    server_callbacks_.channel_open_request_session_function = on_session_open_cb;
    ssh_callbacks_init(&server_callbacks_);
    // No message callback: whatever these callbacks do not serve ("exec", "subsystem", "env", "x11-req",
    // agent forwarding, other channel types, global requests) gets libssh's default answer, a failure
    // wherever the client asked for a reply. The program started at channel open runs on untouched.
    ssh_set_server_callbacks(ssh_, &server_callbacks_);
}

Sessions::Channel* Sessions::find(ssh_channel channel)
{
    for (auto& session : channels_) {
        if (session.channel == channel) return &session;
    }
    return nullptr;
}

ssh_channel Sessions::on_session_open_cb(ssh_session, void* userdata) noexcept
{
    return static_cast<Sessions*>(userdata)->on_session_open();
}

int Sessions::on_pty_request_cb(ssh_session, ssh_channel, const char*, int width, int height, int x_pixels,
                                 int y_pixels, void* userdata) noexcept
{
    auto& session = *static_cast<Channel*>(userdata);
    return session.owner->resize(session, SizeSource::pty_request, width, height, x_pixels, y_pixels);
}

int Sessions::on_shell_request_cb(ssh_session, ssh_channel, void* userdata) noexcept
{
    static_cast<Channel*>(userdata)->start_requested = true;
    return 0;  // the program behind the session started with the channel
}

// Commands and subsystems are not served: the request is refused, and the program runs on untouched.
int Sessions::on_exec_request_cb(ssh_session, ssh_channel, const char*, void* userdata) noexcept
{
    static_cast<Channel*>(userdata)->start_requested = true;
    return 1;
}

int Sessions::on_subsystem_request_cb(ssh_session, ssh_channel, const char*, void* userdata) noexcept
{
    static_cast<Channel*>(userdata)->start_requested = true;
    return 1;
}

int Sessions::on_window_change_cb(ssh_session, ssh_channel, int width, int height, int x_pixels, int y_pixels,
                                  void* userdata) noexcept
{
    auto& session = *static_cast<Channel*>(userdata);
    return session.owner->resize(session, SizeSource::window_change, width, height, x_pixels, y_pixels);
}

int Sessions::on_data_cb(ssh_session, ssh_channel, void* data, uint32_t length, int is_stderr, void* userdata) noexcept
{
    return static_cast<Channel*>(userdata)->on_data(data, length, is_stderr);
}

void Sessions::on_close_cb(ssh_session, ssh_channel, void* userdata) noexcept
{
    static_cast<Channel*>(userdata)->on_close();
}

int Sessions::on_data(Channel& session, const void* data, uint32_t length, int is_stderr)
{
    if (is_stderr != 0) return static_cast<int>(length);
    std::string_view bytes(static_cast<const char*>(data), length);
    return static_cast<int>(queue_input(session, bytes, false));
}

void Sessions::on_close(Channel& session)
{
    // The program keeps running; its output is read and dropped until it ends.
    if (!session.close_sent()) ssh_channel_close(session.channel);
    session.remote_closed = true;
}

// Client data, from the data callback or pulled from libssh, goes to the newest session's program
// unchanged. Takes what the queue has room for, or all of `bytes` when `all` (they have been read from
// libssh already); returns the count taken. Data for a program that has ended is dropped: its channel
// closes by itself once the program's last output and exit status have gone out.
std::size_t Sessions::queue_input(Channel& session, std::string_view bytes, bool all)
{
    const auto& queue = handler_.session_input;
    if (!queue || queue->receiver_closed()) return bytes.size();
    std::size_t taken = all ? bytes.size() : std::min(bytes.size(), queue->room());
    // Leave the rest with libssh; it is pulled as soon as the program has taken most of its input.
    if (taken < bytes.size()) session.deferred_input = true;
    if (taken == 0) return 0;
    if (log::enabled(log::Level::trace, log::kMain)) {
        log::write(log::Level::trace, log::kMain, "FROM SSH: " + quoted(lossy_utf8(bytes.substr(0, taken))));
    }
    queue->push(bytes.substr(0, taken));
    return taken;
}

// libssh hands back what the data callback left only when the next data message arrives, which a client
// with a used-up window never sends; and reading it in small pieces re-opens the window each time, so
// libssh's buffer would grow without bound. So everything it holds is taken at once, and only once the
// program has taken most of what was queued before.
void Sessions::pull_deferred_input(Channel& session)
{
    const auto& queue = handler_.session_input;
    if (queue && !queue->receiver_closed() && !queue->nearly_empty()) return;
    session.deferred_input = false;
    int available = ssh_channel_poll(session.channel, 0);
    if (available <= 0) return;
    std::string bytes(static_cast<std::size_t>(available), '\0');
    int n = ssh_channel_read_nonblocking(session.channel, bytes.data(), static_cast<std::uint32_t>(available), 0);
    if (n > 0) queue_input(session, std::string_view(bytes).substr(0, static_cast<std::size_t>(n)), true);
}

ssh_channel Sessions::on_session_open()
{
    ssh_channel channel = ssh_channel_new(ssh_);
    if (channel == nullptr) return nullptr;
    Channel& session = channels_.emplace_back();
    session.owner = this;
    session.channel = channel;
    session.callbacks.userdata = &session;
    session.callbacks.channel_data_function = on_data_cb;
    session.callbacks.channel_close_function = on_close_cb;
    session.callbacks.channel_pty_request_function = on_pty_request_cb;
    session.callbacks.channel_shell_request_function = on_shell_request_cb;
    session.callbacks.channel_exec_request_function = on_exec_request_cb;
    session.callbacks.channel_subsystem_request_function = on_subsystem_request_cb;
    session.callbacks.channel_pty_window_change_function = on_window_change_cb;
    ssh_callbacks_init(&session.callbacks);
    ssh_set_channel_callbacks(channel, &session.callbacks);

    // A new session replaces the previous one: its program sees its input end and its channel closes.
    if (handler_.session_input) handler_.session_input->close_sender();
    session.input = std::make_shared<InputQueue>();
    handler_.session_input = session.input;

    if (!handler_.console_port.empty()) {
        start_console(session);
    } else {
        start_shell(session);
    }
    return channel;
}

void Sessions::start_console(Channel& session)
{
    const ConnectionHandler& h = handler_;
    std::string key = port_key(h.console_port);
    auto port = load_port_config(h.config_path, key);
    if (!port) return send_and_close(session, config_error_message(key, h.config_path, port.error().describe()));
    // Before the port's other checks: an account the port is not open to learns nothing of its state.
    const std::vector<std::string> groups = port->groups ? group_names_of(h.account) : std::vector<std::string>{};
    if (!port_open_to(*port, h.account, groups)) return send_and_close(session, access_message(key, h.account));
    if (auto refusal = console_refusal(*port, key, h.device_mode)) return send_and_close(session, std::move(*refusal));

    session.outbox = console_banner(h.account, h.console_port, h.peer, banner_colour());
    // The log line shows the account as every record does, escaped; the client gets it as it chose it.
    log::info(log::kMain, "{}",
              strip_terminal_sequences(console_banner(escape_controls(h.account), h.console_port, h.peer, false)));
    std::string command = console_command(*port, key);
    log::debug(log::kMain, "{}", command);
    // The shell gives way to the console client, so that the session reports the client's own exit,
    // a signal included, and not the shell's rendering of it as a number.
    start_program(session, {"/bin/sh", {"-c", "exec " + command}});
}

void Sessions::start_shell(Channel& session)
{
    bool tacacs = tacacs_login(handler_.device_mode, handler_.pam_env ? &*handler_.pam_env : nullptr);
    Command command = shell_command(handler_.device_mode, tacacs, handler_.account);
    start_program(session, {std::move(command.program), std::move(command.args)});
}

void Sessions::start_program(Channel& session, ProgramCommand command)
{
    auto bridge = PtyBridge::start(command, event_, session.input);
    if (!bridge) {
        log::info(log::kPty, "{}", describe_spawn_error(bridge.error()));
        session.input->close_receiver();
        session.stage = Channel::Stage::ending;
        return;
    }
    session.bridge = std::move(*bridge);
    session.login_record.emplace(*handler_.login_records, handler_.account, session.bridge->terminal_path(),
                                 handler_.remote_host, session.bridge->program_pid());
}

void Sessions::send_and_close(Channel& session, std::string message)
{
    log::warn(log::kMain, "User {}. {}", escape_controls(handler_.account), message);
    session.input->close_receiver();
    session.outbox = std::move(message);
    session.stage = Channel::Stage::ending;
}

// The bridge is done with, or the connection is ending: the program's input closes, a child the bridge
// has not reaped goes to the reaper, and closing the master hangs up a program that is still running.
void Sessions::release_bridge(Channel& session)
{
    session.input->close_receiver();
    session.exit_status = session.bridge->exit_status();
    reaper_.adopt(std::move(session.bridge->release_child().pidfd));
    session.bridge.reset();
    session.login_record.reset();
}

void Sessions::flush_outbox(Channel& session)
{
    if (session.outbox.empty() || session.close_sent()) return;
    std::uint32_t room = std::min<std::size_t>(ssh_channel_window_size(session.channel), session.outbox.size());
    int written = room == 0 ? 0 : ssh_channel_write(session.channel, session.outbox.data(), room);
    if (written < 0) {
        session.outbox.clear();
    } else {
        session.outbox.erase(0, static_cast<std::size_t>(written));
    }
}

// After the last output: the program's exit status, then our close (libssh sends the end of file with it).
void Sessions::end_channel(Channel& session)
{
    if (!session.close_sent()) {
        if (session.exit_status) send_exit_status(session.channel, *session.exit_status);
        ssh_channel_close(session.channel);
    }
    session.stage = Channel::Stage::closed;
}

// The program started when the channel opened, before any "pty-req", so that request resizes the
// running terminal just as a "window-change" does. Either is answered with success (libssh sends no
// reply to a window change): the terminal exists, whatever size it could be given.
int Sessions::resize(Channel& session, SizeSource source, int columns, int rows, int x_pixels, int y_pixels)
{
    if (source == SizeSource::window_change) log::debug(log::kMain, "window change: col = {}. row = {}", columns, rows);
    if (!session.bridge) return 0;  // the program has ended, or never started
    auto to_wire = [](int value) { return static_cast<std::uint32_t>(value); };  // libssh read them as uint32
    TerminalSize size = client_size(session.bridge->window(), to_wire(columns), to_wire(rows), to_wire(x_pixels),
                                    to_wire(y_pixels));
    if (auto set = session.bridge->resize(size); !set) log::warn(log::kPty, "{}", set.error().describe());
    return 0;
}

void Sessions::service()
{
    for (auto it = channels_.begin(); it != channels_.end();) {
        Channel& session = *it;
        flush_outbox(session);
        if (session.stage == Channel::Stage::running) {
            session.bridge->service(session.channel, session.outbox.empty(), session.close_sent());
            if (session.bridge->stage() == PtyBridge::Stage::ended) {
                release_bridge(session);
                session.stage = Channel::Stage::ending;
            }
        }
        if (session.ready_to_end()) end_channel(session);
        if (session.deferred_input) pull_deferred_input(session);
        if (session.stage == Channel::Stage::closed && session.remote_closed) {
            ssh_remove_channel_callbacks(session.channel, &session.callbacks);
            ssh_channel_free(session.channel);
            it = channels_.erase(it);
            continue;
        }
        ++it;
    }
}

bool Sessions::busy() const
{
    for (const auto& session : channels_) {
        if (session.bridge && session.bridge->busy()) return true;
        if (!session.close_sent() && !session.outbox.empty() && ssh_channel_window_size(session.channel) > 0) return true;
        if (session.stage == Channel::Stage::ending && !session.close_sent() && session.close_held()) return true;
    }
    return false;
}

void Sessions::release_idle_memory() noexcept
{
    for (Channel& session : channels_) {
        if (session.bridge) session.bridge->release_idle_memory();
    }
}

bool Sessions::ready() const
{
    const auto& queue = handler_.session_input;
    for (const auto& session : channels_) {
        if (session.deferred_input && (!queue || queue->receiver_closed() || queue->nearly_empty())) return true;
        if (session.ready_to_end()) return true;
        if (session.bridge &&
            session.bridge->needs_service(session.channel, session.outbox.empty(), session.close_sent())) {
            return true;
        }
    }
    return false;
}

}  // namespace orxd
