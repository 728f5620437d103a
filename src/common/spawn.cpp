#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

extern char** environ;

namespace orxd {

namespace {

// posix_spawn's attribute and file-action objects are plain values that need a destroy call once initialised.
class SpawnAttributes {
public:
    SpawnAttributes() noexcept : status_(::posix_spawnattr_init(&value_)) {}
    ~SpawnAttributes()
    {
        if (status_ == 0) ::posix_spawnattr_destroy(&value_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    int status() const noexcept { return status_; }
    posix_spawnattr_t* get() noexcept { return &value_; }

private:
    posix_spawnattr_t value_;
    int status_;
};

class SpawnFileActions {
public:
    SpawnFileActions() noexcept : status_(::posix_spawn_file_actions_init(&value_)) {}
    ~SpawnFileActions()
    {
        if (status_ == 0) ::posix_spawn_file_actions_destroy(&value_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    int status() const noexcept { return status_; }
    posix_spawn_file_actions_t* get() noexcept { return &value_; }

private:
    posix_spawn_file_actions_t value_;
    int status_;
};

// glibc's child makes the session or group and restores the default actions before the file actions, and
// sets the signal mask last, just before the exec.
int set_attributes(const Program& program, SpawnAttributes& attributes)
{
    if (attributes.status() != 0) return attributes.status();
    posix_spawnattr_t* attr = attributes.get();
    short flags = POSIX_SPAWN_SETSIGMASK;
    sigset_t empty;
    ::sigemptyset(&empty);
    int rc = ::posix_spawnattr_setsigmask(attr, &empty);
    if (rc == 0 && program.default_signal_actions) {
        flags |= POSIX_SPAWN_SETSIGDEF;
        sigset_t every;
        ::sigfillset(&every);
        rc = ::posix_spawnattr_setsigdefault(attr, &every);
    }
    if (rc == 0 && program.group == ProcessGroup::own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        rc = ::posix_spawnattr_setpgroup(attr, 0);
    }
    if (program.group == ProcessGroup::own_session) flags |= POSIX_SPAWN_SETSID;
    if (rc == 0) rc = ::posix_spawnattr_setflags(attr, flags);
    return rc;
}

int set_file_actions(const Program& program, SpawnFileActions& actions)
{
    if (actions.status() != 0) return actions.status();
    int rc = 0;
    for (const ChildDescriptor& d : program.descriptors) {
        rc = d.path.empty() ? ::posix_spawn_file_actions_adddup2(actions.get(), d.source, d.target)
                            : ::posix_spawn_file_actions_addopen(actions.get(), d.target, d.path.c_str(), d.flags, 0);
        if (rc != 0) return rc;
    }
    if (program.close_from) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), *program.close_from);
    return rc;
}

bool has_nul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// What exec takes: pointers into `texts`, then a null pointer.
std::vector<char*> pointers_to(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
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

Result<Child> spawn(const Program& program, std::string_view failure)
{
    const std::string failed(failure);
    if (has_nul(program.path)) {
        return invalid(failed + ": the program name contains a NUL character");
    }
    if (std::any_of(program.argv.begin(), program.argv.end(), has_nul)) {
        return invalid(failed + ": an argument contains a NUL character");
    }
    if (program.environment && std::any_of(program.environment->begin(), program.environment->end(), has_nul)) {
        return invalid(failed + ": an environment entry contains a NUL character");
    }
    std::vector<char*> argv = pointers_to(program.argv);
    std::vector<char*> envp = program.environment ? pointers_to(*program.environment) : std::vector<char*>{};

    SpawnAttributes attributes;
    SpawnFileActions actions;
    int rc = set_attributes(program, attributes);
    if (rc == 0) rc = set_file_actions(program, actions);
    if (rc != 0) return fail(Error::Kind::system, rc, failed);
    pid_t pid = -1;
    // glibc reports exec failures through the return value and reaps the failed child itself.
    rc = ::posix_spawnp(&pid, program.path.c_str(), actions.get(), attributes.get(), argv.data(),
                        program.environment ? envp.data() : environ);
    if (rc != 0) return fail(Error::Kind::system, rc, failed);

    // Nobody else reaps our children (no waitpid(-1), SIGCHLD not ignored), so the pid still names this
    // child, exited or not, until we reap it through the pidfd. Through syscall(): glibc 2.36's <sys/pidfd.h>
    // declares pidfd_open without C linkage for C++.
    Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (!pidfd) {
        const int err = errno;
        kill_and_reap(pid);
        return fail(Error::Kind::system, err, failed + ": cannot watch the child");
    }
    return Child{pid, std::move(pidfd)};
}

Result<Child> spawn_on_pty(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const Pty& pty)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const Program session{
        .path = program,
        .argv = std::move(argv),
        .environment = environment,
        // The slave, opened by the new session's leader, becomes its controlling terminal.
        .descriptors = {ChildDescriptor::opened(pty.slave_path, O_RDWR, 0), ChildDescriptor::copy_of(0, 1),
                        ChildDescriptor::copy_of(0, 2)},
        // Our own descriptors are all close-on-exec, but libraries (PAM modules among them) are not always so
        // careful, and nothing of the daemon's may reach the session's program.
        .close_from = 3,
        // The daemon ignores SIGPIPE, and it may itself have been started with SIGHUP ignored (nohup) or SIGINT
        // and SIGQUIT ignored (a background job of a script); an ignored disposition survives exec, and a
        // session program that ignores SIGHUP outlives its hang-up.
        .default_signal_actions = true,
        .group = ProcessGroup::own_session,
    };
    return spawn(session, "Failed to spawn " + printable(program));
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
