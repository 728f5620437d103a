#include "orxcu/terminal.hpp"

#include <unistd.h>

namespace orxcu {

UserTerminal::UserTerminal(int in, int out) noexcept : in_(in), out_(out)
{
    // Both flags are read before either is changed: the two streams often share one open file.
    saved_in_flags_ = ::fcntl(in_, F_GETFL);
    saved_out_flags_ = ::fcntl(out_, F_GETFL);
    termios tio{};
    if (::isatty(in_) && ::tcgetattr(in_, &tio) == 0) {
        saved_termios_ = tio;
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        // TCSANOW keeps what the user typed ahead; it belongs to the device.
        ::tcsetattr(in_, TCSANOW, &tio);
    }
    if (saved_in_flags_ >= 0) {
        ::fcntl(in_, F_SETFL, saved_in_flags_ | O_NONBLOCK);
    }
    if (saved_out_flags_ >= 0) {
        ::fcntl(out_, F_SETFL, saved_out_flags_ | O_NONBLOCK);
    }
}

void UserTerminal::restore() noexcept
{
    if (restored_) {
        return;
    }
    restored_ = true;
    if (saved_termios_) {
        // The terminal may have hung up; then there is nothing left to restore.
        ::tcsetattr(in_, TCSANOW, &*saved_termios_);
    }
    if (saved_out_flags_ >= 0) {
        ::fcntl(out_, F_SETFL, saved_out_flags_);
    }
    if (saved_in_flags_ >= 0) {
        ::fcntl(in_, F_SETFL, saved_in_flags_);
    }
}

}  // namespace orxcu
