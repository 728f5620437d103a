#pragma once
// Starting a program, and learning when it ends. Every program the daemon starts (a session's program, the
// PAM broker, the configuration's evaluation) is a description handed to spawn(): posix_spawn runs no code
// of ours between fork and exec, so a start is safe in a threaded daemon, and what the child gets is data
// that can be read in one place rather than code that runs in the child.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/pty.hpp"

namespace orxd {

struct Child {
    pid_t pid = -1;
    Fd pidfd;  // readable once the child has exited; close-on-exec
};

// One descriptor the program starts with. They are set up in the order given, so that one may be a copy
// of a target set up before it.
struct ChildDescriptor {
    int target = -1;        // its number in the program
    int source = -1;        // a copy of this descriptor,
    std::string path = {};  // or, when there is a path, this file opened with `flags`
    int flags = 0;

    static ChildDescriptor copy_of(int from, int to) { return {to, from, {}, 0}; }
    static ChildDescriptor opened(std::string file, int open_flags, int to)
    {
        return {to, -1, std::move(file), open_flags};
    }
};

enum class ProcessGroup {
    inherited,  // the daemon's
    own_group,  // a new group that the program leads: killing the group ends whatever the program started
    // A new session that the program leads, with no controlling terminal: a terminal among its descriptors
    // (opened without O_NOCTTY) becomes its controlling terminal, since the session is made first.
    own_session,
};

struct Program {
    std::string path = {};               // without "/": looked up along the daemon's PATH
    std::vector<std::string> argv = {};  // argv[0] included
    // The whole environment, "NAME=value" entries; nullopt for the daemon's own.
    std::optional<std::vector<std::string>> environment = std::nullopt;
    std::vector<ChildDescriptor> descriptors = {};
    // Every descriptor from this number up is closed, close-on-exec or not; nullopt leaves that to close-on-exec.
    std::optional<int> close_from = std::nullopt;
    // Every signal back to its default action. Otherwise a signal the daemon ignores stays ignored.
    bool default_signal_actions = false;
    ProcessGroup group = ProcessGroup::inherited;
};

// Starts `program` with an empty signal mask (a blocked signal survives exec, and no program expects one),
// the daemon's working directory and identity, and the descriptors the description sets up beside the
// daemon's that are not close-on-exec. `failure` begins the text of any error ("cannot start X").
// Errors: Kind::invalid for a NUL in the path, an argument or an environment entry; Kind::system with the
// errno of a failed set-up, exec (ENOENT, EACCES, ...), process creation (EAGAIN, ENOMEM, ...) or pidfd.
// A failed start leaves no child.
Result<Child> spawn(const Program& program, std::string_view failure);

// Runs `program` (argv[0] = program, then `args`) as a session leader whose controlling terminal is the
// pty's slave, with the slave as descriptors 0, 1 and 2 and no other descriptor open. Every signal is back to
// its default action; the environment is `environment` ("NAME=value" entries) and nothing else. The caller
// keeps `pty` and should close its slave once this returns, so that a read on the master fails with EIO when
// the program's side is gone. Errors as spawn()'s, their text beginning "Failed to spawn <program>".
Result<Child> spawn_on_pty(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const Pty& pty);

enum class ExitState { running, exited, error };

// Never blocks. Reaps the child when it has exited, so call it again only while it says `running`;
// after `exited` the pid is gone and a further call reports `error`.
ExitState check_exit(const Child& child);

// How a reaped child ended: the exit code, or the signal that killed it (0 when it exited by itself)
// and whether it left a core dump.
struct ExitStatus {
    int code = 0;
    int signal = 0;
    bool core_dumped = false;
};

// Blocks until the child has exited, then reaps it. Meant for a pidfd that poll() reported readable, or for
// a background reaper; the same one-reap rule as check_exit applies.
Result<ExitStatus> wait_exit(const Child& child);

// The one-line diagnostic logged under "orxd::pty" when a start fails, for example
// "Failed to spawn /nope: No such file or directory (os error 2)".
std::string describe_spawn_error(const Error& error);

}  // namespace orxd
