#pragma once
// A fresh pseudo-terminal pair for one session's program, and the size of its window.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace orxd {

// A terminal window: 80 by 24 until a client gives its own size.
struct TerminalSize {
    unsigned short rows = 24;
    unsigned short columns = 80;
    unsigned short x_pixels = 0;
    unsigned short y_pixels = 0;

    bool operator==(const TerminalSize&) const = default;
};

// The window that follows `current` when a client announces these dimensions ("pty-req",
// "window-change"). A zero row or column count means the client does not know it, so that dimension stays;
// pixels are taken as sent (zero is their "unknown"). Counts beyond what a terminal can hold are capped.
TerminalSize client_size(TerminalSize current, std::uint32_t columns, std::uint32_t rows, std::uint32_t x_pixels,
                         std::uint32_t y_pixels);

struct Pty {
    Fd master;               // non-blocking, close-on-exec; what the bridge reads and writes
    Fd slave;                // close-on-exec; close it once the program has started so EIO marks its end
    std::string slave_path;  // "/dev/pts/<n>", reopened by the child to gain it as controlling terminal
};

// Both ends, window already set to `size`, or an error; never one end alone.
// Neither end becomes the caller's controlling terminal.
Result<Pty> make_pty(TerminalSize size = {});

// Turns off the line discipline's input processing on the terminal that `fd` is an end of: no line editing,
// echo, signal characters, flow control or carriage-return translation, eight clean bits; so every byte
// written to the master reaches the program unchanged, whenever the program reads it. Output processing
// stays on, so that a program's plain "\n" lines still return the carriage.
Result<void> set_raw_input(int fd);

// Sets the window of the terminal whose master is `master`; the kernel signals the foreground process
// group (SIGWINCH) when the size changes.
Result<void> set_window_size(int master, TerminalSize size);

}  // namespace orxd
