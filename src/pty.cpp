#include "pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <utility>

namespace orxd {

Result<Pty> make_pty()
{
    // Non-blocking from the start: the master is only ever driven by readiness notifications.
    Fd master{::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
    if (!master) {
        return system_error("open /dev/ptmx");
    }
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
    const winsize size{.ws_row = kPtyRows, .ws_col = kPtyColumns, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) {
        return system_error("set the pseudo-terminal window size");
    }
    return Pty{std::move(master), std::move(slave), std::move(slave_path)};
}

}  // namespace orxd
