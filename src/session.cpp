#include "session.hpp"

#include <libssh/server.h>

#include <vector>

#include "connection.hpp"
#include "console.hpp"
#include "log.hpp"
#include "port_config.hpp"
#include "shell.hpp"
#include "text.hpp"

namespace orxd {

namespace {
constexpr const char* kReverseSshEncapsulation = "tamber-like-reverse-ssh";
}

struct Sessions::Channel {
    Sessions* owner = nullptr;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::shared_ptr<InputQueue> input;
    std::unique_ptr<PtyBridge> bridge;
    std::string outbox;               // banner or refusal, sent once the channel is confirmed
    bool close_after_outbox = false;  // a refused session, or a program that could not start
    bool closed = false;              // our close has been sent (or the client's answered)
    bool remote_closed = false;
    bool deferred_input = false;      // libssh holds client data that the full queue could not take
    bool finished = false;            // the bridge has ended, or never started
};

Sessions::Sessions(ConnectionHandler& handler, ssh_session ssh, ssh_event event, Reaper& reaper)
    : handler_(handler), ssh_(ssh), event_(event), reaper_(reaper)
{
}

Sessions::~Sessions()
{
    for (auto& session : channels_) {
        if (session.bridge && !session.finished) finish(session);
        ssh_remove_channel_callbacks(session.channel, &session.callbacks);
        ssh_channel_free(session.channel);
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
    ssh_set_message_callback(ssh_, on_message_cb, this);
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

// Requests without a handler of ours reach this point. These five are deliberately ignored without
// a reply: the session's program was fixed when the channel opened, and its environment is the daemon's.
int Sessions::on_message_cb(ssh_session, ssh_message message, void*) noexcept
{
    if (ssh_message_type(message) == SSH_REQUEST_CHANNEL) {
        switch (ssh_message_subtype(message)) {
        case SSH_CHANNEL_REQUEST_EXEC:
        case SSH_CHANNEL_REQUEST_ENV:
        case SSH_CHANNEL_REQUEST_SUBSYSTEM:
        case SSH_CHANNEL_REQUEST_X11:
            return 0;
        default:
            break;
        }
    }
    return 1;  // the engine's default answer: a failure where a reply is wanted
}

int Sessions::on_pty_request_cb(ssh_session, ssh_channel, const char*, int, int, int, int, void*) noexcept
{
    return 0;  // acknowledged; the terminal stays 80 by 24 whatever the client asked for
}

int Sessions::on_shell_request_cb(ssh_session, ssh_channel, void*) noexcept { return 0; }

int Sessions::on_window_change_cb(ssh_session, ssh_channel, int width, int height, int, int, void*) noexcept
{
    log::debug(log::kMain, "window change: col = {}. row = {}", width, height);
    return 0;
}

int Sessions::on_data_cb(ssh_session, ssh_channel, void* data, uint32_t length, int is_stderr, void* userdata) noexcept
{
    auto& session = *static_cast<Channel*>(userdata);
    if (is_stderr != 0) return static_cast<int>(length);
    const auto& queue = session.owner->handler_.session_input;
    if (!queue || queue->receiver_closed()) {
        // The program behind the newest session has ended: this channel is closed (once) and the data dropped.
        session.owner->close_channel(session);
        return static_cast<int>(length);
    }
    if (queue->full()) {
        // Leave the bytes with libssh; they are pulled as soon as the program has taken some input.
        session.deferred_input = true;
        return 0;
    }
    std::string text = lossy_utf8(std::string_view(static_cast<const char*>(data), length));
    if (log::enabled(log::Level::trace, log::kMain)) log::write(log::Level::trace, log::kMain, "FROM SSH: " + quoted(text));
    queue->push(std::move(text));
    return static_cast<int>(length);
}

void Sessions::on_close_cb(ssh_session, ssh_channel, void* userdata) noexcept
{
    auto& session = *static_cast<Channel*>(userdata);
    session.remote_closed = true;
    // The program keeps running; its output is read and dropped until it ends.
    session.owner->close_channel(session);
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
    if (h.device_mode && port->encapsulation != kReverseSshEncapsulation) {
        return send_and_close(session, encapsulation_message(key));
    }
    if (port->adm_state == AdmState::down) return send_and_close(session, adm_down_message(key));

    session.outbox = console_banner(h.account, h.console_port, h.peer, banner_colour());
    // The log line shows the account as every record does, escaped; the client gets it as it chose it.
    log::info(log::kMain, "{}",
              strip_terminal_sequences(console_banner(escape_controls(h.account), h.console_port, h.peer, false)));
    std::string command = console_command(*port, key);
    log::debug(log::kMain, "{}", command);
    start_program(session, {"/bin/sh", {"-c", std::move(command)}});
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
        session.finished = true;
        session.close_after_outbox = true;
        return;
    }
    session.bridge = std::move(*bridge);
}

void Sessions::send_and_close(Channel& session, std::string message)
{
    log::warn(log::kMain, "User {}. {}", escape_controls(handler_.account), message);
    session.input->close_receiver();
    session.outbox = std::move(message);
    session.close_after_outbox = true;
    session.finished = true;
}

void Sessions::close_channel(Channel& session)
{
    if (session.closed) return;
    session.closed = true;
    ssh_channel_close(session.channel);
}

void Sessions::finish(Channel& session)
{
    session.finished = true;
    session.input->close_receiver();
    reaper_.adopt(std::move(session.bridge->release_child().pidfd));
    close_channel(session);
    session.bridge.reset();  // closing the master hangs up a program that is still running
}

void Sessions::pull_deferred_input(Channel& session)
{
    const auto& queue = handler_.session_input;
    if (!queue || queue->full()) return;
    session.deferred_input = false;
    int available = ssh_channel_poll(session.channel, 0);
    if (available <= 0) return;
    std::string bytes(static_cast<std::size_t>(available), '\0');
    int n = ssh_channel_read_nonblocking(session.channel, bytes.data(), static_cast<std::uint32_t>(available), 0);
    if (n <= 0) return;
    bytes.resize(static_cast<std::size_t>(n));
    if (queue->receiver_closed()) {
        close_channel(session);
        return;
    }
    std::string text = lossy_utf8(bytes);
    if (log::enabled(log::Level::trace, log::kMain)) log::write(log::Level::trace, log::kMain, "FROM SSH: " + quoted(text));
    queue->push(std::move(text));
}

void Sessions::service()
{
    for (auto it = channels_.begin(); it != channels_.end();) {
        Channel& session = *it;
        if (!session.outbox.empty() && !session.closed) {
            std::uint32_t room = std::min<std::size_t>(ssh_channel_window_size(session.channel), session.outbox.size());
            int written = room == 0 ? 0 : ssh_channel_write(session.channel, session.outbox.data(), room);
            if (written < 0) {
                session.outbox.clear();
            } else {
                session.outbox.erase(0, static_cast<std::size_t>(written));
            }
        }
        if (session.outbox.empty() && session.close_after_outbox) close_channel(session);
        if (session.bridge && !session.finished &&
            session.bridge->service(session.channel, session.outbox.empty(), session.closed)) {
            finish(session);
        }
        if (session.deferred_input) pull_deferred_input(session);
        if (session.finished && session.closed && session.remote_closed) {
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
        if (session.bridge && session.bridge->has_pending_output()) return true;
        if (!session.closed && !session.outbox.empty() && ssh_channel_window_size(session.channel) > 0) return true;
    }
    return false;
}

bool Sessions::ready() const
{
    for (const auto& session : channels_) {
        if (session.deferred_input && handler_.session_input && !handler_.session_input->full()) return true;
        if (!session.closed && session.close_after_outbox && session.outbox.empty()) return true;
        if (session.bridge && !session.finished &&
            session.bridge->needs_service(session.channel, session.outbox.empty(), session.closed)) {
            return true;
        }
    }
    return false;
}

}  // namespace orxd
