/*
 * Tests start_detached and release_unused_stack by running a body on a detached thread that hands
 * back a StackReport through a promise. The body reads its own stack size, touches a deep region
 * with touch_deep, and counts resident pages with mincore before and after release_unused_stack. A
 * canary in the body's own frame checks that the release leaves live frames alone, and a separate
 * test checks that the body runs once and its captured state is destroyed afterwards.
 */
#include "common/thread.hpp"

#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <vector>

namespace orxd {
namespace {

struct StackReport {
    std::size_t size = 0;
    bool canary_intact = false;
    std::size_t resident_before = 0;  // pages of the deep region in memory after touching it
    std::size_t resident_after = 0;   // and after the release
    std::size_t pages = 0;
};

std::size_t resident_pages(std::uintptr_t low, std::uintptr_t high)
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds low up and high down to page boundaries so only whole pages inside the range are
    // counted; mincore needs a page-aligned start.
    low = (low + page - 1) & ~(page - 1);
    high &= ~(page - 1);
    if (high <= low) return 0;
    std::vector<unsigned char> map((high - low) / page);
    if (::mincore(reinterpret_cast<void*>(low), high - low, map.data()) != 0) return 0;
    std::size_t n = 0;
    // Bit 0 of each mincore entry marks a page as resident.
    for (unsigned char m : map) n += m & 1U;
    return n;
}

// Touches `bytes` of stack below the caller's frame and returns the lowest and highest address touched.
[[gnu::noinline]] std::pair<std::uintptr_t, std::uintptr_t> touch_deep(std::size_t bytes)
{
    char* deep = static_cast<char*>(alloca(bytes));
    std::memset(deep, 0x5a, bytes);
    // The empty asm takes deep as an input and clobbers memory, so the compiler cannot drop the
    // memset of a buffer nothing reads.
    asm volatile("" : : "r"(deep) : "memory");
    return {reinterpret_cast<std::uintptr_t>(deep), reinterpret_cast<std::uintptr_t>(deep) + bytes};
}

StackReport run_on_thread(std::size_t stack_bytes, std::size_t deep_bytes)
{
    std::promise<StackReport> promise;
    auto future = promise.get_future();
    auto started = start_detached(
        [&promise, deep_bytes]() {
            StackReport report;
            pthread_attr_t attributes;
            void* lowest = nullptr;
            if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
                ::pthread_attr_getstack(&attributes, &lowest, &report.size);
                ::pthread_attr_destroy(&attributes);
            }
            volatile std::uint64_t canary = 0x0123456789abcdefULL;
            auto [low, high] = touch_deep(deep_bytes);
            // The region below this frame by more than what the release keeps (two pages and more).
            const std::uintptr_t top = high - 16 * 1024;
            report.pages = (top - low) / static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            report.resident_before = resident_pages(low, top);
            release_unused_stack();
            report.resident_after = resident_pages(low, top);
            // The canary sits in this frame, above the released region, so an intact value shows
            // the release left live stack alone.
            report.canary_intact = canary == 0x0123456789abcdefULL;
            promise.set_value(report);
        },
        stack_bytes);
    EXPECT_TRUE(started.has_value());
    // Blocks until the detached thread sets the report; start_detached gives no handle to join.
    return future.get();
}

TEST(ThreadTest, StackHasTheRequestedSize)
{
    for (std::size_t bytes : {std::size_t{128 * 1024}, kConnectionStackBytes, std::size_t{1024 * 1024}}) {
        SCOPED_TRACE(bytes);
        StackReport report = run_on_thread(bytes, 32 * 1024);
        EXPECT_GE(report.size, bytes);
        // The actual stack may be rounded up, but by less than 64 KiB.
        EXPECT_LT(report.size, bytes + 64 * 1024);
    }
}

TEST(ThreadTest, ReleaseDropsTheDeepPagesAndKeepsLiveFrames)
{
    StackReport report = run_on_thread(kConnectionStackBytes, 160 * 1024);
    // 160 KiB touched minus the 16 KiB kept leaves well over 16 pages to inspect.
    ASSERT_GT(report.pages, 16U);
    EXPECT_GE(report.resident_before, report.pages - 1);
    // Every page of the deep region must be out of memory after the release.
    EXPECT_EQ(report.resident_after, 0U);
    EXPECT_TRUE(report.canary_intact);
}

TEST(ThreadTest, BodyRunsOnceAndIsDestroyed)
{
    auto alive = std::make_shared<std::atomic<int>>(0);
    std::promise<void> done;
    auto future = done.get_future();
    struct Guard {
        std::shared_ptr<std::atomic<int>> count;
    };
    auto started = start_detached([guard = Guard{alive}, &done]() { guard.count->fetch_add(1); done.set_value(); },
                                  kConnectionStackBytes);
    ASSERT_TRUE(started.has_value());
    future.get();
    // The thread drops its copy of the body after running it.
    for (int i = 0; i < 1000 && alive.use_count() > 1; ++i) ::usleep(1000);
    EXPECT_EQ(alive->load(), 1);
    EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace orxd
