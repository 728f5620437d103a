#pragma once
// A PAM transaction's process ends with the broker that forked it. The parent-death signal alone does
// not hold: the kernel clears it whenever the process's effective uid changes, and modules change it
// (pam_env reading a user's file, pam_unix's helpers, pam_systemd): a transaction that waits in such a
// module after the broker has gone would hold its connection's attempt, and what it was asked, until
// the module gave up. So a thread of the transaction, which runs no module code, watches the broker
// and kills the transaction's process group (the transaction and whatever its modules started) once
// the broker has ended, wherever the modules are.

#include <sys/types.h>

namespace orxd {

// Called in the transaction's process, once it leads its own process group and before any module
// runs. False when the watch could not be set up, or when `broker` is no longer the parent (it ended
// already): the transaction must not run then.
bool watch_broker(pid_t broker) noexcept;

}  // namespace orxd
