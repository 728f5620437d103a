/*
 * Attaches the console client to a port through the port service's Unix socket instead of the
 * device. service_socket_path and connect_to_service find and open the socket. service_answers
 * sends the hello and waits for any reply. run_service_bridge then relays until the session ends:
 * typed bytes pass the escape filter and leave as data or command frames, and frames from the
 * service are decoded and drawn through Screen, which keeps the service's own lines apart from
 * console bytes. A goodbye stops all reading and sending, but the screen buffer is still written
 * out before the outcome is returned.
 */
#include "orxcu/service_link.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "common/poll.hpp"
#include "orxcu/nonblocking.hpp"
#include "orxcu/options.hpp"

namespace orxcu {

namespace {

namespace pp = orxd::port_protocol;

// Neither side is read while this much waits to be written to the other.
constexpr std::size_t kHighWater = 64 * 1024;
// The byte limit handed to each read_some call on the terminal or the socket, so one poll round
// takes at most this much from either.
constexpr std::size_t kReadChunk = 16 * 1024;

// What the user's terminal shows: console bytes as they are, and the service's lines on lines of their
// own (the console may have left the cursor anywhere).
class Screen {
public:
    // Records whether the last byte was a line feed, so that a later service line knows whether it
    // must first break the line.
    void console(std::string_view bytes)
    {
        if (bytes.empty()) return;
        out += bytes;
        at_line_start_ = bytes.back() == '\n';
    }

