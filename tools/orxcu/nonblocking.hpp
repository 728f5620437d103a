#pragma once
// Reads and writes on non-blocking descriptors, for the direct bridge and the service link alike.

#include <cstddef>
#include <string>

namespace orxcu {

enum class Io { progress, would_block, closed };

constexpr std::size_t kMaxChunk = 16 * 1024;

// Appends at most `chunk` bytes (and never more than kMaxChunk) to `into`. Closed covers end of file and every error (EIO is how a
// terminal or device says its other side is gone).
Io read_some(int fd, std::string& into, std::size_t chunk);

// Writes what it can from the front of `from` and erases what went.
Io write_some(int fd, std::string& from);

}  // namespace orxcu
