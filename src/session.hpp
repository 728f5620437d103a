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

struct ConnectionState;

class Sessions {
public:
    // `counters`: the raw packet counters that the connection set on `ssh`.
    Sessions(ConnectionState& connection, ssh_session ssh, ssh_event event, Reaper& reaper,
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
    int on_pty_request(Channel& channel, const char* term, int columns, int rows, int x_pixels, int y_pixels);
    int on_shell_request(Channel& channel);
    void refuse_request(Channel& channel, ssh_message message);
    int on_data(Channel& channel, const void* data, uint32_t length, int is_stderr);
    void on_close(Channel& channel);
    Channel* find(ssh_channel handle);
    void start(Channel& channel);
    void start_console(Channel& channel);
    void start_shell(Channel& channel);
    void start_program(Channel& channel, ProgramCommand command, TerminalSetup terminal);
    void send_and_close(Channel& channel, std::string message);
    std::size_t queue_input(Channel& channel, std::string_view bytes, bool all);
    void pull_deferred_input(Channel& channel);
    void release_bridge(Channel& channel);
    void flush_outbox(Channel& channel);
    void end_channel(Channel& channel);
    int on_window_change(Channel& channel, int columns, int rows, int x_pixels, int y_pixels);
    void resize(Channel& channel, int columns, int rows, int x_pixels, int y_pixels);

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

    ConnectionState& connection_;
    ssh_session ssh_;
    ssh_event event_;
    Reaper& reaper_;
    const ssh_counter_struct& counters_;
    ssh_server_callbacks_struct server_callbacks_{};
    std::list<Channel> channels_;
};

}  // namespace orxd
