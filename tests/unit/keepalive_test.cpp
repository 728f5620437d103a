/*
 * Drives a KeepaliveTimer through scripted timelines and checks what it reports at each point.
 * Each case builds a fresh timer at a fixed start and plays its steps in order. Packets are fed to
 * heard, which answers whether they count as the client's own activity. Checks call check, which
 * says whether nothing, a probe or giving up is due. Probe-outs call probe_sent, and only after
 * that call is an answer awaited. A second test follows deadline, the next moment at which check
 * has something to do.
 */
#include "keepalive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orxd {
namespace {

using Due = KeepaliveTimer::Due;
using std::chrono::seconds;

// One step of a client's life, at a second after the connection was accepted.
struct Step {
    // Seconds after start; within one case the steps must not go back in time.
    int at;
    // Each kind uses different fields: packets uses count and own, check uses due, and probe_out
    // uses none.
    enum Kind { packets, check, probe_out } kind;
    int count = 0;     // packets: how many arrived
    bool own = false;  // packets: expected to count as the client's own activity
    Due due = Due::nothing;  // check: what is expected to be due
};

// The helpers keep the case tables short, one call per step.
Step heard(int at, int count, bool own) { return {at, Step::packets, count, own}; }
Step due(int at, Due what) { return {at, Step::check, 0, false, what}; }
Step sent(int at) { return {at, Step::probe_out}; }

struct KeepaliveCase {
    const char* what;
    std::vector<Step> steps;
};

// With the default settings, silence brings probes at 30, 60 and 90 s and giving up at 120 s. A
// single packet after a sent probe is an answer: heard returns false, yet the silence restarts
// from it.
TEST(Keepalive, ProbesAfterSilenceAndGivesUpOnlyWhenNothingAtAllComesBack)
{
    const KeepaliveCase cases[] = {
        {"a vanished client is probed three times, then given up after two minutes",
         {due(29, Due::nothing), due(30, Due::probe), sent(30), due(59, Due::nothing), due(60, Due::probe), sent(60),
          due(90, Due::probe), sent(90), due(119, Due::nothing), due(120, Due::give_up), due(500, Due::give_up)}},
        {"an answer is not the client's own activity, and starts the silence anew",
         {due(30, Due::probe), sent(30), heard(31, 1, false), due(60, Due::nothing), due(61, Due::probe), sent(61),
          heard(61, 1, false), due(91, Due::probe)}},
        {"an answer with other packets counts as activity", {due(30, Due::probe), sent(30), heard(31, 3, true)}},
        {"a client that answers every probe is never given up",
         {due(30, Due::probe), sent(30), heard(30, 1, false), due(60, Due::probe), sent(60), heard(60, 1, false),
          due(90, Due::probe), sent(90), heard(90, 1, false), due(120, Due::probe), sent(120), heard(120, 1, false),
          due(150, Due::probe)}},
        {"a late answer, after two unanswered probes, still saves the connection",
         {due(30, Due::probe), sent(30), due(60, Due::probe), due(90, Due::probe), heard(100, 1, false),
          due(129, Due::nothing), due(130, Due::probe)}},
        {"a probe that could not go out expects no answer: the next packet is the client's own",
         {due(30, Due::probe), heard(35, 1, true)}},
        {"packets of the client's own reset the silence without any probe",
         {heard(20, 2, true), due(49, Due::nothing), due(50, Due::probe)}},
        {"no packets is no news", {heard(10, 0, false), due(30, Due::probe)}},
    };
    // Each case runs under its own timer, so no state leaks from one case to the next.
    for (const KeepaliveCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = KeepaliveTimer::Clock::time_point{} + seconds(1000);
        KeepaliveTimer timer(KeepaliveSettings{}, start);
        for (const Step& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.at) + " s");
            const auto now = start + seconds(step.at);
            switch (step.kind) {
            case Step::packets:
                // A count of 0 must return false and leave the silence running, as the "no packets
                // is no news" case shows.
                EXPECT_EQ(timer.heard(static_cast<std::uint64_t>(step.count), now), step.own);
                break;
            case Step::check:
                EXPECT_EQ(timer.check(now), step.due);
                break;
            case Step::probe_out:
                // Only this call makes the timer await an answer. A probe that was due but never
                // marked sent leaves the next packet counted as the client's own.
                timer.probe_sent();
                break;
            }
        }
    }
}

TEST(Keepalive, DeadlineIsTheNextStep)
{
    const auto start = KeepaliveTimer::Clock::time_point{};
    // A 2 s interval is used here so the deadlines are easy to follow.
    KeepaliveTimer timer(KeepaliveSettings{seconds(2), 3}, start);
    EXPECT_EQ(timer.deadline(), start + seconds(2));
    // A due probe moves the deadline one interval on: 2 → 4.
    EXPECT_EQ(timer.check(start + seconds(2)), Due::probe);
    EXPECT_EQ(timer.deadline(), start + seconds(4));
    // A packet at 3 s restarts the silence, so the deadline becomes 3 + 2 = 5.
    timer.heard(1, start + seconds(3));
    EXPECT_EQ(timer.deadline(), start + seconds(5));
    EXPECT_EQ(KeepaliveSettings{}.give_up_after(), seconds(120));
}

}  // namespace
}  // namespace orxd
