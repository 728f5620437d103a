#pragma once
// A fresh pseudo-terminal pair for one session's program.

#include <string>

#include "error.hpp"
#include "fd.hpp"

namespace orxd {

// The program always sees this size: client resizes are never passed on.
inline constexpr unsigned short kPtyRows = 24;
inline constexpr unsigned short kPtyColumns = 80;

struct Pty {
    Fd master;               // non-blocking, close-on-exec; what the bridge reads and writes
    Fd slave;                // close-on-exec; close it once the program has started so EIO marks its end
    std::string slave_path;  // "/dev/pts/<n>", reopened by the child to gain it as controlling terminal
};

// Both ends, window already set to 24x80, or an error; never one end alone.
// Neither end becomes the caller's controlling terminal.
Result<Pty> make_pty();

}  // namespace orxd
