#pragma once
// The user's side: the client's own terminal in raw mode, so every key (Ctrl-C included) goes to
// the device, and both standard streams non-blocking for the copy loop; all put back at the end.

#include <fcntl.h>
#include <termios.h>

#include <optional>

namespace orxcu {

class UserTerminal {
public:
    // Raw mode is set only when `in` is a terminal; a pipe or file is used as it is.
    UserTerminal(int in, int out) noexcept;
    UserTerminal(const UserTerminal&) = delete;
    UserTerminal& operator=(const UserTerminal&) = delete;
    ~UserTerminal() { restore(); }

    bool raw() const { return saved_termios_.has_value(); }
    // Puts back the terminal mode and the descriptor flags; later calls do nothing.
    void restore() noexcept;

private:
    int in_;
    int out_;
    std::optional<termios> saved_termios_;
    int saved_in_flags_ = -1;
    int saved_out_flags_ = -1;
    bool restored_ = false;
};

}  // namespace orxcu
