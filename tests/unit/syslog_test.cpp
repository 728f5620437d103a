/*
 * Tests the syslog client. format_syslog_record and default_syslog_paths are checked directly,
 * then syslog_write and audit are driven against real Unix sockets bound inside a TempDir.
 * DatagramServer and StreamServer play the daemon and only read what has already arrived, so every
 * test writes first and reads afterwards, with no waiting. Transport failures show up in two
 * places: a LogCapture whose clock is pinned to one day, so whole log lines can be compared, and a
 * StderrCapture for write errors, which go to standard error instead of the log.
 */
#include "syslog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/log.hpp"
#include "support.hpp"

namespace orxd {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// ---- fixtures: a private directory of sockets, a captured log and a captured standard error ----

using testing_support::StderrCapture;
using testing_support::TempDir;

// The log as these tests read it: info and above, every record stamped with the same day.
testing_support::LogCapture capture_log(std::string_view filter = "info")
{
    // Pins every log timestamp to midnight of one fixed day, which is why each expected log line
    // below carries the same 00:00:00Z stamp.
    return testing_support::LogCapture(filter, [] { return sys_days{std::chrono::year{2025} / 1 / 5}; });
}

sockaddr_un address(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied, so the zero-filled struct always keeps a
    // terminating NUL; a longer path is cut, not rejected.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return addr;
}

Fd bind_socket(const std::string& path, int type)
{
    Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un addr = address(path);
    // A failed socket() leaves fd empty and is reported through the same errno message as a failed
    // bind; bind also fails if the path already exists, so each test binds inside a fresh TempDir.
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
    }
    // Only stream sockets listen; the backlog of 16 lets several records' connections wait before
    // next_connection takes them.
    if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0) throw std::runtime_error("listen failed");
    return fd;
}

