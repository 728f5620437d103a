#pragma once
// Session channels of a logged-in connection, up to ten at once, each with its own program, input and exit
// status. "pty-req" records the terminal's size and type; "shell" starts the program behind the session
// (the console client or the login shell), or a client that asks for nothing gets it after a short wait;
// "exec" and "subsystem" are refused and start nothing; window changes resize the terminal. The client's
// data on a channel goes to that channel's program, byte for byte. A session ends with the program's last
// output, then its exit status, then the close.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pty_bridge.hpp"
#include "reaper.hpp"

namespace orxd {

struct ConnectionHandler;

class Sessions {
public:
    // `counters`: the raw packet counters that the connection set on `ssh`.
    Sessions(ConnectionHandler& handler, ssh_session ssh, ssh_event event, Reaper& reaper,
             const ssh_counter_struct& counters);
    ~Sessions();
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    // Installs the session callbacks; called once the user has logged in.
    void enable();
    // Moves data and finishes ended sessions; called after every wait of the connection's loop.
    void service();
    // Some session has work that no descriptor will announce (output the channel refused during a re-key,
    // a banner waiting for the window).
    bool busy() const;
    // Some session has work to do right now, left by callbacks that libssh ran inside its nested polls.
    bool ready() const;
    // When service() must next run although nothing arrives: a session whose client has not asked for
    // anything yet gets its program then.
    std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
    // The connection is idle: the sessions give back memory they can fault in again when needed.
    void release_idle_memory() noexcept;

private:
    struct Channel;

    ssh_channel on_session_open();
    std::size_t open_sessions() const;
    int on_message(ssh_message message);
    int on_pty_request(Channel& session, const char* term, int columns, int rows, int x_pixels, int y_pixels);
    int on_shell_request(Channel& session);
    void refuse_request(Channel& session, ssh_message message);
    int on_data(Channel& session, const void* data, uint32_t length, int is_stderr);
    void on_close(Channel& session);
    Channel* find(ssh_channel channel);
    void start(Channel& session);
    void start_console(Channel& session);
    void start_shell(Channel& session);
    void start_program(Channel& session, ProgramCommand command, TerminalSetup terminal);
    void send_and_close(Channel& session, std::string message);
    std::size_t queue_input(Channel& session, std::string_view bytes, bool all);
    void pull_deferred_input(Channel& session);
    void release_bridge(Channel& session);
    void flush_outbox(Channel& session);
    void end_channel(Channel& session);
    int on_window_change(Channel& session, int columns, int rows, int x_pixels, int y_pixels);
    void resize(Channel& session, int columns, int rows, int x_pixels, int y_pixels);

    static ssh_channel on_session_open_cb(ssh_session, void* userdata) noexcept;
    static int on_message_cb(ssh_session, ssh_message message, void* userdata) noexcept;
    static int on_pty_request_cb(ssh_session, ssh_channel, const char*, int width, int height, int x_pixels,
                                 int y_pixels, void* userdata) noexcept;
    static int on_shell_request_cb(ssh_session, ssh_channel, void*) noexcept;
    static int on_window_change_cb(ssh_session, ssh_channel, int width, int height, int x_pixels, int y_pixels,
                                   void* userdata) noexcept;
    static int on_data_cb(ssh_session, ssh_channel channel, void* data, uint32_t length, int is_stderr,
                          void* userdata) noexcept;
    static void on_close_cb(ssh_session, ssh_channel channel, void* userdata) noexcept;

    ConnectionHandler& handler_;
    ssh_session ssh_;
    ssh_event event_;
    Reaper& reaper_;
    const ssh_counter_struct& counters_;
    ssh_server_callbacks_struct server_callbacks_{};
    std::list<Channel> channels_;
};

}  // namespace orxd
