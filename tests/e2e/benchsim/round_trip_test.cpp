// Our serial library (loaded by bare name, as the programs do) on the slave of
// a benchsim line: frames reach the cards, queries are answered at once, event
// bytes arrive, port settings are seen, faults and hangups act on the line.

#include "tests/support/benchsim_process.h"
#include "tests/support/read_within.h"
#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::readWithin;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;

auto is(const std::string& kind, std::vector<std::string> args, int line = 1)
{
    return [=](const SimEvent& e) { return e.kind == kind && e.args == args && e.line == line; };
}

TEST(RoundTrip, PanelFramesReachTheCardsWithThePortSettings)
{
    BenchsimProcess sim;
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    relaylink::LibraryBinding talvo("TALVO");
    ASSERT_NE(talvo.OPENCOM("COM1:9600,N,8,2"), 0);

    for (int card = 1; card <= 4; ++card)
        relaylink::Relaisout(talvo, card, card == 1 ? 64 : card == 3 ? 27 : 0);
    EXPECT_TRUE(sim.waitFor(is("frame", {"1", "64"}), 5s));
    EXPECT_TRUE(sim.waitFor(is("card", {"1", "0", "64"}), 5s));
    EXPECT_TRUE(sim.waitFor(is("frame", {"3", "27"}), 5s));
    EXPECT_TRUE(sim.waitFor(is("frame", {"4", "0"}), 5s));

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
    ASSERT_TRUE(sim.waitFor(is("event", {"158"}, 2), 5s));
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
    EXPECT_TRUE(sim.waitFor(is("query", {"35", "33"}, 2), 5s));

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
    EXPECT_TRUE(sim.waitFor(is("query", {"32", "muted"}), 5s));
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
    ASSERT_TRUE(sim.waitFor(is("card", {"2", "0", "10"}), 5s));
    int errors = 0;
    for (const auto& e : sim.events())
        errors += e.kind == "error";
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
    ASSERT_TRUE(sim.waitFor([](const SimEvent& e) { return e.kind == "hangup"; }, 5s));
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
            = sim.waitFor(is("frame", {std::to_string(card), std::to_string(card)}), 5s);
        ASSERT_TRUE(frame) << "card " << card;
        starts.push_back(frame->timeMs);
    }
    // A frame is five 11-bit characters at 9600 baud: the next cannot start
    // sooner, however fast the program wrote them.
    const double frameMs = 5 * 11 * 1000.0 / 9600;
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], frameMs - 0.002) << "frame " << i + 1;
    talvo.CLOSECOM();
}

} // namespace
