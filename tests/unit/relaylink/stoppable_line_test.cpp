// The line of a stopping program: once stopped it closes the port exactly once
// and lets nothing more reach the library; a pending stop refuses new opens,
// sends and reads, but lets the unload's close through.
#include "tests/support/recording_line.h"
#include "relaylink/relay_frame.h"
#include "relaylink/stoppable_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using relaybench::testing::RecordingLine;
using relaylink::StoppableLine;

bool g_pending = false;
bool stopPending()
{
    return g_pending;
}

struct StopCase {
    const char* name;
    std::vector<std::string> steps; // "open COM1", "close", "send 5", "read", "stop", "pend"
    std::vector<std::string> library; // what reached the wrapped line, in order
    std::string results; // OPENCOM and READBYTE results, blank-separated
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StoppableLineTest : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override { g_pending = false; }
    void TearDown() override { g_pending = false; }
};

TEST_P(StoppableLineTest, Journal)
{
    RecordingLine library;
    library.failingPorts = {"COM3"};
    library.incoming = {7};
    StoppableLine line(library, &stopPending);
    std::ostringstream results;
    for (const std::string& step : GetParam().steps) {
        if (step.rfind("open ", 0) == 0)
            results << line.OPENCOM((step.substr(5) + ":9600,N,8,2").c_str()) << ' ';
        else if (step == "close")
            line.CLOSECOM();
        else if (step.rfind("send ", 0) == 0)
            line.SENDBYTE(std::stoi(step.substr(5)));
        else if (step == "read")
            results << line.READBYTE() << ' ';
        else if (step == "stop")
            line.stop();
        else if (step == "pend")
            g_pending = true;
        else if (step == "begin")
            line.wholeBegins();
        else if (step == "end")
            line.wholeEnds();
    }
    std::vector<std::string> reached;
    for (const std::string& entry : library.journal())
        reached.push_back(entry.substr(0, entry.find(':')));
    EXPECT_EQ(reached, GetParam().library);
    EXPECT_EQ(results.str(), GetParam().results);
}

const StopCase kStopCases[] = {
    {"PassesEverythingUntilStopped",
     {"open COM1", "send 5", "read", "close"},
     {"OPENCOM COM1", "SENDBYTE 5", "READBYTE", "CLOSECOM"},
     "1 7 "},
    {"StopWithAPortOpenClosesItOnce",
     {"open COM1", "stop", "stop"},
     {"OPENCOM COM1", "CLOSECOM"},
     "1 "},
    // The window's unload closed the port: the stop adds no second close.
    {"StopAfterTheUnloadClosesNothingMore",
     {"open COM2", "close", "stop"},
     {"OPENCOM COM2", "CLOSECOM"},
     "1 "},
    {"FailedOpenLeavesNothingToClose", {"open COM3", "stop"}, {"OPENCOM COM3"}, "0 "},
    {"NothingReachesTheLibraryAfterTheStop",
     {"stop", "open COM1", "close", "send 27", "read"},
     {},
     "0 -1 "},
    // A stop signal came but is not handled yet: a search caught between two
    // attempts opens nothing more, a query round sends no further byte and
    // waits for no answer; the unload's close still gets through.
    {"PendingStopRefusesOpensSendsAndReads",
     {"open COM1", "pend", "send 33", "read", "close", "open COM2", "stop"},
     {"OPENCOM COM1", "CLOSECOM"},
     "1 -1 0 "},
    {"PendingStopWithThePortStillOpen",
     {"open COM4", "pend", "open COM1", "stop", "send 9"},
     {"OPENCOM COM4", "CLOSECOM"},
     "1 0 "},
    // A stop signal that comes while a frame or a step goes out lets it
    // finish (no card gets half a frame, the cards never hold half a step);
    // the next send is refused.
    {"PendingStopLetsAWholeSendFinish",
     {"open COM1", "begin", "send 27", "pend", "send 1", "end", "send 5", "close"},
     {"OPENCOM COM1", "SENDBYTE 27", "SENDBYTE 1", "CLOSECOM"},
     "1 "},
    {"AWholeSendBegunAfterTheStopSendsNothing",
     {"open COM1", "pend", "begin", "send 27", "end", "close"},
     {"OPENCOM COM1", "CLOSECOM"},
     "1 "},
    {"NestedWholeSendsCountAsTheOutermost",
     {"open COM1", "begin", "begin", "send 1", "pend", "end", "send 2", "end", "send 3"},
     {"OPENCOM COM1", "SENDBYTE 1", "SENDBYTE 2"},
     "1 "},
    {"AStoppedLineSendsNothingEvenInAWholeSend",
     {"open COM1", "begin", "send 1", "stop", "send 2", "end"},
     {"OPENCOM COM1", "SENDBYTE 1", "CLOSECOM"},
     "1 "},
};

INSTANTIATE_TEST_SUITE_P(Steps, StoppableLineTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Relaisout is one whole send: a stop signal that comes after its first
// byte still lets the card's frame go out whole.
TEST(StoppableLineFrames, AStopDuringAFrameLetsTheFrameFinish)
{
    g_pending = false;
    RecordingLine library;
    StoppableLine line(library, &stopPending);
    ASSERT_NE(line.OPENCOM("COM1:9600,N,8,2"), 0);
    library.onSend = [](int) { g_pending = true; };
    relaylink::Relaisout(line, 2, 5);
    relaylink::Relaisout(line, 3, 6);
    g_pending = false;
    EXPECT_EQ(library.sentBytes(), (std::vector<int>{27, 2, 64, 5, 0}));
}

} // namespace
