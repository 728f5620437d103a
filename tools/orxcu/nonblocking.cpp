/*
 * Wraps one read or write on a non-blocking descriptor, retrying on EINTR, and reduces the outcome
 * to progress, would-block or closed for the poll loops.
 */
#include "orxcu/nonblocking.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orxcu {

Io read_some(int fd, std::string& into, std::size_t chunk)
{
    char buf[kMaxChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buf, std::min(chunk, sizeof buf));
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            return Io::progress;
        }
        // Zero bytes read (end of file) and every error other than EINTR or EAGAIN/EWOULDBLOCK
        // fall through to closed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::would_block;
        return Io::closed;
    }
}

Io write_some(int fd, std::string& from)
{
    for (;;) {
        const ssize_t n = ::write(fd, from.data(), from.size());
        // A write of zero bytes, as with an empty `from`, still counts as progress.
        if (n >= 0) {
            from.erase(0, static_cast<std::size_t>(n));
            return Io::progress;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::would_block;
        return Io::closed;
    }
}

}  // namespace orxcu
