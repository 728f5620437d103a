// A BREAK as the port service makes it: a timed state on a real pseudo-terminal, driven by the clock the
// test hands in, so the hold is checked without a single sleep.

#include <gtest/gtest.h>

#include "common/pty.hpp"
#include "orxportd/line_break.hpp"
#include "shared/serial.hpp"

namespace orxportd {
namespace {

using Clock = LineBreak::Clock;

struct Device {
    orxd::Pty pty;
    orxcu::SerialPort port;
};

Device open_device()
{
    auto pty = orxd::make_pty();
    EXPECT_TRUE(pty);
    auto port = orxcu::SerialPort::open(pty->slave_path, {});
    EXPECT_TRUE(port) << port.error().describe();
    return {std::move(*pty), std::move(*port)};
}

TEST(LineBreak, TypedBeforeGoesFirstThenTheBreakIsHeldOnTheClockThenTypedAfter)
{
    Device device = open_device();
    LineBreak line;
    auto* alice = reinterpret_cast<AttachedUser*>(0x10);
    auto* bob = reinterpret_cast<AttachedUser*>(0x20);
    const Clock::time_point t0{};

    EXPECT_EQ(line.writable(100), 100u);
    line.request(alice, 6, t0);  // "before" was typed ahead of the request
    EXPECT_EQ(line.writable(100), 6u);
    EXPECT_FALSE(line.advance(device.port, t0));
    line.wrote(6);
    EXPECT_EQ(line.writable(94), 0u);                            // typed after: waits for the BREAK
    EXPECT_FALSE(line.advance(device.port, t0));                 // drained at once: the break is on
    line.request(bob, 94, t0 + std::chrono::milliseconds(100));  // joins the one under way
    EXPECT_EQ(line.wake_at(), t0 + LineBreak::kHold);
    EXPECT_FALSE(line.advance(device.port, t0 + LineBreak::kHold - std::chrono::milliseconds(1)));
    auto outcome = line.advance(device.port, t0 + LineBreak::kHold);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->sent);
    EXPECT_EQ(outcome->asked, (std::vector<AttachedUser*>{alice, bob}));
    EXPECT_FALSE(line.under_way());
    EXPECT_EQ(line.writable(94), 94u);
    EXPECT_EQ(line.wake_at(), std::nullopt);
}

TEST(LineBreak, OutputThatCannotLeaveGivesUpAtTheDrainLimit)
{
    Device device = open_device();
    LineBreak line;
    auto* alice = reinterpret_cast<AttachedUser*>(0x10);
    const Clock::time_point t0{};
    line.request(alice, 10, t0);  // ten bytes the device never takes (flow control)
    EXPECT_FALSE(line.advance(device.port, t0 + LineBreak::kDrainLimit - std::chrono::milliseconds(1)));
    EXPECT_EQ(line.wake_at(), t0 + LineBreak::kDrainLimit);
    auto outcome = line.advance(device.port, t0 + LineBreak::kDrainLimit);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->sent);
    EXPECT_NE(outcome->sent.error().describe().find("does not drain"), std::string::npos);
    EXPECT_EQ(line.writable(10), 10u);
}

TEST(LineBreak, AUserWhoLeftIsNotAnswered)
{
    Device device = open_device();
    LineBreak line;
    auto* alice = reinterpret_cast<AttachedUser*>(0x10);
    auto* bob = reinterpret_cast<AttachedUser*>(0x20);
    const Clock::time_point t0{};
    line.request(alice, 0, t0);
    line.request(bob, 0, t0);
    line.forget(alice);
    EXPECT_FALSE(line.advance(device.port, t0));
    auto outcome = line.advance(device.port, t0 + LineBreak::kHold);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->asked, std::vector<AttachedUser*>{bob});
}

}  // namespace
}  // namespace orxportd
