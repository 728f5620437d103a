#pragma once
// Starting a session's program on a pseudo-terminal, and learning when it ends.
// Safe in a threaded daemon: posix_spawn runs no code of ours between fork and exec.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/pty.hpp"

namespace orxd {

struct Child {
    pid_t pid = -1;
    Fd pidfd;  // readable once the child has exited; close-on-exec
};

// Runs `program` (argv[0] = program, then `args`) as a session leader whose controlling terminal is the
// pty's slave, with the slave as descriptors 0, 1 and 2 and no other descriptor open. Every signal is back to
// its default action and the signal mask is empty; the environment is `environment` ("NAME=value" entries)
// and nothing else; working directory and identity are the caller's. A program without "/" is looked up
// along the daemon's PATH. The caller keeps `pty` and should close its slave
// once this returns, so that a read on the master fails with EIO when the program's side is gone.
// Errors: Kind::invalid for a NUL in the program, an argument or an environment entry; Kind::system with the errno of the failed
// exec (ENOENT, EACCES, ...) or process creation (EAGAIN, ENOMEM, ...). A failed start leaves no child.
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
