#pragma once
// Threads with a stack sized for what runs on them, and giving back the stack a finished phase touched.
// A connection's thread lives as long as the connection; with thousands of them, the default 8 MiB
// reservation per thread and the pages that a key exchange once touched are what the daemon holds
// most of.

#include <cstddef>
#include <memory>
#include <utility>

#include "common/error.hpp"

namespace orxd {

// Connection threads run libssh and OpenSSL (key exchange), Lua (the port configuration) and fmt. Their
// deepest use measured about 24 KiB; the rest is headroom for deeper error paths and for Lua, whose nested calls in a configuration may go 200 C levels deep. A
// thread that goes past it faults on the guard page below instead of writing into a neighbour.
inline constexpr std::size_t kConnectionStackBytes = 1024 * 1024;

struct ThreadBody {
    virtual ~ThreadBody() = default;
    virtual void run() noexcept = 0;
};

// Starts `body` on a detached thread with a stack of `stack_bytes`; on failure the body is destroyed
// without running.
Result<void> start_detached_body(std::unique_ptr<ThreadBody> body, std::size_t stack_bytes);

template <typename F>
Result<void> start_detached(F&& function, std::size_t stack_bytes)
{
    struct Body final : ThreadBody {
        explicit Body(F&& f) : f_(std::forward<F>(f)) {}
        void run() noexcept override { f_(); }
        std::decay_t<F> f_;
    };
    return start_detached_body(std::make_unique<Body>(std::forward<F>(function)), stack_bytes);
}

// Returns to the system the calling thread's stack pages below its current frame: those a deep phase
// (the key exchange) touched once and no later call is likely to reach again. Any of them that is
// reached again comes back as a zeroed page.
void release_unused_stack() noexcept;

}  // namespace orxd
