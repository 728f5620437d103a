#pragma once
// Reads and writes on non-blocking descriptors, for the direct bridge and the service link alike.

#include <poll.h>

#include <cstddef>
#include <string>

namespace orxcu {

enum class Io { progress, would_block, closed };

constexpr std::size_t kMaxChunk = 16 * 1024;

// poll's events that end a descriptor's use: a read or write on it then says closed or would block.
constexpr short kTrouble = POLLHUP | POLLERR | POLLNVAL;

// Appends at most `chunk` bytes (and never more than kMaxChunk) to `into`. Closed covers end of file and every error (EIO is how a
// terminal or device says its other side is gone).
Io read_some(int fd, std::string& into, std::size_t chunk);

// Writes what it can from the front of `from` and erases what went.
Io write_some(int fd, std::string& from);

}  // namespace orxcu