// A syslog daemon on a datagram socket; it only reads what has already arrived.
class DatagramServer {
public:
    explicit DatagramServer(const std::string& path) : fd_(bind_socket(path, SOCK_DGRAM)) {}
    // Returns one queued datagram without blocking; nullopt means the queue was empty or recv
    // failed, which the tests read as nothing having been sent.
    std::optional<std::string> next() const
    {
        // The 64 KiB buffer is larger than any datagram these tests send, so recv never cuts a
        // record short.
        std::string buf(1 << 16, '\0');
        ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        // Shrinking to n makes the result exactly the datagram, so expect_record can compare its
        // tail byte for byte.
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

private:
    Fd fd_;
};

// A syslog daemon on a stream socket; each record's connection waits in the backlog until taken.
class StreamServer {
public:
    explicit StreamServer(const std::string& path) : fd_(bind_socket(path, SOCK_STREAM)) {}
    // Exposed so a separate thread can poll and accept on the listening socket itself, as the
    // hang-up test does.
    int fd() const { return fd_.get(); }
    // Everything one client sent before closing, or nothing when no client is waiting.
    std::optional<std::string> next_connection() const
    {
        pollfd waiting{fd_.get(), POLLIN, 0};
        // A zero timeout turns poll into an instant check for a connection already waiting in the
        // backlog.
        if (::poll(&waiting, 1, 0) != 1) return std::nullopt;
        // SOCK_NONBLOCK on the accepted socket, together with MSG_DONTWAIT below, keeps the read
        // loop from ever blocking on a client.
        Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) return std::nullopt;
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;  // the client wrote and closed before we accepted: EOF, never EAGAIN
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    Fd fd_;
};

// Everything after the timestamp: a space, the tag with this process's pid, a colon and space,
// then the text unchanged.
std::string expected_tail(std::string_view text) { return " orxd[" + std::to_string(::getpid()) + "]: " + std::string(text); }

// "<PRI>" + 15 characters of time + tail.
void expect_record(const std::string& got, std::string_view pri, std::string_view text)
{
    // 15 is the width of a stamp such as "Jan 05 14:03:09"; only that width is checked, not the
    // time itself. The ASSERT stops the test before substr could run past a short record.
    ASSERT_GE(got.size(), pri.size() + 15);
    EXPECT_EQ(got.substr(0, pri.size()), pri);
    EXPECT_EQ(got.substr(pri.size() + 15), expected_tail(text));
}

// ---- the record ----

TEST(SyslogRecord, Layout)
{
    // PRI is facility * 8 + severity in the standard syslog numbering, so <38> and <35> share one
    // facility and differ only in severity: informational is 6 and error is 3.
    auto jan5 = sys_days{std::chrono::year{2025} / 1 / 5} + 14h + 3min + 9s;
    struct Case {
        Severity severity;
        std::chrono::system_clock::time_point when;
        pid_t pid;
        std::string_view text;
        std::string_view expected;
    };
    // The rows pin edge cases of the layout. The day is zero-padded, sub-seconds are dropped (the
    // 250ms row still prints :09), a line feed and an empty text are copied as is, no year
    // appears, and a leap day formats like any other.
    const Case cases[] = {
        {Severity::informational, jan5, 812, "Disconnected from 192.0.2.7:4133",
         "<38>Jan 05 14:03:09 orxd[812]: Disconnected from 192.0.2.7:4133"},
        {Severity::error, jan5, 812, "PAM error x", "<35>Jan 05 14:03:09 orxd[812]: PAM error x"},
        {Severity::informational, jan5 + 250ms, 1, "a\nb", "<38>Jan 05 14:03:09 orxd[1]: a\nb"},
        {Severity::informational, sys_days{std::chrono::year{2024} / 12 / 31} + 23h + 59min + 59s, 4194304, "",
         "<38>Dec 31 23:59:59 orxd[4194304]: "},
        {Severity::error, sys_days{std::chrono::year{2024} / 2 / 29}, 7, "x", "<35>Feb 29 00:00:00 orxd[7]: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expected));
        EXPECT_EQ(format_syslog_record(c.severity, c.when, c.pid, c.text), c.expected);
    }
}

TEST(SyslogRecord, DefaultPathsInSearchOrder)
{
    auto paths = default_syslog_paths();
    // The order matters because syslog_write takes the first path that exists, as
    // SearchTakesFirstExistingPath shows.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], "/dev/log");
    EXPECT_EQ(paths[1], "/var/run/syslog");
    EXPECT_EQ(paths[2], "/var/run/log");
}

// ---- the transport, over real sockets ----

TEST(SyslogTransport, DatagramCarriesExactlyTheRecord)
{
    TempDir dir;
    std::string path = dir / "log";
    DatagramServer server(path);
    // A one-element list confines the write to this socket instead of the system's paths.
    std::array<std::string_view, 1> paths = {path};

    syslog_write(Severity::error, "PAM error Authentication failure for user bob 192.0.2.7:4133", paths);
    syslog_write(Severity::informational, "line one\nline two", paths);

    // Datagrams keep their boundaries, so each next() yields exactly one record, and a text with a
    // line feed stays inside a single record.
    auto first = server.next();
    ASSERT_TRUE(first);
    expect_record(*first, "<35>", "PAM error Authentication failure for user bob 192.0.2.7:4133");
    auto second = server.next();
    ASSERT_TRUE(second);
    expect_record(*second, "<38>", "line one\nline two");
    // Nothing follows the two records: no separate terminator and no duplicate.
    EXPECT_FALSE(server.next());
}

TEST(SyslogTransport, StreamGetsOneConnectionPerRecordEndedByNul)
{
    TempDir dir;
    std::string path = dir / "log";
    StreamServer server(path);
    std::array<std::string_view, 1> paths = {path};

    syslog_write(Severity::informational, "Accepted password/pam for user alice 192.0.2.7:4133", paths);
    syslog_write(Severity::informational, "Disconnected from user alice 192.0.2.7:4133", paths);

    // Each syslog_write opens its own connection, writes one record followed by a single NUL and
    // closes, so two writes give two connections waiting in the backlog.
    auto first = server.next_connection();
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->empty());
    EXPECT_EQ(first->back(), '\0');
    // The NUL is stripped before the layout check, because expect_record compares the tail
    // exactly.
    expect_record(first->substr(0, first->size() - 1), "<38>", "Accepted password/pam for user alice 192.0.2.7:4133");

    auto second = server.next_connection();
    ASSERT_TRUE(second);
    ASSERT_FALSE(second->empty());
    EXPECT_EQ(second->back(), '\0');
    expect_record(second->substr(0, second->size() - 1), "<38>", "Disconnected from user alice 192.0.2.7:4133");

    // A third connection would mean a record had been split or sent twice.
    EXPECT_FALSE(server.next_connection());
}

TEST(SyslogTransport, StreamRecordLargerThanOneBufferArrivesWhole)
{
    TempDir dir;
    std::string path = dir / "log";
    StreamServer server(path);
    std::array<std::string_view, 1> paths = {path};
    // At 20000 bytes the record is much longer than the 4096-byte read buffer; the markers at 8191
    // and 8192 catch bytes dropped or reordered at that boundary.
    std::string text(20000, 'x');
    text[8191] = 'A';
    text[8192] = 'B';

    syslog_write(Severity::informational, text, paths);

    auto got = server.next_connection();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->back(), '\0');
    expect_record(got->substr(0, got->size() - 1), "<38>", text);
}

