// Our serial library (loaded by bare name, as the programs do) on the slave of
// a benchsim line: frames reach the cards, queries are answered at once, event
// bytes arrive, port settings are seen, faults and hangups act on the line.

#include "tests/support/benchsim_process.h"
#include "tests/support/read_within.h"
#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::readWithin;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;

TEST(RoundTrip, PanelFramesReachTheCardsWithThePortSettings)
{
    BenchsimProcess sim;
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    relaylink::LibraryBinding talvo("TALVO");
    ASSERT_NE(talvo.OPENCOM("COM1:9600,N,8,2"), 0);

    for (int card = 1; card <= 4; ++card)
        relaylink::Relaisout(talvo, card, card == 1 ? 64 : card == 3 ? 27 : 0);
    EXPECT_TRUE(sim.waitFor(eventIs("frame", {"1", "64"}, 1), 5s));
    EXPECT_TRUE(sim.waitFor(eventIs("card", {"1", "0", "64"}, 1), 5s));
    EXPECT_TRUE(sim.waitFor(eventIs("frame", {"3", "27"}, 1), 5s));
    EXPECT_TRUE(sim.waitFor(eventIs("frame", {"4", "0"}, 1), 5s));

    const auto state = sim.askState();
    ASSERT_TRUE(state);
    EXPECT_EQ(
        state->args,
        (std::vector<std::string>{"cards", "64", "0", "27", "0", "inputs", std::string(30, '0'),
                                  "errors", "0", "termios", "9600", "8N2"}));
    talvo.CLOSECOM();
}

TEST(RoundTrip, BridgeQueriesAndEventBytesOnASecondLine)
{
    BenchsimProcess sim({"--lines", "2"});
    setenv("RELAYBENCH_COM2", sim.slavePath(2).c_str(), 1);
    relaylink::LibraryBinding merik("MERIK");
    ASSERT_NE(merik.OPENCOM("COM2:9600,N,8,1"), 0);

    // Inputs 1, 9, 10, 24, 25 and 30 on.
    sim.command("L2 inputs 100000001100000000000001100001");
    ASSERT_TRUE(sim.waitFor(eventIs("event", {"158"}, 2), 5s));
    // The event bytes are waiting; take them before querying.
    std::vector<int> events;
    for (int i = 0; i < 6; ++i)
        events.push_back(readWithin(merik, 5s));
    EXPECT_EQ(events, (std::vector<int>{129, 137, 138, 152, 153, 158}));

    const int expected[] = {1, 3, 128, 33};
    for (int g = 0; g < 4; ++g) {
        merik.SENDBYTE(32 + g);
        // Straight after the query, as the bridge reads it.
        EXPECT_EQ(merik.READBYTE(), expected[g]) << "query " << 32 + g;
    }
    EXPECT_TRUE(sim.waitFor(eventIs("query", {"35", "33"}, 2), 5s));

    sim.command("L2 off 9");
    EXPECT_EQ(readWithin(merik, 5s), 64 + 9);
    const auto state = sim.askState(2);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->args.back(), "8N1");
    EXPECT_EQ(state->args[6], "100000000100000000000001100001");

    // Line 1 saw none of it.
    const auto line1 = sim.askState(1);
    ASSERT_TRUE(line1);
    EXPECT_EQ(line1->args[6], std::string(30, '0'));
    merik.CLOSECOM();
}

TEST(RoundTrip, MutedModuleLeavesTheQueryUnanswered)
{
    BenchsimProcess sim;
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    relaylink::LibraryBinding merik("MERIK");
    ASSERT_NE(merik.OPENCOM("COM1:9600,N,8,1"), 0);
    sim.command("on 1");
    ASSERT_EQ(readWithin(merik, 5s), 129);
    sim.command("mute on");
    ASSERT_TRUE(sim.askState());
    merik.SENDBYTE(32);
    EXPECT_EQ(merik.READBYTE(), -1);
    EXPECT_TRUE(sim.waitFor(eventIs("query", {"32", "muted"}, 1), 5s));
    sim.command("mute off");
    ASSERT_TRUE(sim.askState());
    merik.SENDBYTE(32);
    EXPECT_EQ(merik.READBYTE(), 1);
    merik.CLOSECOM();
}

TEST(RoundTrip, DroppedByteBreaksOneFrameAndTheNextIsTaken)
{
    BenchsimProcess sim;
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    relaylink::LibraryBinding talvo("TALVO");
    ASSERT_NE(talvo.OPENCOM("COM1:9600,N,8,2"), 0);
    sim.command("fault drop");
    ASSERT_TRUE(sim.askState());
    relaylink::Relaisout(talvo, 2, 9); // loses its lead byte
    relaylink::Relaisout(talvo, 2, 10);
    ASSERT_TRUE(sim.waitFor(eventIs("card", {"2", "0", "10"}, 1), 5s));
    int errors = 0;
    for (const auto& e : sim.events())
        errors += eventIs("error")(e);
    EXPECT_EQ(errors, 4);
    talvo.CLOSECOM();
}

TEST(RoundTrip, HangupEndsTheProgramsLine)
{
    BenchsimProcess sim;
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    relaylink::LibraryBinding merik("MERIK");
    ASSERT_NE(merik.OPENCOM("COM1:9600,N,8,1"), 0);
    sim.command("hangup");
    ASSERT_TRUE(sim.waitFor(eventIs("hangup"), 5s));
    merik.SENDBYTE(32);
    EXPECT_EQ(merik.READBYTE(), -1);
    // benchsim itself goes on serving commands.
    EXPECT_TRUE(sim.askState());
    merik.CLOSECOM();
}

TEST(RoundTrip, PacedFramesFollowTheLineRate)
{
    BenchsimProcess sim({"--pace"});
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    relaylink::LibraryBinding talvo("TALVO");
    ASSERT_NE(talvo.OPENCOM("COM1:9600,N,8,2"), 0);
    for (int card = 1; card <= 4; ++card)
        relaylink::Relaisout(talvo, card, card);
    std::vector<double> starts;
    for (int card = 1; card <= 4; ++card) {
        const auto frame
            = sim.waitFor(eventIs("frame", {std::to_string(card), std::to_string(card)}, 1), 5s);
        ASSERT_TRUE(frame) << "card " << card;
        starts.push_back(frame->timeMs);
    }
    // A frame is five 11-bit characters at 9600 baud: the next cannot start
    // sooner, however fast the program wrote them (stamps have three decimals,
    // so two differ by up to 0.002 ms in rounding). The library hands the four
    // frames over as one burst and benchsim takes 16 bytes at a time onto its
    // wire, so the frames follow each other back to back: a gap longer than a
    // frame comes only where benchsim woke too late to keep its wire busy,
    // which a busy machine can do to one gap, hardly to all three. So the
    // shortest gap is a frame's time exactly (a byte time counted from 10 or
    // 12 bits misses it by 0.5 ms), and the whole run stays far below what a
    // byte time in the wrong unit would give.
    const double frameMs = 5 * 11 * 1000.0 / 9600;
    double shortest = 1e9;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], frameMs - 0.002) << "frame " << i + 1;
        shortest = std::min(shortest, starts[i] - starts[i - 1]);
    }
    EXPECT_LE(shortest, frameMs + 0.002);
    EXPECT_LT(starts.back() - starts.front(), 1000.0);
    talvo.CLOSECOM();
}

} // namespace
