// A command that the configuration starts with `setsid ... &` leaves the helper's process group, so a
// group kill at the deadline misses it, and once its parent has gone it is re-parented above the helper,
// out of reach. The helper therefore makes itself a child subreaper (PR_SET_CHILD_SUBREAPER): every
// orphan among its descendants becomes its child instead of init's, whatever session or group it moved
// to. Killing the children it has, reaping one, and looking again until none is left then ends them all:
// a descendant's own children come to the warden as soon as their parent dies.
//
// Only the helper is a subreaper, never the daemon or the port service: they reap their children by
// pidfd or by pid, and orphans of unrelated sessions re-parented to them would never be reaped. The
// evaluation runs in a child of the warden, so the warden itself runs no Lua and no command, and is
// still there to sweep when the evaluation is killed. A cgroup would also catch a process that escapes
// by other means, but the daemon does not always get one to itself; the subreaper works everywhere.

#include "config/helper_warden.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orxd {

namespace {

// This process's children as the kernel lists them; nullopt when it cannot (no /proc).
std::optional<std::vector<pid_t>> children_of_this_process()
{
    const std::string pid = std::to_string(::getpid());
    std::ifstream list("/proc/" + pid + "/task/" + pid + "/children");
    if (!list) return std::nullopt;
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) children.push_back(child);
    return children;
}

// Kills and reaps every descendant. Without /proc the children cannot be listed: the process group is
// killed instead, this process with it, which still ends every descendant that stayed in the group.
void end_every_descendant()
{
    for (;;) {
        const auto children = children_of_this_process();
        if (!children) {
            ::kill(0, SIGKILL);
            return;
        }
        for (const pid_t child : *children) ::kill(child, SIGKILL);
        if (::waitpid(-1, nullptr, __WALL) < 0 && errno == ECHILD) return;
    }
}

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    return set;
}

// Waits for the evaluation to end, SIGTERM or the backstop; the evaluation's wait status, or nullopt when
// it was still running (it is then killed with the rest).
std::optional<int> wait_for_evaluation(pid_t evaluation, std::chrono::milliseconds backstop)
{
    const sigset_t set = stop_signals();
    const auto until = std::chrono::steady_clock::now() + backstop;
    for (;;) {
        int status = 0;
        if (::waitpid(evaluation, &status, WNOHANG) == evaluation) return status;
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= left.zero()) return std::nullopt;
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        const timespec timeout{seconds.count(), std::chrono::nanoseconds(left - seconds).count()};
        siginfo_t info{};
        if (::sigtimedwait(&set, &info, &timeout) == SIGTERM) return std::nullopt;
    }
}

}  // namespace

int run_under_warden(const std::function<int()>& evaluate, std::chrono::milliseconds backstop)
{
    // Blocked before the fork, so that neither the end of the evaluation nor the caller's SIGTERM can
    // come before the wait for them starts.
    const sigset_t set = stop_signals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &set, &before);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return EXIT_FAILURE;
    const pid_t evaluation = ::fork();
    if (evaluation < 0) return EXIT_FAILURE;
    if (evaluation == 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        std::exit(evaluate());
    }
    const std::optional<int> status = wait_for_evaluation(evaluation, backstop);
    end_every_descendant();
    if (!status) return EXIT_FAILURE;
    if (WIFSIGNALED(*status)) {
        // Only that signal unblocked: a SIGTERM the caller sent meanwhile must not stand in for it.
        sigset_t own;
        sigemptyset(&own);
        sigaddset(&own, WTERMSIG(*status));
        ::signal(WTERMSIG(*status), SIG_DFL);
        ::sigprocmask(SIG_UNBLOCK, &own, nullptr);
        ::raise(WTERMSIG(*status));
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : EXIT_FAILURE;
}

}  // namespace orxd