// Which of the paths receives the record: the first that exists, whatever its socket type.
TEST(SyslogTransport, SearchTakesFirstExistingPath)
{
    enum class Kind { missing, datagram, stream };
    struct Case {
        const char* name;
        std::vector<Kind> layout;
        std::size_t receiver;
    };
    const Case cases[] = {
        {"first missing, second datagram", {Kind::missing, Kind::datagram, Kind::datagram}, 1},
        {"two missing, third stream", {Kind::missing, Kind::missing, Kind::stream}, 2},
        {"first datagram wins over second", {Kind::datagram, Kind::datagram}, 0},
        {"first stream wins over datagram", {Kind::stream, Kind::datagram}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto log = capture_log();
        std::vector<std::string> names;
        // These parallel vectors are indexed by position in the path list. A slot holds at most
        // one server, and a missing slot holds neither, so its path names a file that was never
        // created.
        std::vector<std::optional<DatagramServer>> datagrams(c.layout.size());
        std::vector<std::optional<StreamServer>> streams(c.layout.size());
        for (std::size_t i = 0; i < c.layout.size(); ++i) {
            names.push_back(dir / ("s" + std::to_string(i)));
            if (c.layout[i] == Kind::datagram) datagrams[i].emplace(names[i]);
            if (c.layout[i] == Kind::stream) streams[i].emplace(names[i]);
        }
        // The views point into names, which must stay alive until the write returns.
        std::vector<std::string_view> paths(names.begin(), names.end());

        syslog_write(Severity::informational, "hello", paths);

        for (std::size_t i = 0; i < c.layout.size(); ++i) {
            SCOPED_TRACE("path " + std::to_string(i));
            std::optional<std::string> got;
            if (datagrams[i]) got = datagrams[i]->next();
            // Stream records carry the trailing NUL, which is popped so both socket kinds go
            // through the same expect_record.
            if (streams[i]) {
                got = streams[i]->next_connection();
                if (got) {
                    ASSERT_EQ(got->back(), '\0');
                    got->pop_back();
                }
            }
            if (i == c.receiver) {
                ASSERT_TRUE(got);
                expect_record(*got, "<38>", "hello");
            } else {
                // Every slot other than the receiver gets nothing, including an existing socket
                // later in the list.
                EXPECT_FALSE(got);
            }
        }
        // A delivered record logs nothing, even when earlier paths in the list were missing.
        EXPECT_EQ(log.text(), "");
    }
}

TEST(SyslogTransport, AllPathsMissingIsLoggedAsError)
{
    TempDir dir;
    const auto log = capture_log();
    std::string a = dir / "a";
    std::string b = dir / "b";
    std::array<std::string_view, 2> paths = {a, b};

    syslog_write(Severity::informational, "Disconnected from 192.0.2.7:4133", paths);

    // Only when no path exists at all is one ERROR line logged, and the record is dropped.
    EXPECT_EQ(log.text(),
              "[2025-01-05T00:00:00Z ERROR orxd] Impossible to connect to syslog: unix socket paths not found\n");
}

// A socket file whose daemon has gone refuses the connection; that ends the search, so a working
// socket further down the list is not used.
TEST(SyslogTransport, RefusedConnectionEndsTheSearch)
{
    TempDir dir;
    const auto log = capture_log();
    std::string dead = dir / "dead";
    std::string live = dir / "live";
    { Fd gone = bind_socket(dead, SOCK_DGRAM); }
    DatagramServer server(live);
    std::array<std::string_view, 2> paths = {dead, live};

    syslog_write(Severity::informational, "hello", paths);

    // The live socket further down the list receives nothing, because the refusal ends the search.
    EXPECT_FALSE(server.next());
    std::string text = log.text();
    // rfind at position 0 is a starts-with check. Beyond the prefix, the message is only checked
    // to name the dead path and the refusal's strerror text.
    EXPECT_EQ(text.rfind("[2025-01-05T00:00:00Z ERROR orxd] Impossible to connect to syslog: ", 0), 0u) << text;
    EXPECT_NE(text.find(dead), std::string::npos) << text;
    EXPECT_NE(text.find(std::strerror(ECONNREFUSED)), std::string::npos) << text;
}

// ---- a daemon that stops reading or goes away: the record is lost, the caller carries on ----

TEST(SyslogTransport, FullDatagramQueueDoesNotHoldTheCallerForever)
{
    TempDir dir;
    const auto log = capture_log();
    std::string path = dir / "log";
    DatagramServer server(path);  // never reads
    std::array<std::string_view, 1> paths = {path};
    StderrCapture err;

    // The kernel queues a handful of datagrams for a reader that does not read; the call after
    // that must give up rather than wait for the reader.
    int sent = 0;
    // Stops at the first write that reports on standard error. The cap of 10000 ends the loop even
    // if no write ever fails, and the expectations below then fail.
    while (err.text().empty() && sent < 10000) {
        syslog_write(Severity::informational, "hello", paths);
        ++sent;
    }
    std::string text = err.text();
    // Write failures are reported on standard error and never in the log, so the log stays empty.
    EXPECT_EQ(text.rfind("could not write syslog message", 0), 0u) << text;
    EXPECT_EQ(log.text(), "");
    // Earlier datagrams were queued, so records were delivered before the queue filled.
    EXPECT_TRUE(server.next());
}

TEST(SyslogTransport, StreamPeerHangingUpMidRecordIsReportedNotFatal)
{
    TempDir dir;
    const auto log = capture_log();
    std::string path = dir / "log";
    StreamServer server(path);
    std::array<std::string_view, 1> paths = {path};
    // Far more than a socket buffer holds, so the write is still going when the peer hangs up.
    std::string text(8 << 20, 'x');
    std::thread daemon([&] {
        // Bounded so that a writer that never connects fails the test instead of hanging it.
        pollfd waiting{server.fd(), POLLIN, 0};
        // The temporary Fd closes the accepted connection at once, so the peer hangs up while the
        // writer is still partway through the 8 MiB record.
        if (::poll(&waiting, 1, 30000) == 1) Fd(::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    });
    StderrCapture err;

    syslog_write(Severity::informational, text, paths);  // a SIGPIPE here would kill the test

    // Joining before reading err ensures the hang-up has already happened whenever the poll
    // succeeded.
    daemon.join();
    std::string got = err.text();
    // The write failure is reported on standard error, and reaching this line at all shows the
    // hang-up did not end the process.
    EXPECT_EQ(got.rfind("could not write syslog message", 0), 0u) << got;
    EXPECT_EQ(log.text(), "");
}

// ---- audit ----

TEST(Audit, LogsAtInfoWhenEnabledAndAlwaysSendsInformational)
{
    struct Case {
        const char* filter;
        const char* expected_log;
    };
    // audit logs at INFO under the orxd target: "info" and "orxd=debug" let it through, while
    // "warn", "off" and a filter that enables only another target suppress it.
    const Case cases[] = {
        {"info", "[2025-01-05T00:00:00Z INFO  orxd] Disconnected from 192.0.2.7:4133\n"},
        {"orxd=debug", "[2025-01-05T00:00:00Z INFO  orxd] Disconnected from 192.0.2.7:4133\n"},
        {"warn", ""},
        {"off", ""},
        {"libssh=trace", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        TempDir dir;
        const auto log = capture_log(c.filter);
        std::string path = dir / "log";
        DatagramServer server(path);
        std::array<std::string_view, 1> paths = {path};

        audit("Disconnected from 192.0.2.7:4133", paths);

        EXPECT_EQ(log.text(), c.expected_log);
        auto got = server.next();
        ASSERT_TRUE(got);
        // Whatever the filter, the syslog record is always sent, and at informational severity.
        expect_record(*got, "<38>", "Disconnected from 192.0.2.7:4133");
    }
}

}  // namespace
}  // namespace orxd
