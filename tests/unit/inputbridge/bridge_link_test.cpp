// The bridge's line logic on a recording serial line, by tables: the query
// round after a port opened, the input step and the relay assignment step of a
// tick, each with the exact calls it makes.
#include "inputbridge/core/bridge_link.h"
#include "tests/support/recording_line.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <random>
#include <ostream>
#include <string>
#include <vector>

namespace inputbridge {
namespace {

using relaybench::testing::RecordingLine;

using Answers = std::array<int, 4>; // answers to query bytes 32..35; -1: none

const Answers kAllOff{0, 0, 0, 0};
const Answers kAllOn{255, 255, 255, 255};
const Answers kMixed{0x55, 0xAA, 0x0F, 0x30};

// "1"/"0" per input, input 1 first.
std::string patternOf(const Answers& answers)
{
    std::string pattern;
    for (int i = 0; i < kInputCount; ++i) {
        const int answer = answers[static_cast<std::size_t>(i / 8)];
        pattern += (answer >= 0 && ((answer >> (i % 8)) & 1)) ? '1' : '0';
    }
    return pattern;
}

std::string patternWith(std::string pattern, std::initializer_list<int> inputs, char value)
{
    for (int n : inputs)
        pattern[static_cast<std::size_t>(n - 1)] = value;
    return pattern;
}

std::string patternOf(const InputState& table)
{
    std::string pattern;
    for (int i = 0; i < kInputCount; ++i)
        pattern += table.isOn(i) ? '1' : '0';
    return pattern;
}

// A line with COM1 open whose module answers each query byte with its group's
// answer (none for -1).
struct ModuleLine {
    RecordingLine line;
    explicit ModuleLine(const Answers& answers)
    {
        line.OPENCOM("COM1:9600,N,8,1");
        answer(answers);
        line.clearJournal();
    }
    void answer(const Answers& answers)
    {
        RecordingLine* l = &line;
        line.onSend = [l, answers](int b) {
            if (b >= 32 && b <= 35 && answers[static_cast<std::size_t>(b - 32)] >= 0)
                l->incoming.push_back(answers[static_cast<std::size_t>(b - 32)]);
        };
    }
};

std::vector<std::string> queryCalls()
{
    std::vector<std::string> calls;
    for (int q = 32; q <= 35; ++q) {
        calls.push_back("SENDBYTE " + std::to_string(q));
        calls.push_back("READBYTE");
    }
    return calls;
}

struct QueryCase {
    const char* name;
    Answers before; // what the table held
    std::vector<int> waiting; // bytes already received when the round starts
    Answers answers;
    std::string expected;
};

void PrintTo(const QueryCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueryAllInputs : public ::testing::TestWithParam<QueryCase> { };

// Every round overwrites entries 0..29 from the answers, whatever they held.
TEST_P(QueryAllInputs, OverwritesTheTableFromTheAnswers)
{
    const QueryCase& c = GetParam();
    ModuleLine module(c.before);
    BridgeLink link(module.line);
    InputState table;
    link.queryAllInputs(table);
    ASSERT_EQ(patternOf(table), patternOf(c.before));

    module.answer(c.answers);
    module.line.clearJournal();
    module.line.incoming.assign(c.waiting.begin(), c.waiting.end());
    link.queryAllInputs(table);

    EXPECT_EQ(module.line.journal(), queryCalls());
    EXPECT_EQ(patternOf(table), c.expected);
    EXPECT_EQ(table.entry(30), 0.0);
}

const QueryCase kQueryCases[] = {
    {"answer255_to_35_sets_inputs25to30",
     kAllOff,
     {},
     {0, 0, 0, 255},
     "000000000000000000000000111111"},
    {"all_zeros_clear_every_input", kAllOn, {}, kAllOff, std::string(30, '0')},
    {"no_answer_four_times_clears_every_input", kAllOn, {}, {-1, -1, -1, -1}, std::string(30, '0')},
    {"no_answer_to_one_group_clears_that_group",
     kAllOn,
     {},
     {255, -1, 255, 255},
     "111111110000000011111111111111"},
    {"mixed_answers", kAllOff, {}, kMixed, patternOf(kMixed)},
    // The first byte read after a query byte is its answer, whatever it is;
    // each later answer then lags one query behind.
    {"waiting_byte_taken_as_first_answer", kAllOff, {131}, {1, 2, 4, 8}, patternOf({131, 1, 2, 4})},
};

INSTANTIATE_TEST_SUITE_P(Table, QueryAllInputs, ::testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StepCase {
    const char* name;
    Answers before;
    std::deque<int> bytes; // READBYTE results, in order
    std::string expected; // the table afterwards
    std::vector<int> reported; // inputs whose boxes are to be set again
    std::size_t reads; // READBYTE calls
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.name;
}

class InputStep : public ::testing::TestWithParam<StepCase> { };

TEST_P(InputStep, AppliesEventBytesInOrderUntilNoneWaits)
{
    const StepCase& c = GetParam();
    ModuleLine module(c.before);
    BridgeLink link(module.line);
    InputState table;
    link.queryAllInputs(table);
    module.line.clearJournal();
    module.line.incoming = c.bytes;

    const ReportedInputs reported = link.inputStep(table).reported;

    EXPECT_EQ(patternOf(table), c.expected);
    EXPECT_EQ(table.entry(30), 0.0);
    ReportedInputs expectedReported;
    for (int n : c.reported)
        expectedReported.set(static_cast<std::size_t>(n - 1));
    EXPECT_EQ(reported, expectedReported);
    // Reads only, nothing sent.
    EXPECT_EQ(module.line.journal(), std::vector<std::string>(c.reads, "READBYTE"));
}

const std::string kOff = patternOf(kAllOff);
const std::string kOn = patternOf(kAllOn);

const StepCase kStepCases[] = {
    {"b129_input1_on", kAllOff, {129}, patternWith(kOff, {1}, '1'), {1}, 2},
    {"b158_input30_on", kAllOff, {158}, patternWith(kOff, {30}, '1'), {30}, 2},
    {"b65_input1_off", kAllOn, {65}, patternWith(kOn, {1}, '0'), {1}, 2},
    {"b94_input30_off", kAllOn, {94}, patternWith(kOn, {30}, '0'), {30}, 2},
    {"out_of_range_change_nothing_from_mixed",
     kMixed,
     {64, 95, 128, 159, 200, 0},
     patternOf(kMixed),
     {},
     7},
    {"out_of_range_change_nothing_from_all_on", kAllOn, {64, 95, 128, 159, 200, 0}, kOn, {}, 7},
    {"reading_goes_on_after_out_of_range",
     kAllOff,
     {64, 95, 128, 159, 200, 0, 130, 254},
     patternWith(kOff, {2}, '1'),
     {2},
     9},
    {"b131_then_b67_leaves_input3_off", kAllOff, {131, 67}, kOff, {3}, 3},
    {"b67_then_b131_leaves_input3_on", kAllOff, {67, 131}, patternWith(kOff, {3}, '1'), {3}, 3},
    {"report_of_the_state_it_had_is_reported", kAllOn, {130}, kOn, {2}, 2},
    {"no_byte_waiting_keeps_the_table", kMixed, {}, patternOf(kMixed), {}, 1},
    {"thirty_reports_in_one_step",
     kAllOff,
     {129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143,
      144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158},
     kOn,
     {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
     31},
    // The library gives 0..255 or -1; any other negative result is taken as
    // "no byte" too, so a step always ends; what follows waits for the next.
    {"other_negative_result_ends_the_step",
     kAllOff,
     {129, -2, 130},
     patternWith(kOff, {1}, '1'),
     {1},
     2},
};

INSTANTIATE_TEST_SUITE_P(Table, InputStep, ::testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InputStepLeftovers, BytesAfterANegativeResultWaitForTheNextStep)
{
    ModuleLine module(kAllOff);
    BridgeLink link(module.line);
    InputState table;
    module.line.incoming = {129, -2, 130};
    link.inputStep(table);
    EXPECT_EQ(module.line.incoming, (std::deque<int>{130}));
    link.inputStep(table);
    EXPECT_TRUE(table.isOn(1));
}

// ---- the step's bound: a flood is read a share a step ---------------------------

// A clock that moves on by perRead with every READBYTE the line has seen, so a
// step's time bound is reached after a known number of reads.
BridgeLink::Now readCountClock(const RecordingLine& line, std::chrono::nanoseconds perRead)
{
    return [&line, perRead] {
        std::size_t reads = 0;
        for (const std::string& call : line.journal())
            reads += call == "READBYTE";
        return BridgeLink::Clock::time_point(perRead * static_cast<long>(reads));
    };
}

struct BoundCase {
    const char* name;
    int maxBytes;
    int readTimeMs; // the step's time; the clock moves 1 ms a read
    std::deque<int> bytes;
    // Each step in turn until the line is empty: the table after it, the
    // bytes it read and why it ended.
    struct Step {
        std::string table;
        int bytes;
        StepEnd end;
    };
    std::vector<Step> steps;
};

void PrintTo(const BoundCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoundedStep : public ::testing::TestWithParam<BoundCase> { };

TEST_P(BoundedStep, ReadsAtMostTheBoundAndLeavesTheRestForTheNextStep)
{
    const BoundCase& c = GetParam();
    ModuleLine module(kAllOff);
    BridgeLink link(module.line, ReadBound{c.maxBytes, std::chrono::milliseconds(c.readTimeMs)},
                    readCountClock(module.line, std::chrono::milliseconds(1)));
    InputState table;
    module.line.incoming = c.bytes;
    std::size_t left = c.bytes.size();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const InputStepResult result = link.inputStep(table);
        EXPECT_EQ(patternOf(table), c.steps[i].table) << "step " << i;
        EXPECT_EQ(result.bytes, c.steps[i].bytes) << "step " << i;
        EXPECT_EQ(result.end, c.steps[i].end) << "step " << i;
        left -= static_cast<std::size_t>(result.bytes);
        // What was not read still waits, oldest first.
        EXPECT_EQ(module.line.incoming.size(), left) << "step " << i;
    }
    EXPECT_TRUE(module.line.incoming.empty());
}

const BoundCase kBoundCases[] = {
    // Of what a step reads, the last report of an input wins; the report
    // after the bound waits and wins in the next step.
    {"byte_bound_last_read_report_wins",
     3,
     1000,
     {131, 132, 67, 68},
     {{patternWith(kOff, {4}, '1'), 3, StepEnd::ByteBound}, {kOff, 1, StepEnd::NothingWaits}}},
    {"exactly_the_bound_then_an_empty_step",
     2,
     1000,
     {131, 132},
     {{patternWith(kOff, {3, 4}, '1'), 2, StepEnd::ByteBound},
      {patternWith(kOff, {3, 4}, '1'), 0, StepEnd::NothingWaits}}},
    {"fewer_bytes_than_the_bound",
     960,
     1000,
     {131, 200, 132},
     {{patternWith(kOff, {3, 4}, '1'), 3, StepEnd::NothingWaits}}},
    // Bytes that report nothing count towards the bound too.
    {"dropped_bytes_count",
     2,
     1000,
     {0, 200, 131},
     {{kOff, 2, StepEnd::ByteBound}, {patternWith(kOff, {3}, '1'), 1, StepEnd::NothingWaits}}},
    // The clock moves 1 ms a read: a step of 2 ms reads two bytes.
    {"time_bound",
     960,
     2,
     {131, 132, 133, 134, 135},
     {{patternWith(kOff, {3, 4}, '1'), 2, StepEnd::TimeBound},
      {patternWith(kOff, {3, 4, 5, 6}, '1'), 2, StepEnd::TimeBound},
      {patternWith(kOff, {3, 4, 5, 6, 7}, '1'), 1, StepEnd::NothingWaits}}},
};

INSTANTIATE_TEST_SUITE_P(Table, BoundedStep, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A flood of random bytes under the window's own bound: one step reads one
// second of the line (960 bytes), applied exactly as a step without a bound
// would apply those 960.
TEST(BoundedStepFlood, TheTickBoundReadsOneLineSecondOfAFlood)
{
    ModuleLine module(kAllOff);
    const ReadBound bound = bridgeReadBound(std::chrono::milliseconds(500));
    ASSERT_EQ(bound.maxBytes, 960);
    BridgeLink link(module.line, ReadBound{bound.maxBytes, std::chrono::hours(1)});
    std::mt19937 random(26);
    std::uniform_int_distribution<int> byte(0, 255);
    std::deque<int> flood;
    for (int i = 0; i < 100000; ++i)
        flood.push_back(byte(random));
    module.line.incoming = flood;

    InputState table;
    const InputStepResult result = link.inputStep(table);

    InputState expected;
    for (int i = 0; i < 960; ++i)
        expected.applyEvent(classifyEventByte(flood[static_cast<std::size_t>(i)]));
    EXPECT_EQ(result.bytes, 960);
    EXPECT_EQ(result.end, StepEnd::ByteBound);
    EXPECT_EQ(patternOf(table), patternOf(expected));
    EXPECT_EQ(module.line.incoming.size(), flood.size() - 960);
    EXPECT_EQ(module.line.incoming.front(), flood[960]);
}

// The listener sees each applied event in order and can end the step after
// one; bytes after it wait.
TEST(BoundedStepListener, SeesEventsInOrderAndCanEndTheStep)
{
    ModuleLine module(kAllOff);
    BridgeLink link(module.line);
    InputState table;
    module.line.incoming = {200, 131, 0, 67, 135, 136};
    std::vector<std::pair<int, bool>> seen;
    const InputStepResult result = link.inputStep(table, [&](const EventByte& e) {
        seen.emplace_back(e.entry + 1, e.kind == EventKind::On);
        return e.entry + 1 != 7;
    });
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{3, true}, {3, false}, {7, true}}));
    EXPECT_EQ(result.end, StepEnd::ListenerDone);
    EXPECT_EQ(result.bytes, 5);
    EXPECT_EQ(module.line.incoming, (std::deque<int>{136}));
}

struct RateCase {
    const char* name;
    long long periodNs;
    long long byteNs;
    int expected;
};

void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadBoundRate : public ::testing::TestWithParam<RateCase> { };

TEST_P(ReadBoundRate, TwiceTheLinesBytesInOnePeriod)
{
    const RateCase& c = GetParam();
    const ReadBound bound
        = readBoundFor(std::chrono::nanoseconds(c.periodNs), std::chrono::nanoseconds(c.byteNs));
    EXPECT_EQ(bound.maxBytes, c.expected);
    EXPECT_EQ(bound.maxTime, kStepReadTime);
}

// 9600 8N1: 1041666 ns a byte; 8N2: 1145833 ns.
const RateCase kRateCases[] = {
    {"tick_500ms_8n1_one_line_second", 500'000'000, 1'041'666, 960},
    {"watch_5ms_8n1", 5'000'000, 1'041'666, 10},
    {"watch_5ms_8n2", 5'000'000, 1'145'833, 9},
    {"period_shorter_than_a_byte_still_reads_one", 1'000, 1'041'666, 1},
    {"no_line_time_reads_one", 500'000'000, 0, 1},
    {"no_period_reads_one", 0, 1'041'666, 1},
    {"huge_rate_is_capped", 3'600'000'000'000LL, 1, 1'000'000'000},
};

INSTANTIATE_TEST_SUITE_P(Table, ReadBoundRate, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SendCase {
    const char* name;
    int lastBefore; // LastRelayByte before the step
    std::vector<int> inputsOn;
    std::vector<int> frame; // the bytes sent; empty: none
    int relayByte; // LastRelayByte afterwards
};

void PrintTo(const SendCase& c, std::ostream* os)
{
    *os << c.name;
}

class RelayAssignmentStep : public ::testing::TestWithParam<SendCase> { };

// Boxes "3", "30", "0"...: relay 1 follows input 3, relay 2 input 30.
TEST_P(RelayAssignmentStep, SendsOnlyAChangeAndAlwaysKeepsTheByte)
{
    const SendCase& c = GetParam();
    RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,1");
    line.clearJournal();
    BridgeLink link(line);
    InputState table;
    for (int n : c.inputsOn)
        table.applyEvent(classifyEventByte(128 + n));
    const AssignmentTexts texts{"3", "30", "0", "0", "0", "0", "0", "0"};

    int lastRelayByte = c.lastBefore;
    link.relayAssignmentStep(texts, table, lastRelayByte);

    EXPECT_EQ(line.sentBytes(), c.frame);
    EXPECT_EQ(lastRelayByte, c.relayByte);
    // No reads: the step works from the table alone.
    for (const std::string& call : line.journal())
        EXPECT_EQ(call.rfind("SENDBYTE", 0), 0u) << call;
}

const SendCase kSendCases[] = {
    {"nothing_on_after_load_sends_nothing", 0, {}, {}, 0},
    {"change_sends_one_frame_to_card1", 0, {3}, {27, 1, 64, 1, 0}, 1},
    {"unchanged_sends_nothing", 1, {3}, {}, 1},
    {"two_relays", 1, {3, 30}, {27, 1, 64, 3, 0}, 3},
    {"back_to_zero_sends_a_frame_of_zero", 3, {}, {27, 1, 64, 0, 0}, 0},
    {"unassigned_inputs_change_nothing", 2, {1, 2, 4, 29, 30}, {}, 2},
};

INSTANTIATE_TEST_SUITE_P(Table, RelayAssignmentStep, ::testing::ValuesIn(kSendCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace inputbridge
