/*
 * Builds and adjusts pseudo-terminals. make_pty opens the master from /dev/ptmx, grants and
 * unlocks it, opens the numbered slave and sets the window, then returns both ends or an error.
 * client_size folds a client's announced dimensions into the current window, and set_window_size
 * passes that window to the kernel through the master. set_raw_input reads the terminal's mode,
 * clears its input processing and writes the mode back.
 */
#include "common/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace orxd {

namespace {

// Clamps to the largest count a winsize field holds; for example, 70000 columns become 65535
// instead of wrapping to 4464.
unsigned short capped(std::uint32_t value)
{
    return static_cast<unsigned short>(std::min<std::uint32_t>(value, std::numeric_limits<unsigned short>::max()));
}

}  // namespace

TerminalSize client_size(TerminalSize current, std::uint32_t columns, std::uint32_t rows, std::uint32_t x_pixels,
                         std::uint32_t y_pixels)
{
    TerminalSize size = current;
    // Zero rows or columns keep the current value, but pixel counts are always overwritten, even
    // with zero.
    if (rows != 0) size.rows = capped(rows);
    if (columns != 0) size.columns = capped(columns);
    size.x_pixels = capped(x_pixels);
    size.y_pixels = capped(y_pixels);
    return size;
}

Result<void> set_window_size(int master, TerminalSize size)
{
    const winsize window{
        .ws_row = size.rows, .ws_col = size.columns, .ws_xpixel = size.x_pixels, .ws_ypixel = size.y_pixels};
    if (::ioctl(master, TIOCSWINSZ, &window) != 0) {
        return system_error("set the pseudo-terminal window size");
    }
    return {};
}

Result<void> set_raw_input(int fd)
{
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return system_error("read the pseudo-terminal's mode");
    mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    mode.c_cflag |= CS8;
    // VMIN 1 with VTIME 0 makes a read wait for at least one byte, with no timer.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) return system_error("set the pseudo-terminal's mode");
    return {};
}

Result<Pty> make_pty(TerminalSize size)
{
    // Non-blocking from the start: the master is only ever driven by readiness notifications.
    Fd master{::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
    if (!master) {
        return system_error("open /dev/ptmx");
    }
    // The slave cannot be opened until unlockpt has run, so both calls come first.
    if (::grantpt(master.get()) != 0) {
        return system_error("grantpt");
    }
    if (::unlockpt(master.get()) != 0) {
        return system_error("unlockpt");
    }
    // TIOCGPTN instead of ptsname(): ptsname's static buffer is shared by every thread.
    unsigned int number = 0;
    if (::ioctl(master.get(), TIOCGPTN, &number) != 0) {
        return system_error("read the pseudo-terminal number");
    }
    std::string slave_path = "/dev/pts/" + std::to_string(number);
    Fd slave{::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (!slave) {
        const int err = errno;  // before building the context text
        return fail(Error::Kind::system, err, "open " + slave_path);
    }
    // The window is set last, once both ends exist; any error is passed on unchanged and no Pty is
    // returned.
    if (auto set = set_window_size(master.get(), size); !set) {
        return tl::unexpected(set.error());
    }
    return Pty{std::move(master), std::move(slave), std::move(slave_path)};
}

}  // namespace orxd