    // Example: after console("abc"), line("x\ny") adds "\r\nx\r\ny\r\n". It breaks the line first
    // because the cursor is mid-line, puts a CR before each LF because a raw terminal does no
    // LF-to-CRLF output translation, and adds a closing break.
    void line(std::string_view text)
    {
        if (!at_line_start_) out += "\r\n";
        for (const char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        out += "\r\n";
        at_line_start_ = true;
    }

    // Bytes waiting for the user's output. The bridge polls the output only while this is
    // non-empty, and it stops reading the socket once this reaches kHighWater.
    std::string out;

private:
    bool at_line_start_ = true;
};

}  // namespace

// Example: dir "/tmp" and port "port.a1" give "/tmp/a1.sock"; a port without the prefix is used
// whole. path.back() is safe to read because an empty dir falls back to the non-empty default.
std::string service_socket_path(const char* dir, std::string_view port)
{
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/run/orxportd";
    if (path.back() != '/') path += '/';
    if (port.starts_with("port.")) port.remove_prefix(5);
    path += port;
    path += ".sock";
    return path;
}

std::optional<orxd::Fd> connect_to_service(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path of sizeof sun_path bytes or more is
    // refused rather than truncated. The memcpy below copies that NUL.
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    orxd::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // connect runs while the socket is still blocking. The descriptor is made non-blocking only
    // after connect succeeds, for the poll loops that use it.
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return fd;
}

// escape is dereferenced without a check, so this is only for an escape that is set. Each entry is
// the escape in visible form, then its keys padded to eight columns (at least one space), then the
// action; "h" gets seven spaces. Exit and break entries appear only when their sequences are set,
// and the last entry is the escape typed twice.
std::string escape_help(const std::optional<unsigned char>& escape, std::string_view break_sequence,
                        std::string_view exit_sequence)
{
    const std::string esc = visible(std::string(1, static_cast<char>(*escape)));
    std::string text = "escapes (through the port service):";
    auto add = [&](std::string_view keys, std::string_view what) {
        text += "\n  " + esc + " " + std::string(keys);
        text.append(keys.size() < 8 ? 8 - keys.size() : 1, ' ');
        text += what;
    };
    if (!exit_sequence.empty()) add(visible(exit_sequence), "disconnect");
    if (!break_sequence.empty()) add(visible(break_sequence), "send a BREAK");
    add("h", "show the port's history again");
    add("w", "show who is attached");
    add("m", "switch between read-write and read-only");
    add("?", "this list");
    add(esc, "send " + esc + " itself");
    return text;
}

// Writing the hello and waiting for a reply share one deadline, so `within` bounds the whole
// exchange. The result is false when the socket closes during the write or the deadline passes.
// True means only that something became readable, not what it was.
bool service_answers(int socket, const pp::Hello& hello, std::chrono::milliseconds within)
{
    std::string greeting;
    pp::append_frame(greeting, pp::Type::hello, pp::encode_hello(hello));
    const auto deadline = std::chrono::steady_clock::now() + within;
    auto wait_for = [&](short events) {
        pollfd p{socket, events, 0};
        return orxd::poll_until(&p, 1, deadline) > 0;
    };
    while (!greeting.empty()) {
        const Io io = write_some(socket, greeting);
        if (io == Io::closed || (io == Io::would_block && !wait_for(POLLOUT))) return false;
    }
    // Readable includes a hang-up: the bridge then reads the service's goodbye, or its going away.
    return wait_for(POLLIN);
}

// Each round first moves typed bytes through the filter. It then polls the signal descriptor, the
// input, the socket and the output, each only when it has work, and handles whatever is ready.
// Input is not read while typed bytes wait or to_service is at kHighWater. The socket is not read
// while the screen buffer is at kHighWater, so a slow side throttles the other instead of growing
// a buffer.
Result<ServiceOutcome> run_service_bridge(const Streams& streams, EscapeFilter& filter, const std::string& help)
{
    std::string typed;       // from the user, not yet through the escape filter
    std::string to_service;  // frames not yet written
    std::string from_service;
    Screen screen;
    pp::Decoder decoder;
    std::optional<ServiceOutcome> ending;  // set by a goodbye: only the screen is written from then on

    for (;;) {
        // Typed bytes go through the filter as far as the next escape action, which is then queued
        // in order behind them.
        while (!typed.empty() && !ending && to_service.size() < kHighWater) {
            // feed stops at the first escape action. The data before the action is therefore
            // queued first and the action's frame lands behind it, which keeps the user's order.
            std::string out;
            const auto step = filter.feed(typed, out);
            typed.erase(0, step.consumed);
            pp::append_data(to_service, out);
            switch (step.action) {
            case EscapeFilter::Action::none: break;
            case EscapeFilter::Action::exit: {
                // What was typed before the exit still reaches the port (the service is given a few
                // seconds to take it).
                for (int waits = 0; !to_service.empty() && waits < 20;) {
                    const Io io = write_some(streams.device, to_service);
                    if (io == Io::closed) break;
                    if (io == Io::would_block) {
                        pollfd p{streams.device, POLLOUT, 0};
                        ::poll(&p, 1, 100);
                        ++waits;
                    }
                }
                return ServiceOutcome{ServiceEnd::exit_escape, {}};
            }
            case EscapeFilter::Action::send_break: pp::append_frame(to_service, pp::Type::send_break); break;
            case EscapeFilter::Action::command:
                switch (step.command) {
                case 'h': pp::append_frame(to_service, pp::Type::history); break;
                case 'w': pp::append_frame(to_service, pp::Type::who); break;
                case 'm': pp::append_frame(to_service, pp::Type::mode); break;
                // Covers '?' and any other command byte the filter reports: all of them show the
                // help text.
                default: screen.line(help); break;
                }
                break;
            }
        }
        // Once a goodbye has arrived, the outcome is returned only after everything already bound
        // for the screen has been written.
        if (ending && screen.out.empty()) {
            return *ending;
        }

        const bool want_input = !ending && typed.empty() && to_service.size() < kHighWater;
        const bool want_socket_in = !ending && screen.out.size() < kHighWater;
        const short socket_events =
            static_cast<short>((want_socket_in ? POLLIN : 0) | (!ending && !to_service.empty() ? POLLOUT : 0));
        // poll skips an entry with a negative descriptor, which is how each stream is switched off
        // for a round.
        std::array<pollfd, 4> fds{{
            {streams.signals, POLLIN, 0},
            {want_input ? streams.in : -1, POLLIN, 0},
            {socket_events != 0 ? streams.device : -1, socket_events, 0},
            {screen.out.empty() ? -1 : streams.out, POLLOUT, 0},
        }};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return orxd::system_error("poll");
        }
        const auto& [sig, in, sock, out] = fds;

        if (sig.revents != 0) {
            signalfd_siginfo info{};
            // Only a complete siginfo record ends the session; a short or failed read leaves the
            // loop running.
            if (::read(streams.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                return ServiceOutcome{ServiceEnd::signal, {}};
            }
        }
        if (in.revents != 0) {
            const Io io = read_some(streams.in, typed, kReadChunk);
            // A would-block read together with kTrouble flags means the input is gone, not merely
            // idle.
            if (io == Io::closed || (io == Io::would_block && (in.revents & kTrouble) != 0)) {
                return ServiceOutcome{ServiceEnd::input_closed, {}};
            }
        }
        if (sock.revents != 0) {
            Io io = Io::would_block;
            // The write is also tried when only trouble flags are set, so a broken socket is
            // reported as closed by write_some.
            if ((sock.events & POLLOUT) != 0 && (sock.revents & (POLLOUT | kTrouble)) != 0) {
                io = write_some(streams.device, to_service);
            }
            if (io != Io::closed && (sock.events & POLLIN) != 0 && (sock.revents & (POLLIN | kTrouble)) != 0) {
                io = read_some(streams.device, from_service, kReadChunk);
                decoder.feed(from_service);
                // from_service is only a staging buffer: each read is handed to the decoder at
                // once.
                from_service.clear();
                while (auto frame = decoder.next()) {
                    switch (frame->type) {
                    case pp::Type::data: screen.console(frame->payload); break;
                    case pp::Type::notice:
                    case pp::Type::who: screen.line(pp::printable_lines(frame->payload)); break;
                    case pp::Type::bye: {
                        const auto bye = pp::decode_bye(frame->payload);
                        // A bye whose payload does not decode, or whose reason is anything but
                        // port_closed, ends as service_gone.
                        const auto end = bye && bye->reason == pp::ByeReason::port_closed ? ServiceEnd::port_closed
                                                                                         : ServiceEnd::service_gone;
                        ending = ServiceOutcome{end, bye ? pp::printable(bye->text) : std::string()};
                        break;
                    }
                    default: break;  // mode and anything newer: nothing to show
                    }
                    // Stops at the goodbye: later frames from this read are not shown.
                    if (ending) break;
                }
                // A malformed stream from the service is handled like a closed socket.
                if (decoder.failed()) io = Io::closed;
            }
            // A goodbye takes precedence, so a socket that closes right after it does not turn the
            // outcome into service_gone.
            if (!ending && (io == Io::closed || (io == Io::would_block && (sock.revents & kTrouble) != 0))) {
                ending = ServiceOutcome{ServiceEnd::service_gone, {}};
            }
        }
        if (out.revents != 0) {
            const Io io = write_some(streams.out, screen.out);
            // A failing user output also ends the session, with input_closed.
            if (io == Io::closed || (io == Io::would_block && (out.revents & kTrouble) != 0)) {
                return ServiceOutcome{ServiceEnd::input_closed, {}};
            }
        }
    }
}

}  // namespace orxcu
