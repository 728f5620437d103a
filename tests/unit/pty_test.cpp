/*
 * Tests terminal creation and program launching on Linux. It covers make_pty's two ends, window
 * size, flags and raw input mode, client_size's handling of announced sizes, and spawn_on_pty's
 * child setup with exit reporting through check_exit and wait_exit. Children are observed through
 * the master, read until a needle appears or until EIO once no slave holder remains, and through
 * /proc, whose stat, status, fd and children entries are parsed by small helpers. SpawnTest owns
 * one Pty and Child per test, drops its own slave right after starting, and kills any unreaped
 * child in TearDown. ChildSetupTest first puts the test process into a daemon-like signal and
 * descriptor state.
 */
#include "common/pty.hpp"
#include "common/spawn.hpp"
#include "environment.hpp"
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orxd {
namespace {

using namespace std::string_literals;

// Generous: a loaded CI machine may take a while to start a shell. Only a hang ever reaches it.
constexpr int kPatienceMs = 20'000;

// Polls for input, retrying on EINTR with the full timeout each time. It returns false on timeout
// or on any other poll error. It is also used on a pidfd, which becomes readable when the process
// ends.
bool wait_readable(int fd, int timeout_ms = kPatienceMs)
{
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int rc;
    while ((rc = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return rc == 1;
}

// Reads the master until `needle` shows up or, with an empty needle, until every holder of the slave is
// gone (EIO). Gives up after kPatienceMs without output.
std::string read_master(int master, const std::string& needle = {})
{
    std::string out;
    char buf[4096];
    // With an empty needle the loop runs until a read returns 0 or EIO, so the caller gets
    // everything the program wrote before it went away.
    while (needle.empty() || out.find(needle) == std::string::npos) {
        if (!wait_readable(master)) {
            ADD_FAILURE() << "no output from the terminal; so far: " << out;
            break;
        }
        // The master is non-blocking, so a wakeup with nothing to read shows up as EAGAIN and is
        // retried.
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno == EIO) {
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "read from master: " << std::strerror(errno);
            break;
        }
    }
    return out;
}

void write_master(int master, const std::string& bytes)
{
    // An ASSERT in a void helper returns only from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Fields of /proc/<pid>/stat after the command name.
struct ProcStat {
    char state = '?';
    pid_t ppid = 0, pgrp = 0, session = 0;
    // tty_nr is the kernel's encoded device number; the tests split it with major() and minor().
    unsigned int tty_nr = 0;
    pid_t tpgid = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last ')'. The fields then follow in the order state, ppid, pgrp, session, tty_nr,
    // tpgid.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    ProcStat s;
    fields >> s.state >> s.ppid >> s.pgrp >> s.session >> s.tty_nr >> s.tpgid;
    return s;
}

std::string proc_status_field(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 matches only a prefix. The value starts after the colon and any
        // spaces or tabs, and an absent field gives an empty string.
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    return {};
}

std::set<int> open_fds(pid_t pid)
{
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // Each entry's name in /proc/<pid>/fd is a descriptor number.
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Whether some child of `pid` has executed `program`.
bool running_program(pid_t pid, const std::string& program)
{
    // The children file lists the direct children of that one thread, so only the shell's
    // immediate children are seen.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; in >> child;) {
        std::string comm;
        // comm holds the executable's name, so it changes from the shell's to `program` only once
        // the forked child has executed it.
        std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), comm);
        if (comm == program) {
            return true;
        }
    }
    return false;
}

bool is_cloexec(int fd)
{
    // F_GETFD reads the descriptor flags, where close-on-exec lives, not the status flags read
    // with F_GETFL.
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

using testing_support::expect_no_children;
using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(MakePty, GivesBothEndsOfOneTerminalSizedTo24By80)
{
    auto pty = make_pty();
    ASSERT_TRUE(pty) << pty.error().describe();

    // ptsname_r names the slave of this master, and it must match slave_path. stat by path and
    // fstat on the descriptor must also report the same device, so both ends belong to one
    // terminal.
    char name[64];
    ASSERT_EQ(::ptsname_r(pty->master.get(), name, sizeof name), 0);
    EXPECT_EQ(pty->slave_path, name);
    struct stat by_path {};
    struct stat by_fd {};
    ASSERT_EQ(::stat(pty->slave_path.c_str(), &by_path), 0);
    ASSERT_EQ(::fstat(pty->slave.get(), &by_fd), 0);
    EXPECT_EQ(by_path.st_rdev, by_fd.st_rdev);
    EXPECT_TRUE(::isatty(pty->slave.get()));

    // Without an explicit size, the pixel dimensions stay zero.
    winsize size{};
    ASSERT_EQ(::ioctl(pty->slave.get(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_row, 24);
    EXPECT_EQ(size.ws_col, 80);
    EXPECT_EQ(size.ws_xpixel, 0);
    EXPECT_EQ(size.ws_ypixel, 0);

    EXPECT_TRUE(::fcntl(pty->master.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(is_cloexec(pty->master.get()));
    EXPECT_TRUE(is_cloexec(pty->slave.get()));

    // The slave carries bytes both ways through the line discipline.
    ASSERT_EQ(::write(pty->slave.get(), "hi\n", 3), 3);
    // The default output processing turns the slave's line feed into CR LF on the master.
    EXPECT_EQ(read_master(pty->master.get(), "hi\r\n"), "hi\r\n");
}

TEST(MakePty, TakesTheWindowItIsGiven)
{
    auto pty = make_pty({.rows = 43, .columns = 132, .x_pixels = 1188, .y_pixels = 774});
    ASSERT_TRUE(pty) << pty.error().describe();
    winsize size{};
    ASSERT_EQ(::ioctl(pty->slave.get(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_row, 43);
    EXPECT_EQ(size.ws_col, 132);
    EXPECT_EQ(size.ws_xpixel, 1188);
    EXPECT_EQ(size.ws_ypixel, 774);
}

// What a client announces (32-bit fields on the wire) and the window that follows from 60 rows by 200
// columns with pixels 1600x960.
// What a console client's terminal starts with: every byte typed reaches the program as typed (no
// carriage-return translation, no signal or editing characters, no echo), while the program's own
// plain line feeds still return the carriage.
TEST(MakePty, RawInputPassesEveryByteUnchangedAndEchoesNothing)
{
    auto pty = make_pty();
    ASSERT_TRUE(pty) << pty.error().describe();
    ASSERT_TRUE(set_raw_input(pty->slave.get()));
    // The typed bytes are control characters that a default terminal would translate, turn into
    // signals or treat as editing or flow control, followed by a high byte. In raw input mode
    // every one must arrive as sent.
    const std::string typed = "\rshow version\r\x03\x1a\x7f\x04\x11\x13\n\xff";
    ASSERT_EQ(::write(pty->master.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string received;
    char buffer[256];
    // The bytes may arrive over several reads, so reading continues until all have come through.
    while (received.size() < typed.size()) {
        const ssize_t n = ::read(pty->slave.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received, typed);
    // Nothing typed may come back: with echo off, a read on the non-blocking master fails at once
    // with EAGAIN.
    EXPECT_EQ(::read(pty->master.get(), buffer, sizeof buffer), -1) << "the terminal echoed the input";
    EXPECT_EQ(errno, EAGAIN);
    // Output processing stays on, so the program's line feed still arrives as CR LF.
    ASSERT_EQ(::write(pty->slave.get(), "line\n", 5), 5);
    EXPECT_EQ(read_master(pty->master.get(), "line\r\n"), "line\r\n");
}

TEST(ClientSize, ZeroCountsKeepTheirDimensionAndLargeOnesAreCapped)
{
    struct Case {
        const char* name;
        std::uint32_t columns, rows, x_pixels, y_pixels;
        TerminalSize expected;
    };
    // client_size takes columns before rows. A zero count keeps that dimension from `current`; for
    // example, rows 0 with 90 columns gives 60 by 90. Any count above 65535, up to 0xffffffff, is
    // capped at 65535. Zero pixel counts expect TerminalSize's default pixels.
    const Case cases[] = {
        {"every field", 132, 43, 1188, 774, {.rows = 43, .columns = 132, .x_pixels = 1188, .y_pixels = 774}},
        {"no pixels", 132, 43, 0, 0, {.rows = 43, .columns = 132}},
        {"all zero", 0, 0, 0, 0, {.rows = 60, .columns = 200}},
        {"rows unknown", 90, 0, 0, 0, {.rows = 60, .columns = 90}},
        {"columns unknown", 0, 30, 0, 0, {.rows = 30, .columns = 200}},
        {"one by one", 1, 1, 0, 0, {.rows = 1, .columns = 1}},
        {"largest", 65535, 65535, 65535, 65535,
         {.rows = 65535, .columns = 65535, .x_pixels = 65535, .y_pixels = 65535}},
        {"beyond", 65536, 0xffffffff, 70000, 0x80000000,
         {.rows = 65535, .columns = 65535, .x_pixels = 65535, .y_pixels = 65535}},
    };
    const TerminalSize current{.rows = 60, .columns = 200, .x_pixels = 1600, .y_pixels = 960};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalSize got = client_size(current, c.columns, c.rows, c.x_pixels, c.y_pixels);
        EXPECT_EQ(got.rows, c.expected.rows);
        EXPECT_EQ(got.columns, c.expected.columns);
        EXPECT_EQ(got.x_pixels, c.expected.x_pixels);
        EXPECT_EQ(got.y_pixels, c.expected.y_pixels);
    }
}

// A daemon started as a session leader (as by systemd) has no controlling terminal; opening a session's
// terminal must not hand it one, or that session's hang-up would reach the daemon.
TEST(MakePty, NeverBecomesTheCallersControllingTerminal)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports only through its exit code and leaves with _exit. This way the gtest state
    // and buffered output it inherited through fork are never flushed or run a second time.
    if (pid == 0) {
        if (::setsid() < 0) {
            ::_exit(2);
        }
        auto pty = make_pty();
        if (!pty) {
            ::_exit(3);
        }
        // A session leader without a terminal acquires the first one it opens without O_NOCTTY. If
        // /dev/tty then fails with ENXIO, make_pty gave it none.
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::_exit(tty < 0 && errno == ENXIO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: got a controlling terminal, 2: setsid, 3: make_pty";
}

// One program on one fresh terminal. The slave is closed after the start, as the daemon does, so a read on
// the master ends with EIO once the program's side is gone.
class SpawnTest : public ::testing::Test {
protected:
    // The slave is released only after spawn_on_pty has given it to the child. From then on only
    // the child and its descendants hold it, so read_master with an empty needle ends at EIO when
    // they exit. A failed ASSERT returns early, which is why callers wrap start in
    // ASSERT_NO_FATAL_FAILURE.
    void start(const std::string& program, const std::vector<std::string>& args)
    {
        auto pty = make_pty();
        ASSERT_TRUE(pty) << pty.error().describe();
        pty_ = std::move(*pty);
        auto child = spawn_on_pty(program, args, daemon_environment(), pty_);
        ASSERT_TRUE(child) << describe_spawn_error(child.error());
        child_ = std::move(*child);
        // reaped_ is reset on each start because one test may start several programs in turn.
        reaped_ = false;
        pty_.slave.reset();
    }

    // Waits on the pidfd until the child ends and sends SIGKILL if it is still there after
    // kPatienceMs. It then collects the status with wait_exit. A failed wait yields code and
    // signal -1, so later comparisons fail instead of using an empty value.
    ExitStatus reap()
    {
        reaped_ = true;
        if (!wait_readable(child_.pidfd.get())) {
            ADD_FAILURE() << "child " << child_.pid << " did not end";
            ::kill(child_.pid, SIGKILL);
        }
        auto status = wait_exit(child_);
        EXPECT_TRUE(status) << status.error().describe();
        return status.value_or(ExitStatus{.code = -1, .signal = -1});
    }

    // Kills and collects any child the test did not reap, so no program outlives its test even
    // after a failed assertion.
    void TearDown() override
    {
        if (child_.pid > 0 && !reaped_) {
            ::kill(child_.pid, SIGKILL);
            (void)wait_exit(child_);
        }
    }

    int master() const { return pty_.master.get(); }

    Pty pty_;
    Child child_;
    // True once the status has been collected, either by reap or by a check_exit that reported the
    // exit.
    bool reaped_ = false;
};

TEST_F(SpawnTest, ProgramSeesA24By80Terminal)
{
    ASSERT_NO_FATAL_FAILURE(start("/bin/sh", {"-c", "stty size"}));
    // stty size prints rows then columns. The empty needle reads everything up to EIO, after which
    // the child is reaped.
    EXPECT_EQ(read_master(master()), "24 80\r\n");
    EXPECT_EQ(reap().code, 0);
}

// Each resize reaches the running program as the kernel announces it: SIGWINCH to the terminal's
// foreground process group, and the new size on the program's side.
TEST_F(SpawnTest, ResizeSignalsTheProgramWithItsNewSize)
{
    // The trap runs stty size on each SIGWINCH. sh runs traps only between commands, so the short
    // sleeps let it answer soon after each signal.
    ASSERT_NO_FATAL_FAILURE(
        start("/bin/sh", {"-c", "trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done"}));
    // Waiting for ready ensures the trap is installed before the first resize.
    ASSERT_NE(read_master(master(), "ready\r\n").find("ready\r\n"), std::string::npos);
    ASSERT_TRUE(set_window_size(master(), {.rows = 43, .columns = 132}));
    EXPECT_NE(read_master(master(), "43 132\r\n").find("43 132\r\n"), std::string::npos);
    // The second resize also carries pixel sizes, but only rows and columns appear in stty's
    // output.
    ASSERT_TRUE(set_window_size(master(), {.rows = 50, .columns = 100, .x_pixels = 800, .y_pixels = 600}));
    EXPECT_NE(read_master(master(), "50 100\r\n").find("50 100\r\n"), std::string::npos);
}

TEST_F(SpawnTest, ArgumentsArePassedVerbatim)
{
    // With sh -c, the first operand after the command string becomes $0. The empty argument, the
    // one with a space, the glob and the literal $HOME each come back bracketed exactly as passed,
    // showing that nothing expands them on the way.
    const std::vector<std::string> args = {"-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "", "two words", "*", "$HOME"};
    ASSERT_NO_FATAL_FAILURE(start("/bin/sh", args));
    EXPECT_EQ(read_master(master()), "[zero][][two words][*][$HOME]");
}

TEST_F(SpawnTest, InheritsEnvironmentAndWorkingDirectory)
{
    // daemon_environment must carry the variable set here on to the child. The working directory
    // is compared after resolving symbolic links on both sides, with pwd -P and canonical.
    const ScopedEnv marker("ORXD_PTY_TEST_MARKER", "marker value 42");
    const std::string cwd = std::filesystem::current_path().string();
    ASSERT_NO_FATAL_FAILURE(start("/bin/sh", {"-c", "printf '%s|%s' \"$ORXD_PTY_TEST_MARKER\" \"$(pwd -P)\""}));
    EXPECT_EQ(read_master(master()), "marker value 42|" + std::filesystem::canonical(cwd).string());
}

TEST_F(SpawnTest, ProgramGetsTheEnvironmentItIsGivenAndNothingElse)
{
    const ScopedEnv marker("ORXD_PTY_TEST_MARKER", "not passed on");
    auto pty = make_pty();
    ASSERT_TRUE(pty) << pty.error().describe();
    pty_ = std::move(*pty);
    // The environment is given explicitly, so env prints exactly these three entries in order,
    // with the empty value and the spaced value unchanged. The marker set in this process must not
    // appear.
    auto child = spawn_on_pty("/usr/bin/env", {}, {"TERM=vt220", "EMPTY=", "SPACED=a b"}, pty_);
    ASSERT_TRUE(child) << describe_spawn_error(child.error());
    child_ = std::move(*child);
    pty_.slave.reset();
    EXPECT_EQ(read_master(master()), "TERM=vt220\r\nEMPTY=\r\nSPACED=a b\r\n");
    EXPECT_EQ(reap().code, 0);
}

TEST_F(SpawnTest, ProgramWithoutSlashIsSearchedAlongPath)
{
    const TempDir dir;
    // The probe script is executable by its owner only and sits first on PATH. printf is found
    // further along the inherited PATH, or along /usr/bin:/bin if PATH was unset.
    dir.write("orxd-pty-probe", "#!/bin/sh\nprintf 'probe %s' \"$1\"\n", std::filesystem::perms::owner_all);
    const char* old_path = ::getenv("PATH");
    const ScopedEnv path("PATH", dir.path() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string output;
    };
    const Case cases[] = {
        {"orxd-pty-probe", {"one"}, "probe one"},
        {"printf", {"%s-%s", "a", "b"}, "a-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ASSERT_NO_FATAL_FAILURE(start(c.program, c.args));
        EXPECT_EQ(read_master(master()), c.output);
        EXPECT_EQ(reap().code, 0);
    }
}

// Ctrl-C typed by the client reaches the foreground process group through the line discipline: the
// shell's own child dies of SIGINT, and the shell (in the same group) runs its trap.
TEST_F(SpawnTest, InterruptCharacterReachesTheForegroundProcessGroup)
{
    ASSERT_NO_FATAL_FAILURE(
        start("/bin/sh", {"-c", "trap 'echo caught' INT; sleep 100; echo \"sleep ended $?\""}));
    // Wait until sleep has replaced the forked shell: before its exec the child still holds the shell's trap
    // and would swallow the interrupt.
    for (int tries = 0; !running_program(child_.pid, "sleep"); ++tries) {
        // Gives up after about kPatienceMs, checking every 10 ms.
        ASSERT_LT(tries, kPatienceMs / 10) << "sleep never started";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NO_FATAL_FAILURE(write_master(master(), "\x03"));
    const std::string out = read_master(master());
    EXPECT_NE(out.find("caught"), std::string::npos) << out;
    // 130 is 128 plus SIGINT's number 2, the status sh gives for a child killed by SIGINT. The
    // shell itself survives to print it because its trap handles INT.
    EXPECT_NE(out.find("sleep ended 130"), std::string::npos) << out;
}

TEST_F(SpawnTest, ClosingTheMasterHangsUpTheProgram)
{
    ASSERT_NO_FATAL_FAILURE(start("/bin/sleep", {"100"}));
    EXPECT_EQ(check_exit(child_), ExitState::running);
    // start already closed the slave, so closing the master hangs up the terminal, and the
    // kernel's SIGHUP to the session leader ends sleep.
    pty_.master.reset();
    const ExitStatus status = reap();
    EXPECT_EQ(status.signal, SIGHUP);
}

TEST_F(SpawnTest, CheckExitReportsRunningThenExitedAndReaps)
{
    // cat is given without a slash, so it is found along PATH.
    ASSERT_NO_FATAL_FAILURE(start("cat", {}));
    EXPECT_TRUE(is_cloexec(child_.pidfd.get()));
    EXPECT_EQ(check_exit(child_), ExitState::running);

    ASSERT_NO_FATAL_FAILURE(write_master(master(), "\x04"));  // end of file for cat
    // The pidfd turns readable when cat exits. check_exit then reports exited and collects the
    // status itself, as the waitid below confirms.
    ASSERT_TRUE(wait_readable(child_.pidfd.get()));
    EXPECT_EQ(check_exit(child_), ExitState::exited);
    reaped_ = true;

    siginfo_t info{};
    // waitid with WNOHANG on an already collected pid fails with ECHILD.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child_.pid), &info, WEXITED | WNOHANG), -1) << "not reaped";
    EXPECT_EQ(errno, ECHILD);
    // With the child already collected, a further check_exit has nothing to query and reports
    // error.
    EXPECT_EQ(check_exit(child_), ExitState::error);
}

TEST_F(SpawnTest, WaitExitTellsExitCodeFromKillingSignal)
{
    struct Case {
        const char* script;
        ExitStatus expected;
    };
    // kill -TERM $$ makes the shell signal itself, so wait_exit reports signal SIGTERM with code
    // 0. A plain exit gives its code with signal 0.
    const Case cases[] = {
        {"exit 0", {.code = 0, .signal = 0}},
        {"exit 3", {.code = 3, .signal = 0}},
        {"kill -TERM $$", {.code = 0, .signal = SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_NO_FATAL_FAILURE(start("/bin/sh", {"-c", c.script}));
        const ExitStatus status = reap();
        EXPECT_EQ(status.code, c.expected.code);
        EXPECT_EQ(status.signal, c.expected.signal);
    }
}

// What the daemon's own process state must not pass on: its extra descriptors (close-on-exec or not),
// its ignored SIGPIPE and its blocked signals. The shell execs no other program, so /proc shows the child
// itself.
class ChildSetupTest : public SpawnTest {
protected:
    // An ignored disposition and the signal mask both survive fork and exec. That is why the tests
    // below pass only if spawn_on_pty resets them in the child. SetUp saves the old SIGPIPE action
    // and this thread's old mask so TearDown can restore them.
    void SetUp() override
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe_), 0);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask_), 0);

        extra_cloexec_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        extra_inherited_.reset(::open("/dev/null", O_RDONLY));  // as a careless library would
        // Both opens must succeed, or the descriptor check would prove nothing.
        ASSERT_TRUE(extra_cloexec_ && extra_inherited_);

        // The check waits for "ready": while a program is still loading, its loader holds descriptors of its own.
        ASSERT_NO_FATAL_FAILURE(start("/bin/sh", {"-c", "echo ready; read line"}));
        ASSERT_NE(read_master(master(), "ready\r\n").find("ready\r\n"), std::string::npos);
        struct stat st {};
        // The device number is taken by path because start has already closed the fixture's slave
        // descriptor.
        ASSERT_EQ(::stat(pty_.slave_path.c_str(), &st), 0);
        slave_rdev_ = st.st_rdev;
    }

    void TearDown() override
    {
        // The child is killed and collected first; this process's signal state is restored
        // afterwards.
        SpawnTest::TearDown();
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    }

    struct sigaction old_pipe_ {};
    sigset_t old_mask_{};
    Fd extra_cloexec_;
    Fd extra_inherited_;
    dev_t slave_rdev_ = 0;
};

TEST_F(ChildSetupTest, IsSessionLeaderWithTheSlaveAsControllingTerminal)
{
    // For a session leader, the session and process group ids equal its pid. tpgid equal to the
    // pid means its group is the terminal's foreground group, and tty_nr must name the slave's
    // device.
    const auto stat = proc_stat(child_.pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->session, child_.pid);
    EXPECT_EQ(stat->pgrp, child_.pid);
    EXPECT_EQ(stat->tpgid, child_.pid) << "not the terminal's foreground process group";
    EXPECT_EQ(::major(stat->tty_nr), ::major(slave_rdev_));
    EXPECT_EQ(::minor(stat->tty_nr), ::minor(slave_rdev_));
}

TEST_F(ChildSetupTest, HoldsOnlyTheTerminalAsDescriptors)
{
    // Exactly descriptors 0, 1 and 2 must be open, each linking to the slave path. Neither
    // /dev/null descriptor nor the master may reach the child, with close-on-exec or without.
    EXPECT_EQ(open_fds(child_.pid), (std::set<int>{0, 1, 2}));
    for (const int fd : {0, 1, 2}) {
        SCOPED_TRACE(fd);
        const auto link = "/proc/" + std::to_string(child_.pid) + "/fd/" + std::to_string(fd);
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), pty_.slave_path);
    }
}

TEST_F(ChildSetupTest, StartsWithDefaultSigpipeAndEmptySignalMask)
{
    // Mask fields in /proc status are hexadecimal, with signal n at bit n-1; SIGPIPE is 13 on
    // Linux, so its bit is 12.
    const auto bit = [](const std::string& mask, int signal) {
        return (std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1U;
    };
    // Checking the parent first proves the fixture's setting took effect, so a clear bit in the
    // child means its default disposition was restored.
    ASSERT_EQ(bit(proc_status_field(::getpid(), "SigIgn"), SIGPIPE), 1U) << "the fixture should ignore SIGPIPE";
    EXPECT_EQ(bit(proc_status_field(child_.pid, "SigIgn"), SIGPIPE), 0U);
    // A SigBlk of zero means the child starts with no signal blocked, despite the fixture's
    // blocked SIGUSR1.
    EXPECT_EQ(std::stoull(proc_status_field(child_.pid, "SigBlk"), nullptr, 16), 0U);
}

TEST(Spawn, ExecFailuresComeBackAsErrnoAndLeaveNoChild)
{
    const TempDir dir;
    // A file that is readable but not executable, and a directory, both fail with EACCES. The
    // empty name, a missing path and a name absent from PATH fail with ENOENT.
    const std::string not_executable = dir.write("plain", "#!/bin/sh\n", std::filesystem::perms::owner_read);
    struct Case {
        std::string program;
        int error;
    };
    const Case cases[] = {
        {"/nonexistent/orxd-program", ENOENT},
        {"orxd-no-such-program-on-path", ENOENT},
        {"", ENOENT},
        {not_executable, EACCES},
        {dir.path(), EACCES},
    };
    auto pty = make_pty();
    ASSERT_TRUE(pty) << pty.error().describe();
    // One terminal serves every case because no program ever starts. After each failed spawn,
    // expect_no_children checks that no child was left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const auto child = spawn_on_pty(c.program, {"arg"}, daemon_environment(), *pty);
        ASSERT_FALSE(child);
        // The exec's errno comes back as the error's code, with kind system.
        EXPECT_EQ(child.error().kind, Error::Kind::system);
        EXPECT_EQ(child.error().code, c.error) << describe_spawn_error(child.error());
        expect_no_children();
    }
}

TEST(Spawn, DescribesAMissingProgramWithItsOsError)
{
    auto pty = make_pty();
    ASSERT_TRUE(pty) << pty.error().describe();
    const auto child = spawn_on_pty("/nope", {}, daemon_environment(), *pty);
    ASSERT_FALSE(child);
    // The description names the program and adds the OS message with its errno number.
    EXPECT_EQ(describe_spawn_error(child.error()), "Failed to spawn /nope: No such file or directory (os error 2)");
}

TEST(Spawn, NulCharacterInProgramArgumentOrEnvironmentIsRefused)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    // The s suffix keeps each embedded NUL, which would otherwise end the C string. A NUL in the
    // program, inside an argument or as a whole argument must each be refused as invalid.
    const Case cases[] = {
        {"/bin/sh\0-x"s, {"-c", "true"}},
        {"/bin/sh", {"-c", "echo a\0b"s}},
        {"/bin/sh", {"-c", "true", "\0"s}},
    };
    auto pty = make_pty();
    ASSERT_TRUE(pty) << pty.error().describe();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto child = spawn_on_pty(c.program, c.args, daemon_environment(), *pty);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().kind, Error::Kind::invalid);
        const std::string text = describe_spawn_error(child.error());
        // The diagnostic must hold no raw NUL. For the first case, the program's text before the
        // NUL must still lead the message.
        EXPECT_EQ(text.find('\0'), std::string::npos) << "raw NUL in the diagnostic";
        EXPECT_EQ(text.rfind("Failed to spawn /bin/sh", 0), 0U) << text;
        expect_no_children();
    }
    // A NUL inside one environment entry is refused in the same way.
    const auto child = spawn_on_pty("/bin/sh", {"-c", "true"}, {"A=1\0B=2"s}, *pty);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, Error::Kind::invalid);
    expect_no_children();
}

// Sessions start from many connection threads at once; each program must get its own terminal.
TEST(Spawn, ConcurrentStartsEachGetTheirOwnTerminal)
{
    // Four threads each start five programs, and each checks that stdin, stdout and stderr of its
    // child all name that thread's own slave. tty reports the terminal on standard input, and the
    // redirections point standard input at descriptors 1 and 2 in turn. A failed ASSERT in the
    // lambda ends only that thread's rounds.
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int round = 0; round < kRounds; ++round) {
                auto pty = make_pty();
                ASSERT_TRUE(pty) << pty.error().describe();
                auto child = spawn_on_pty("/bin/sh", {"-c", "tty; tty <&1; tty <&2"}, daemon_environment(), *pty);
                ASSERT_TRUE(child) << describe_spawn_error(child.error());
                pty->slave.reset();
                const std::string line = pty->slave_path + "\r\n";
                EXPECT_EQ(read_master(pty->master.get()), line + line + line);
                // The slave was dropped after the spawn, so the read ends at EIO. The pidfd then
                // shows the child has ended before wait_exit collects it.
                ASSERT_TRUE(wait_readable(child->pidfd.get()));
                const auto status = wait_exit(*child);
                ASSERT_TRUE(status);
                EXPECT_EQ(status->code, 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace
}  // namespace orxd
