#include "connection_registry.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace orxd {
namespace {

using namespace std::chrono_literals;

// Whether the registry has written to a connection's wake descriptor within `timeout`.
bool woken(const Registration& r, int timeout_ms)
{
    pollfd p{r.wake_fd(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

Registration admitted(ConnectionRegistry& registry)
{
    auto r = registry.admit(wake_descriptor());
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return std::move(*r);
}

// Admits on another thread, since admission waits while the registry is full.
std::future<Result<Registration>> admit_later(ConnectionRegistry& registry)
{
    return std::async(std::launch::async, [&registry] { return registry.admit(wake_descriptor()); });
}

TEST(ConnectionRegistry, ShedsTheOldestUnauthenticatedConnectionAndWaitsForItToGo)
{
    ConnectionRegistry registry(2);
    std::optional<Registration> first(admitted(registry));
    Registration second = admitted(registry);

    auto third = admit_later(registry);
    ASSERT_TRUE(woken(*first, 5000));
    Wake wake = first->take_wake();
    EXPECT_TRUE(wake.shed);
    EXPECT_FALSE(wake.stopping);
    EXPECT_FALSE(woken(second, 0));
    // Still admitted only once the shed connection has gone.
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
    first.reset();
    auto r3 = third.get();
    ASSERT_TRUE(r3.has_value());

    // A logged-in connection is never shed and no longer counts: the next one is admitted at once,
    // and the one after sheds the oldest that has not logged in.
    second.mark_authenticated();
    std::optional<Registration> fourth(admitted(registry));
    auto fifth = admit_later(registry);
    ASSERT_TRUE(woken(*r3, 5000));
    EXPECT_TRUE(r3->take_wake().shed);
    EXPECT_FALSE(woken(second, 0));
    EXPECT_FALSE(woken(*fourth, 0));
    r3->mark_authenticated();  // logged in before it acted on the shedding: it stays
    ASSERT_TRUE(fifth.get().has_value());
    EXPECT_FALSE(woken(*fourth, 0));
}

TEST(ConnectionRegistry, ShedsTheNextOldestWhenTheFirstIsSlowToGo)
{
    ConnectionRegistry registry(2);
    Registration stuck = admitted(registry);
    std::optional<Registration> next(admitted(registry));
    auto third = admit_later(registry);
    ASSERT_TRUE(woken(stuck, 5000));
    ASSERT_TRUE(woken(*next, 5000));
    EXPECT_TRUE(next->take_wake().shed);
    next.reset();
    EXPECT_TRUE(third.get().has_value());
}

TEST(ConnectionRegistry, StopWakesEveryConnectionAndNeverTouchesADescriptorOfOneThatLeft)
{
    ConnectionRegistry registry(4);
    auto gone = std::make_optional(admitted(registry));
    const int number = gone->wake_fd();
    gone.reset();
    // The number is handed out again, here to a socket that stands for a terminal or a client.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_TRUE(ends[0] == number || ends[1] == number);
    const int other_end = ends[0] == number ? ends[1] : ends[0];

    std::optional<Registration> live(admitted(registry));
    live->mark_authenticated();
    Registration waiting = admitted(registry);
    auto stopper = std::async(std::launch::async, [&registry] { registry.stop_all(); });
    ASSERT_TRUE(woken(*live, 5000));
    ASSERT_TRUE(woken(waiting, 5000));
    EXPECT_TRUE(live->take_wake().stopping);
    Wake wake = waiting.take_wake();
    EXPECT_TRUE(wake.stopping);
    EXPECT_FALSE(wake.shed);
    // stop_all waits for every connection to end.
    EXPECT_EQ(stopper.wait_for(100ms), std::future_status::timeout);
    live.reset();
    { Registration leaving(std::move(waiting)); }
    stopper.get();
    EXPECT_FALSE(registry.admit(wake_descriptor()).has_value());

    pollfd p{other_end, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the stop wrote into a descriptor that no connection owns";
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace orxd
