#include "common/spawn.hpp"

#include "common/spawn_objects.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace orxd {

namespace {

// glibc applies SETSIGDEF and SETSID before the file actions and the signal mask last, so the slave is
// opened by a session leader without a controlling terminal and, lacking O_NOCTTY, becomes it.
int configure(SpawnAttributes& attributes, SpawnFileActions& actions, const std::string& slave_path)
{
    if (attributes.status() != 0) {
        return attributes.status();
    }
    if (actions.status() != 0) {
        return actions.status();
    }
    // Every signal goes back to its default action. The daemon ignores SIGPIPE, and it may itself have been
    // started with SIGHUP ignored (nohup) or SIGINT and SIGQUIT ignored (a background job of a script); an
    // ignored disposition survives exec, and a session program that ignores SIGHUP outlives its hang-up.
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t empty;
    sigemptyset(&empty);
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;

    int rc = ::posix_spawnattr_setflags(attributes.get(), flags);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &empty);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, slave_path.c_str(), O_RDWR, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), 0, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), 0, 2);
    // Our own descriptors are all close-on-exec, but libraries (PAM modules among them) are not always so
    // careful, and nothing of the daemon's may reach the session's program.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    return rc;
}

// The program text goes into a log record; a stray NUL must not end up in it raw.
std::string printable(const std::string& program)
{
    std::string out;
    for (const char c : program) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out;
}

bool has_nul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

void kill_and_reap(pid_t pid) noexcept
{
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

int wait_on(const Child& child, int options, siginfo_t& info)
{
    info = siginfo_t{};
    while (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | options) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

Result<Child> spawn_on_pty(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const Pty& pty)
{
    const std::string failed = "Failed to spawn " + printable(program);
    if (has_nul(program)) {
        return invalid(failed + ": the program name contains a NUL character");
    }
    if (std::any_of(args.begin(), args.end(), has_nul)) {
        return invalid(failed + ": an argument contains a NUL character");
    }
    if (std::any_of(environment.begin(), environment.end(), has_nul)) {
        return invalid(failed + ": an environment entry contains a NUL character");
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const auto& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    SpawnAttributes attributes;
    SpawnFileActions actions;
    if (const int rc = configure(attributes, actions, pty.slave_path); rc != 0) {
        return fail(Error::Kind::system, rc, failed);
    }
    pid_t pid = -1;
    // glibc reports exec failures through the return value and reaps the failed child itself.
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        rc != 0) {
        return fail(Error::Kind::system, rc, failed);
    }

    // Nobody else reaps our children (no waitpid(-1), SIGCHLD not ignored), so the pid still names this
    // child, exited or not, until we reap it through the pidfd. Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++.
    Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (!pidfd) {
        const int err = errno;
        kill_and_reap(pid);
        return fail(Error::Kind::system, err, "Failed to watch spawned " + printable(program));
    }
    return Child{pid, std::move(pidfd)};
}

ExitState check_exit(const Child& child)
{
    siginfo_t info;
    if (wait_on(child, WNOHANG, info) != 0) {
        return ExitState::error;
    }
    // WNOHANG leaves si_pid at zero while the child still runs.
    return info.si_pid == 0 ? ExitState::running : ExitState::exited;
}

Result<ExitStatus> wait_exit(const Child& child)
{
    siginfo_t info;
    if (wait_on(child, 0, info) != 0) {
        const int err = errno;
        return fail(Error::Kind::system, err, "wait for child " + std::to_string(child.pid));
    }
    if (info.si_code == CLD_EXITED) {
        return ExitStatus{.code = info.si_status, .signal = 0};
    }
    return ExitStatus{.code = 0, .signal = info.si_status, .core_dumped = info.si_code == CLD_DUMPED};
}

std::string describe_spawn_error(const Error& error)
{
    return error.describe();
}

}  // namespace orxd
