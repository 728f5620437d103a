#pragma once
// The first process of a configuration helper: it runs the evaluation in a child and, once that has ended
// or the caller has asked it to stop, ends every process the evaluation left behind.

#include <chrono>
#include <functional>

namespace orxd {

// Makes this process a child subreaper, runs `evaluate` in a forked child, and waits for the child to end,
// for SIGTERM (the caller's deadline), or for `backstop` to pass (a caller that is gone). Then kills every
// descendant and reaps it, and returns the child's exit status (a child killed by a signal is reported by
// this process ending by the same signal). This process must have one thread: it forks and goes on.
int run_under_warden(const std::function<int()>& evaluate, std::chrono::milliseconds backstop);

}  // namespace orxd
