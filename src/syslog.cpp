/*
 * Each call builds one complete record, then connects afresh to the first syslog socket path that
 * exists and hands the record to it. find_syslog tries every path as a datagram socket first and
 * falls back to a stream socket only when the kernel reports the wrong socket type, and the
 * SyslogSocket it returns picks the sender. A datagram carries the record whole, while a stream
 * carries it with a NUL terminator, in bounded writes. A failure to connect goes to the
 * operational log, and a failure to send goes straight to standard error. Either way the record is
 * dropped.
 */
#include "syslog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"

namespace orxd {

namespace {

constexpr std::array<std::string_view, 3> kDefaultPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};

// A syslog daemon that stops reading must not hold a connection's worker thread for good: a full
// datagram queue, a full stream buffer or a full listen backlog gives up after this long.
constexpr timeval kSendTimeout = {1, 0};

// The stream transport writes through a buffer of this size, so no single write exceeds it.
constexpr std::size_t kStreamChunk = 8192;

// `stream` chooses send_stream (NUL-framed, chunked writes) over send_datagram (one send per
// record).
struct SyslogSocket {
    Fd fd;
    bool stream = false;
};

Result<Fd> connect_unix(std::string_view path, int type)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL that the zeroed `addr` supplies, so a path as
    // long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) {
        return fail(Error::Kind::system, ENAMETOOLONG, fmt::format("connect to {}", path));
    }
    std::copy(path.begin(), path.end(), addr.sun_path);

    Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) {
        return system_error("create a unix socket");
    }
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout) != 0) {
        return system_error("set the syslog send timeout");
    }
    // Only EINTR restarts connect; any other failure, including the timeout, is returned for this
    // path.
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return system_error(fmt::format("connect to {}", path));
    }
    return fd;
}

// ENOENT moves on to the next path, so a missing first path falls through to the second. Any other
// error ends the search at that path, and later paths are not tried.
Result<SyslogSocket> find_syslog(std::span<const std::string_view> paths)
{
    for (std::string_view path : paths) {
        auto datagram = connect_unix(path, SOCK_DGRAM);
        if (datagram) {
            return SyslogSocket{std::move(*datagram), false};
        }
        Error err = std::move(datagram.error());
        // EPROTOTYPE means the socket at `path` is not a datagram socket, so the same path is
        // tried again as a stream.
        if (err.kind == Error::Kind::system && err.code == EPROTOTYPE) {
            auto stream = connect_unix(path, SOCK_STREAM);
            if (stream) {
                return SyslogSocket{std::move(*stream), true};
            }
            err = std::move(stream.error());
        }
        if (err.kind == Error::Kind::system && err.code == ENOENT) {
            continue;
        }
        return tl::unexpected<Error>(std::move(err));
    }
    // Reached only when no path exists, including when `paths` is empty.
    return fail(Error::Kind::not_found, 0, "unix socket paths not found");
}

// A datagram goes out whole or fails, so the only retry is for EINTR and no partial count is
// checked.
Result<void> send_datagram(int fd, std::string_view record)
{
    ssize_t n = 0;
    do {
        n = ::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return system_error("send to syslog");
    }
    return {};
}

// The stream transport frames each record with a trailing NUL, which is how syslog daemons on
// stream sockets tell records apart.
Result<void> send_stream(int fd, std::string_view record)
{
    std::string framed;
    framed.reserve(record.size() + 1);
    framed.append(record);
    framed.push_back('\0');

    std::string_view rest = framed;
    // A short send drops the sent prefix and sends the rest. EINTR retries the same bytes, and any
    // other error, such as the send timeout, abandons the record.
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), std::min(rest.size(), kStreamChunk), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return system_error("write to syslog");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Outside the operational log on purpose: the log may be filtered down to nothing, and this is
// the only trace of a lost audit record.
void report_write_failure(const Error& err)
{
    std::string line = "could not write syslog message: " + err.describe() + "\n";
    // The write result is ignored, because no further channel is left to report a failed report.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::string format_syslog_record(Severity severity, std::chrono::system_clock::time_point when, pid_t pid,
                                 std::string_view text)
{
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);

    // PRI is facility times 8 plus severity: informational gives 4*8+6 = 38, e.g. "<38>Mar 05
    // 14:07:09 orxd[1234]: text"; error gives 35.
    std::string out = fmt::format("<{}>{} {:02} {:02}:{:02}:{:02} orxd[{}]: ",
                                  kAuthFacility * 8 + static_cast<int>(severity),
                                  months[static_cast<std::size_t>(utc.tm_mon) % months.size()], utc.tm_mday,
                                  utc.tm_hour, utc.tm_min, utc.tm_sec, pid);
    out.append(text);
    return out;
}

std::span<const std::string_view> default_syslog_paths() { return kDefaultPaths; }

void syslog_write(Severity severity, std::string_view text) { syslog_write(severity, text, default_syslog_paths()); }

void syslog_write(Severity severity, std::string_view text, std::span<const std::string_view> paths)
{
    // The timestamp is taken before any connection attempt, so a slow connect does not shift it.
    std::string record = format_syslog_record(severity, std::chrono::system_clock::now(), ::getpid(), text);

    auto sock = find_syslog(paths);
    if (!sock) {
        log::error(log::kMain, "Impossible to connect to syslog: {}", sock.error().describe());
        return;
    }
    auto sent = sock->stream ? send_stream(sock->fd.get(), record) : send_datagram(sock->fd.get(), record);
    if (!sent) {
        report_write_failure(sent.error());
    }
}

void audit(std::string_view text) { audit(text, default_syslog_paths()); }

void audit(std::string_view text, std::span<const std::string_view> paths)
{
    // The operational log gets the text first, even when syslog then turns out to be unreachable.
    log::info(log::kMain, "{}", text);
    syslog_write(Severity::informational, text, paths);
}

}  // namespace orxd
