#include "pam/broker_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/fd.hpp"

namespace orxd {

namespace {

// A poll and two kills take a few hundred bytes: no need for the default 8 MiB of address space.
constexpr std::size_t kWatchStackBytes = 64 * 1024;

void* watch(void* argument) noexcept
{
    const int broker = static_cast<int>(reinterpret_cast<intptr_t>(argument));  // a pidfd: readable once it ends
    pollfd ended{broker, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {}
    // A module closed the descriptor: nothing tells of the broker's end any more, and nothing else may
    // be taken for it.
    if ((ended.revents & POLLNVAL) != 0) return nullptr;
    // Its real uid is still root's whatever the modules did to the effective one, so the group can be
    // signalled; the process itself, in case it is not: it leads the group.
    ::kill(0, SIGKILL);
    ::kill(::getpid(), SIGKILL);
    return nullptr;
}

}  // namespace

bool watch_broker(pid_t broker) noexcept
{
    // glibc declares pidfd_open only from 2.36 on; the system call is older.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, broker, 0)));
    if (!pidfd) return false;
    // Opened after the broker ended, the descriptor would name whatever process took its pid next.
    if (::getppid() != broker) return false;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, kWatchStackBytes);
    // Every signal stays with the thread that runs the modules, as they expect: the watch blocks them all.
    sigset_t all;
    sigset_t kept;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &kept);
    pthread_t thread;
    void* argument = reinterpret_cast<void*>(intptr_t{pidfd.get()});
    const bool started = ::pthread_create(&thread, &attributes, watch, argument) == 0;
    if (started) pidfd.release();  // the watch's for the life of the process
    ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    ::pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace orxd
