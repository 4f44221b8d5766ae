// benchsim playing the device under test: an input that follows a relay by a
// wire (--wire and the wire command), seen through our serial library, with
// benchsim's own time stamps for the relay's change and the input's byte.

#include "tests/support/benchsim_process.h"
#include "tests/support/read_within.h"
#include "tests/support/wait_until.h"
#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::readWithin;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Benchsim prints times in milliseconds with three decimals.
constexpr double kPrinted = 0.0015;

TEST(Wire, InputFollowsTheRelayOnAndOff)
{
    BenchsimProcess sim({"--wire", "2.3=7@15"});
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    relaylink::LibraryBinding talvo("TALVO");
    ASSERT_NE(talvo.OPENCOM("COM1:9600,N,8,2"), 0);

    const auto sent = Clock::now();
    relaylink::Relaisout(talvo, 2, 4);
    const auto wired = sim.waitFor(eventIs("wire", {"2.3", "on", "7", "15"}), 5s);
    const auto event = sim.waitFor(eventIs("event", {"135"}), 5s);
    ASSERT_TRUE(wired && event);
    // Without --pace a byte takes no line time: the event goes out exactly
    // the wire's delay after the relay changed on the card.
    EXPECT_NEAR(event->timeMs - wired->timeMs, 15.0, kPrinted);
    EXPECT_EQ(readWithin(talvo, 5s), 135);
    // The input cannot come before its wire's delay has passed since the
    // frame went out; the upper bound is only the wait's own.
    const auto took = Clock::now() - sent;
    EXPECT_GE(took, 15ms);
    EXPECT_LT(took, 5s);

    relaylink::Relaisout(talvo, 2, 0);
    ASSERT_TRUE(sim.waitFor(eventIs("wire", {"2.3", "off", "7", "15"}), 5s));
    EXPECT_EQ(readWithin(talvo, 5s), 64 + 7);
    const auto state = sim.askState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->args[6], std::string(30, '0')) << "input 7 off again";
    talvo.CLOSECOM();
}

// With --pace the stamps are line times: the relay changes when the frame's
// last byte has arrived, four characters after its first, and the event byte
// has reached the program the wire's delay plus its own character later.
// The frame waits whole in the pseudo-terminal (benchsim stalled) before
// benchsim reads it: a sender preempted between two of its calls would
// otherwise leave a gap on the line that the stamps rightly show.
TEST(Wire, PacedStampsShowTheRelayAndTheInputByte)
{
    BenchsimProcess sim({"--pace", "--wire", "1.1=30@20"});
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    relaylink::LibraryBinding talvo("TALVO");
    ASSERT_NE(talvo.OPENCOM("COM1:9600,N,8,2"), 0);
    sim.command("fault stall");
    ASSERT_TRUE(sim.waitFor(eventIs("stall"), 5s));
    relaylink::Relaisout(talvo, 1, 1);
    ASSERT_TRUE(relaybench::testing::waitUntil(
        [&talvo] {
            const auto report = talvo.LINEREPORT();
            return report && report->sent == relaylink::kFrameLength;
        },
        5s))
        << "the library did not hand the frame over";
    sim.command("drain");
    const auto frame = sim.waitFor(eventIs("frame", {"1", "1"}), 5s);
    const auto wired = sim.waitFor(eventIs("wire", {"1.1", "on", "30", "20"}), 5s);
    const auto event = sim.waitFor(eventIs("event", {"158"}), 5s);
    ASSERT_TRUE(frame && wired && event);
    const double characterMs = 11 * 1000.0 / 9600;
    EXPECT_NEAR(wired->timeMs - frame->timeMs, 4 * characterMs, kPrinted);
    EXPECT_NEAR(event->timeMs - wired->timeMs, 20.0 + characterMs, kPrinted);
    EXPECT_EQ(readWithin(talvo, 5s), 158);
    talvo.CLOSECOM();
}

TEST(Wire, CommandsWireAndUnwireOneLine)
{
    BenchsimProcess sim({"--lines", "2"});
    setenv("RELAYBENCH_COM1", sim.slavePath(2).c_str(), 1);
    relaylink::LibraryBinding talvo("TALVO");
    ASSERT_NE(talvo.OPENCOM("COM1:9600,N,8,2"), 0);

    sim.command("L2 wire 4.8=12@0");
    ASSERT_TRUE(sim.askState(2));
    relaylink::Relaisout(talvo, 4, 128);
    EXPECT_EQ(readWithin(talvo, 5s), 128 + 12);

    sim.command("L2 unwire 4.8");
    sim.command("L2 unwire 4.8");
    ASSERT_TRUE(sim.waitFor(
        [](const SimEvent& e) {
            return e.kind == "bad"
                && e.raw.find("unwire 4.8 (no wire from that relay)") != e.raw.npos;
        },
        5s))
        << "a second unwire finds nothing to remove";
    relaylink::Relaisout(talvo, 4, 0);
    ASSERT_TRUE(sim.waitFor(eventIs("card", {"4", "128", "0"}), 5s));
    const auto state = sim.askState(2);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->args[6][11], '1') << "input 12 stays on: its wire is gone";
    for (const auto& e : sim.events())
        EXPECT_FALSE(e.kind == "wire" && e.args[1] == "off") << e.raw;
    talvo.CLOSECOM();
}

} // namespace
