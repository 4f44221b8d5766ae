// The line as the cards and the input module see it: what a stream of bytes
// from the program does to the cards, which answers and event bytes go back,
// and what is counted as a line error.

#include "benchsim/simcore/line_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace benchsim {
namespace {

// Records what the model hands to the line instead of writing to a port. While down is set, every
// transmit returns nullopt and nothing is recorded; otherwise it returns when the byte arrives,
// now + late + delay.
class FakeTransmitter : public Transmitter {
public:
    std::optional<TimeNs> transmit(int byte, TimeNs now, TimeNs late) override
    {
        if (down)
            return std::nullopt;
        sent.push_back(byte);
        sentAt.push_back(now + late);
        // The model takes this arrival time as the event time, e.g. 1000 + 1146 = 2146 in
        // EventTimeIsWhenTheByteReachesTheProgram.
        return now + late + delay;
    }
    std::vector<int> sent;
    std::vector<TimeNs> sentAt; // when each byte was handed to the line
    bool down = false;
    TimeNs delay = 0;
};

std::string text(const SimEvent& e)
{
    // Only kind and args are compared, so expectations ignore time and line.
    std::string out = e.kind;
    for (const auto& a : e.args)
        out += ' ' + a;
    return out;
}

class LineModelTest : public ::testing::Test {
protected:
    // Every byte arrives at t = 5 ns; ClearFaultsTurnsEverythingOff relies on this when it expects
    // the answer handed over at 5.
    void feed(const std::vector<int>& bytes)
    {
        for (int b : bytes)
            model.receive(b, 5);
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(text(e));
        return out;
    }
    FakeTransmitter wire;
    std::vector<SimEvent> events;
    LineModel model{2, wire, [this](const SimEvent& e) { events.push_back(e); }};
};

TEST_F(LineModelTest, FrameSetsCardAndReportsChangeOnce)
{
    // Two identical frames for card 1: each is reported, but the card change from 0 to 129 only
    // once.
    feed({27, 1, 64, 129, 0, 27, 1, 64, 129, 0});
    EXPECT_EQ(texts(), (std::vector<std::string>{"frame 1 129", "card 1 0 129", "frame 1 129"}));
    EXPECT_EQ(model.card(1), 129);
    EXPECT_EQ(model.errors(), 0);
    EXPECT_EQ(events.front().line, 2);
    EXPECT_TRUE(wire.sent.empty()) << "cards never answer";
}

TEST_F(LineModelTest, FrameForUnknownCardIsCountedNotApplied)
{
    // Cards 5 and 0 fall outside 1 to 4: each frame is still reported, followed by an error, and
    // counts once; no card changes.
    feed({27, 5, 64, 255, 0, 27, 0, 64, 1, 0});
    EXPECT_EQ(model.errors(), 2);
    for (int c = 1; c <= 4; ++c)
        EXPECT_EQ(model.card(c), 0);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(text(events[0]), "frame 5 255");
    EXPECT_EQ(events[1].kind, "error");
}

TEST_F(LineModelTest, EveryByteThatFitsNoFrameIsOneError)
{
    // 27 1 27 breaks because its third byte is not 64, so the lead counts as an error and 1 is
    // decoded again as a stray. The second 27 then starts a good frame that sets card 1 to 5, and
    // the trailing 7 is a stray.
    feed({27, 1, 27, 1, 64, 5, 0, 7});
    // The broken frame's lead, the stray 1 and the stray 7.
    EXPECT_EQ(model.errors(), 3);
    EXPECT_EQ(model.card(1), 5);
}

struct QueryCase {
    const char* name;
    std::vector<int> inputsOn;
    int query;
    int answer;
};

void PrintTo(const QueryCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueryAnswerTest : public LineModelTest, public ::testing::WithParamInterface<QueryCase> { };

// The events and bytes that setInput produces are cleared, so only the query's answer is compared.
TEST_P(QueryAnswerTest, AnswersWithGroupBits)
{
    const QueryCase& c = GetParam();
    for (int n : c.inputsOn)
        model.setInput(n, true, 0);
    wire.sent.clear();
    events.clear();
    feed({c.query});
    EXPECT_EQ(wire.sent, std::vector<int>{c.answer});
    EXPECT_EQ(texts(),
              std::vector<std::string>{"query " + std::to_string(c.query) + ' '
                                       + std::to_string(c.answer)});
}

// Query 32 + g answers with group g, where inputs 8g+1 to 8g+8 are bits 0 to 7; for {17, 24} on 34
// that is bit 0 + bit 7 = 129. Group 3 holds only inputs 25 to 30, so it tops out at 63.
const QueryCase kQueryCases[] = {
    {"NothingOnGroup0", {}, 32, 0},
    {"Input1IsBit0", {1}, 32, 1},
    {"Input8IsBit7", {8}, 32, 128},
    {"Group0All", {1, 2, 3, 4, 5, 6, 7, 8}, 32, 255},
    {"Input9InGroup1", {9}, 33, 1},
    {"Input16InGroup1", {16}, 33, 128},
    {"Input17InGroup2", {17, 24}, 34, 129},
    {"Group3AllSixBitsOnly", {25, 26, 27, 28, 29, 30}, 35, 63},
    {"Input30IsBit5", {30}, 35, 32},
    {"OtherGroupsDoNotLeak", {1, 9, 17}, 35, 0},
};

INSTANTIATE_TEST_SUITE_P(Queries, QueryAnswerTest, ::testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EventCase {
    const char* name;
    int input;
    bool on;
    std::vector<int> bytes; // event bytes sent (none when nothing changed)
};

void PrintTo(const EventCase& c, std::ostream* os)
{
    *os << c.name;
}

class EventByteTest : public LineModelTest, public ::testing::WithParamInterface<EventCase> { };

TEST_P(EventByteTest, SendsEventByteOnChange)
{
    const EventCase& c = GetParam();
    // Input 5 starts on, so the off and repeat rows have something to change or leave alone.
    model.setInput(5, true, 0); // one input already on
    wire.sent.clear();
    // setInput returns true for any valid input number, even when the state is unchanged and no
    // byte goes out.
    EXPECT_TRUE(model.setInput(c.input, c.on, 0));
    EXPECT_EQ(wire.sent, c.bytes);
    EXPECT_EQ(model.inputs().input(c.input), c.on);
}

// An event byte is 128 + input for on and 64 + input for off: input 30 on gives 158, input 5 off
// gives 69.
const EventCase kEventCases[] = {
    {"Input1On", 1, true, {129}},
    {"Input30On", 30, true, {158}},
    {"Input3On", 3, true, {131}},
    {"Input5Off", 5, false, {69}},
    {"Input5OnAgainSendsNothing", 5, true, {}},
    {"Input1OffAlreadyOffSendsNothing", 1, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Events, EventByteTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineModelTest, InputOutsideRangeIsRefused)
{
    // 0 and 31 are outside 1 to 30: both are refused and nothing is sent.
    EXPECT_FALSE(model.setInput(0, true, 0));
    EXPECT_FALSE(model.setInput(31, true, 0));
    EXPECT_TRUE(wire.sent.empty());
}

TEST_F(LineModelTest, SetInputsSendsChangesInInputOrder)
{
    model.setInput(2, true, 0);
    wire.sent.clear();
    // setInputs takes all 30 states at once, indexed from 0.
    std::array<bool, InputModule::kInputs> on{};
    on[0] = true; // input 1 on
    on[29] = true; // input 30 on; input 2 goes off
    model.setInputs(on, 0);
    // Changes go out in ascending input order: input 1 on (129), input 2 off (66), input 30 on
    // (158).
    EXPECT_EQ(wire.sent, (std::vector<int>{129, 66, 158}));
    EXPECT_EQ(model.inputs().digits(), "100000000000000000000000000001");
}

TEST_F(LineModelTest, EventTimeIsWhenTheByteReachesTheProgram)
{
    // The event time comes from the transmitter's return value (1000 + 1146), not from when
    // setInput was called.
    wire.delay = 1146;
    model.setInput(3, true, 1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(text(events[0]), "event 131");
    EXPECT_EQ(events[0].time, 2146);
}

// ---- wires: inputs that follow a relay -----------------------------------------

// Card 2's frames (relay byte given), each byte 1 ms after the one before; the
// last byte of the first frame arrives at 5 ms.
void frames(LineModel& model, const std::vector<int>& relayBytes)
{
    // The frames start at 1 ms, five bytes each, so frame k (counting from 0) ends at 5 + 5k ms.
    TimeNs t = 1'000'000;
    for (int byte : relayBytes)
        for (int b : {27, 2, 64, byte, 0}) {
            model.receive(b, t);
            t += 1'000'000;
        }
}

// A Wire is {card, relay, input, delay in ms}, matching the text form card.relay=input@delay.
struct WireCase {
    std::string name;
    std::vector<Wire> wires;
    std::vector<int> relayBytes; // card 2's frames, 5 ms apart
    TimeNs serviceAt; // one service() at this time
    std::vector<int> eventBytes; // the event bytes sent, in order
    std::vector<TimeNs> sentAt; // when each was handed to the line
};

void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.name;
}

class WireTest : public LineModelTest, public ::testing::WithParamInterface<WireCase> { };

TEST_P(WireTest, InputFollowsItsRelay)
{
    const WireCase& c = GetParam();
    for (const Wire& w : c.wires)
        model.addWire(w);
    frames(model, c.relayBytes);
    // Wire changes only go out from service(), and the recorded hand-over time is the due time,
    // not the service time; at 100 ms the byte is still stamped 20 ms.
    EXPECT_TRUE(wire.sent.empty()) << "nothing goes before service()";
    model.service(c.serviceAt);
    EXPECT_EQ(wire.sent, c.eventBytes);
    EXPECT_EQ(wire.sentAt, c.sentAt);
}

constexpr TimeNs ms(double m)
{
    // 19.9 ms becomes 19,900,000 ns, just before the 20 ms due time.
    return static_cast<TimeNs>(m * 1'000'000);
}

// Relay r is bit r-1 of the relay byte, so 4 turns on relay 3 and 3 turns on relays 1 and 2.
// OnWithTheRelay: the frame ends at 5 ms, plus 15 gives 20 ms, and input 7 on is 128+7 = 135. The
// off frame ends at 10 ms, so the change is due at 25 ms and sends 64+7 = 71.
const WireCase kWireCases[] = {
    {"OnWithTheRelay", {{2, 3, 7, 15}}, {4}, ms(100), {135}, {ms(20)}},
    {"NotBeforeItsTime", {{2, 3, 7, 15}}, {4}, ms(19.9), {}, {}},
    {"ExactlyOnTime", {{2, 3, 7, 15}}, {4}, ms(20), {135}, {ms(20)}},
    {"ZeroDelay", {{2, 3, 7, 0}}, {4}, ms(5), {135}, {ms(5)}},
    {"OnThenOffInOrder", {{2, 3, 7, 15}}, {4, 0}, ms(100), {135, 71}, {ms(20), ms(25)}},
    {"OtherRelayChangesNothing", {{2, 3, 7, 15}}, {8}, ms(100), {}, {}},
    {"OtherCardChangesNothing", {{1, 3, 7, 15}}, {4}, ms(100), {}, {}},
    // The relay stays on through the second frame: no change, no event.
    {"UnchangedRelayChangesNothing", {{2, 3, 7, 15}}, {4, 5}, ms(100), {135}, {ms(20)}},
    {"OneRelayTwoInputs", {{2, 3, 7, 15}, {2, 3, 9, 2}}, {4}, ms(100), {137, 135}, {ms(7), ms(20)}},
    {"EqualTimesKeepTheirOrder",
     {{2, 1, 4, 10}, {2, 2, 5, 10}},
     {3},
     ms(100),
     {132, 133},
     {ms(15), ms(15)}},
    // Two relays on one input: each change arrives at its own time, the last
    // one wins (relay 1 on at 15 ms, off at 20; relay 2 on at 25, off at 30).
    {"TwoRelaysOneInput",
     {{2, 1, 6, 10}, {2, 2, 6, 20}},
     {3, 0},
     ms(100),
     {134, 70, 134, 70},
     {ms(15), ms(20), ms(25), ms(30)}},
    // The input already on: the wire changes nothing and sends nothing.
    {"InputAlreadyThere", {{2, 1, 6, 10}, {2, 2, 6, 10}}, {3}, ms(100), {134}, {ms(15)}},
    // The same wire again only takes the new delay.
    {"SameWireAgainTakesTheNewDelay",
     {{2, 3, 7, 15}, {2, 3, 7, 30}},
     {4},
     ms(100),
     {135},
     {ms(35)}},
};

INSTANTIATE_TEST_SUITE_P(Wires, WireTest, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineModelTest, WireIsReportedWhenTheRelayChangesOnTheCard)
{
    model.addWire({2, 3, 7, 15});
    frames(model, {4, 0});
    // The frame's own lines come at its first byte, the wire at its last.
    std::vector<std::string> wires;
    std::vector<TimeNs> times;
    for (const auto& e : events)
        if (e.kind == "wire") {
            wires.push_back(text(e));
            times.push_back(e.time);
        }
    EXPECT_EQ(wires, (std::vector<std::string>{"wire 2.3 on 7 15", "wire 2.3 off 7 15"}));
    EXPECT_EQ(times, (std::vector<TimeNs>{ms(5), ms(10)}));
    EXPECT_EQ(model.nextDue(), ms(20));
    model.service(ms(20));
    EXPECT_EQ(model.nextDue(), ms(25));
    model.service(ms(25));
    EXPECT_EQ(model.nextDue(), std::nullopt);
}

TEST_F(LineModelTest, UnwireStopsLaterChangesNotThoseUnderWay)
{
    model.addWire({2, 3, 7, 15});
    model.addWire({2, 3, 8, 15});
    frames(model, {4});
    // removeWires returns true while wires on 2.3 exist and false once none are left. The changes
    // already scheduled by the first frame still go out at 20 ms (135, 136), while the later off
    // frame schedules nothing.
    EXPECT_TRUE(model.removeWires(2, 3));
    EXPECT_FALSE(model.removeWires(2, 3));
    EXPECT_TRUE(model.wires().empty());
    frames(model, {0});
    model.service(ms(100));
    EXPECT_EQ(wire.sent, (std::vector<int>{135, 136}));
}

TEST_F(LineModelTest, NothingReportedAsSentWhenTheLineIsDown)
{
    // With the line down, neither setInput nor sendRaw reports anything, because transmit fails.
    wire.down = true;
    model.setInput(3, true, 0);
    model.sendRaw({1, 2}, 0);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(model.inputs().input(3)) << "the input itself still changes";
}

TEST_F(LineModelTest, MutedModuleLeavesQueriesUnanswered)
{
    model.setInput(1, true, 0);
    wire.sent.clear();
    // While muted, queries are reported with "muted" and nothing is sent; after unmuting, input 1
    // on answers 1 again.
    model.setMuted(true);
    feed({32});
    EXPECT_TRUE(wire.sent.empty());
    EXPECT_EQ(texts().back(), "query 32 muted");
    model.setMuted(false);
    feed({32});
    EXPECT_EQ(wire.sent, std::vector<int>{1});
}

TEST_F(LineModelTest, DropFaultLosesOneByteAndTheFrameResyncs)
{
    // Each added Drop loses one byte, here the lead 27, so 1 64 9 0 become four strays and card 1
    // stays 0, while the next frame still sets card 2.
    model.addFault(Fault::Drop);
    feed({27, 1, 64, 9, 0, 27, 2, 64, 7, 0});
    EXPECT_EQ(model.card(1), 0);
    EXPECT_EQ(model.card(2), 7);
    EXPECT_EQ(model.errors(), 4); // 1, 64, 9, 0 fit no frame
}

TEST_F(LineModelTest, CorruptFaultFlipsAllBitsOfOneByte)
{
    model.addFault(Fault::Corrupt);
    model.addFault(Fault::Corrupt);
    // Each added Corrupt flips one byte; the inputs are pre-flipped so the model sees 32 and 33.
    feed({~32 & 0xff, ~33 & 0xff, 34});
    // Both corrupted bytes turn into queries; the third byte passes unchanged.
    EXPECT_EQ(texts(), (std::vector<std::string>{"query 32 0", "query 33 0", "query 34 0"}));
}

TEST_F(LineModelTest, StateReportsCardsInputsErrorsAndPortSettings)
{
    // The trailing 99 is a stray, giving errors 1; input 30 is the last digit.
    feed({27, 4, 64, 255, 0, 99});
    model.setInput(30, true, 0);
    events.clear();
    // LineSettings{9600, 8, 'N', 2} is reported as "termios 9600 8N2".
    model.reportState(0, LineSettings{9600, 8, 'N', 2});
    EXPECT_EQ(texts(),
              std::vector<std::string>{"state cards 0 0 0 255 inputs "
                                       "000000000000000000000000000001 errors 1 termios 9600 8N2"});
}

TEST_F(LineModelTest, RawBytesGoOutAsTheyAre)
{
    // sendRaw goes past framing; each byte is sent and reported as "sent".
    model.sendRaw({0, 27, 255}, 0);
    EXPECT_EQ(wire.sent, (std::vector<int>{0, 27, 255}));
    EXPECT_EQ(texts(), (std::vector<std::string>{"sent 0", "sent 27", "sent 255"}));
}

// The module's answer faults, each on its own: what goes back for one query.
struct AnswerFaultCase {
    const char* name;
    AnswerFaults faults;
    std::vector<int> inputsOn;
    std::vector<int> stream; // bytes from the program, all at t = 1000
    std::vector<int> answers; // bytes sent back, in order
    std::vector<TimeNs> handedAt; // when each went to the line
    std::vector<std::string> reported;
};

void PrintTo(const AnswerFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswerFaultTest : public LineModelTest,
                        public ::testing::WithParamInterface<AnswerFaultCase> { };

TEST_P(AnswerFaultTest, ShapesTheAnswers)
{
    const AnswerFaultCase& c = GetParam();
    for (int n : c.inputsOn)
        model.setInput(n, true, 0);
    wire.sent.clear();
    wire.sentAt.clear();
    events.clear();
    // answerFaults() returns a reference, so a case's faults are assigned in place.
    model.answerFaults() = c.faults;
    for (int b : c.stream)
        model.receive(b, 1000);
    EXPECT_EQ(wire.sent, c.answers);
    EXPECT_EQ(wire.sentAt, c.handedAt);
    EXPECT_EQ(texts(), c.reported);
}

constexpr TimeNs kMs = 1'000'000;

// late moves the hand-over by its ns value; doubled sends the byte twice with one report; highBits
// adds 192 to group 3 only (input 25 gives 1 + 192 = 193). inFrame answers query bytes that arrive
// inside a frame and still applies the frame; without it, 33 as an address is data and card 33 is
// an error.
const AnswerFaultCase kAnswerFaultCases[] = {
    {"NoFaultAnswersOnTime", {}, {1}, {32}, {1}, {1000}, {"query 32 1"}},
    {"LateAnswerGoesOutLater",
     {.late = 300 * kMs},
     {1},
     {32},
     {1},
     {1000 + 300 * kMs},
     {"query 32 1"}},
    {"DoubledAnswerGoesOutTwice",
     {.doubled = true},
     {9},
     {33},
     {1, 1},
     {1000, 1000},
     {"query 33 1"}},
    {"LateAndDoubled",
     {.late = 5 * kMs, .doubled = true},
     {},
     {34},
     {0, 0},
     {1000 + 5 * kMs, 1000 + 5 * kMs},
     {"query 34 0"}},
    {"HighBitsOnGroup3", {.highBits = true}, {25}, {35}, {193}, {1000}, {"query 35 193"}},
    {"HighBitsWithNoInputOn", {.highBits = true}, {}, {35}, {192}, {1000}, {"query 35 192"}},
    {"HighBitsLeaveOtherGroupsAlone",
     {.highBits = true},
     {8},
     {32},
     {128},
     {1000},
     {"query 32 128"}},
    {"QueryBytesInsideAFrameAreDataByDefault",
     {},
     {1},
     {27, 33, 64, 32, 0},
     {},
     {},
     {"frame 33 32", "error frame for card 33 ignored: cards are 1 to 4"}},
    {"InFrameAnswersQueryBytesInsideAFrame",
     {.inFrame = true},
     {1, 9},
     {27, 1, 64, 33, 0},
     {1},
     {1000},
     {"query 33 1", "frame 1 33", "card 1 0 33"}},
    {"InFrameAnswersEachQueryByteOnce",
     {.inFrame = true},
     {1},
     {27, 32, 5, 32},
     // 32 as address, the frame breaks at 5 and 32 is decoded again as a
     // query: still one answer per byte on the line.
     {1, 1},
     {1000, 1000},
     {"query 32 1", "error broken frame 27 32 5: byte 3 is 5 not 64",
      "error byte 5 outside a frame", "query 32 1"}},
    {"InFrameStillAnswersPlainQueries", {.inFrame = true}, {}, {35}, {0}, {1000}, {"query 35 0"}},
};

INSTANTIATE_TEST_SUITE_P(Faults, AnswerFaultTest, ::testing::ValuesIn(kAnswerFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineModelTest, MutedModuleIgnoresAnswerFaults)
{
    model.setMuted(true);
    // Muting wins over every answer fault: query bytes, even inside a frame, are only reported as
    // muted.
    model.answerFaults() = {.late = kMs, .doubled = true, .highBits = true, .inFrame = true};
    feed({35, 27, 1, 64, 32, 0});
    EXPECT_TRUE(wire.sent.empty());
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"query 35 muted", "query 32 muted", "frame 1 32",
                                        "card 1 0 32"}));
}

TEST_F(LineModelTest, ClearFaultsTurnsEverythingOff)
{
    model.addFault(Fault::Drop);
    model.answerFaults() = {.late = kMs, .doubled = true, .highBits = true, .inFrame = true};
    // Clears both the byte faults and the answer faults: one answer of 0 at 5 ns, where high bits
    // would give 192 and late or doubled would change the time or count.
    model.clearFaults();
    feed({35});
    EXPECT_EQ(wire.sent, std::vector<int>{0}) << "no byte dropped, one answer without high bits";
    EXPECT_EQ(wire.sentAt, std::vector<TimeNs>{5});
}

} // namespace
} // namespace benchsim
