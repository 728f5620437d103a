#include "common/thread.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace orxd {

namespace {

// Room below this function's frame for its own locals and the system call it makes, which must not lose
// the page they are on while they run.
constexpr std::uintptr_t kKeptBelowFrame = 1024;

void* run_body(void* body) noexcept
{
    std::unique_ptr<ThreadBody>(static_cast<ThreadBody*>(body))->run();
    return nullptr;
}

}  // namespace

Result<void> start_detached_body(std::unique_ptr<ThreadBody> body, std::size_t stack_bytes)
{
    pthread_attr_t attributes;
    if (int rc = ::pthread_attr_init(&attributes); rc != 0) return fail(Error::Kind::system, rc, "cannot start a thread");
    int rc = ::pthread_attr_setstacksize(&attributes, stack_bytes);
    if (rc == 0) rc = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attributes, run_body, body.get());
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) return fail(Error::Kind::system, rc, "cannot start a thread");
    body.release();  // the thread owns it now
    return {};
}

void release_unused_stack() noexcept
{
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
    void* lowest = nullptr;
    std::size_t size = 0;
    int rc = ::pthread_attr_getstack(&attributes, &lowest, &size);
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The frame address, not a local's: sanitizers may keep locals off the stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<std::uintptr_t>(lowest);
    if (here >= bottom + size || here < bottom + kKeptBelowFrame + page) return;
    const std::uintptr_t end = (here - kKeptBelowFrame) & ~(page - 1);
    // The stack grows down: everything between its lowest address and `end` is below every live frame.
    [[maybe_unused]] int ignored = ::madvise(lowest, end - bottom, MADV_DONTNEED);
}

}  // namespace orxd
