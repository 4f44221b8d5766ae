// What a switching call sends: relay numbering, several words in one call,
// and the rule for cards whose relay byte is unknown.

#include "relayctl/relay_plan.h"
#include "tests/unit/relayctl/unknown_state.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace relayctl;

namespace {

using relayctltest::U;

// One call of planSet: card bytes before, the words in order, and the assume-off switch, against
// the expected bytes, frames and refusals.
struct PlanCase {
    std::string name;
    CardStates before;
    std::vector<SwitchWord> words;
    bool assumeOff;
    CardStates after; // as the state file will hold it
    // Which cards get a frame, by card index 0 to 3.
    std::array<bool, kCards> send;
    // Refused card numbers, counted from 1, in ascending order.
    std::vector<int> refused;
};

void PrintTo(const PlanCase& c, std::ostream* os)
{
    *os << c.name;
}

class SetPlans : public ::testing::TestWithParam<PlanCase> { };

TEST_P(SetPlans, Plan)
{
    const PlanCase& c = GetParam();
    // The plan is computed from values alone; nothing is sent or stored here.
    const SwitchPlan plan = planSet(c.before, c.words, c.assumeOff);
    EXPECT_EQ(plan.after, c.after);
    EXPECT_EQ(plan.send, c.send);
    EXPECT_EQ(plan.refusedCards, c.refused);
}

// Relay r is weight 2^(r-1), so turning relay 3 off in 0xFF gives 0xFB. A card named in any word
// is sent even when its byte does not change, and a later word wins. A whole byte replaces U, so
// 0x81 and then relay 2 gives 0x83. A relay word on a U card refuses it, unless all eight relays
// are given (1, 3, 8 on gives 0x85) or assumeOff counts U as 0. One refusal sends nothing and
// leaves every byte as before.
INSTANTIATE_TEST_SUITE_P(
    Calls, SetPlans,
    ::testing::Values(
        // Relay r is bit r-1: relay 1 is weight 1, relay 8 weight 128.
        PlanCase{"RelayOneIsBitZero",
                 {0, 0, 0, 0},
                 {{1, 1, 1}},
                 false,
                 {1, 0, 0, 0},
                 {true, false, false, false},
                 {}},
        PlanCase{"RelayEightIsBitSeven",
                 {0, 0, 0, 0},
                 {{3, 8, 1}},
                 false,
                 {0, 0, 128, 0},
                 {false, false, true, false},
                 {}},
        PlanCase{"OffKeepsTheOthers",
                 {0, 0xFF, 0, 0},
                 {{2, 3, 0}},
                 false,
                 {0, 0xFB, 0, 0},
                 {false, true, false, false},
                 {}},
        PlanCase{"UnchangedCardStillSent",
                 {0, 4, 0, 0},
                 {{2, 3, 1}},
                 false,
                 {0, 4, 0, 0},
                 {false, true, false, false},
                 {}},
        PlanCase{"TwoCardsInOneCall",
                 {0, 0, 0, 0},
                 {{2, 3, 1}, {1, 8, 1}},
                 false,
                 {128, 4, 0, 0},
                 {true, true, false, false},
                 {}},
        PlanCase{"LaterWordWins",
                 {0, 0, 0, 0},
                 {{1, 1, 1}, {1, 1, 0}},
                 false,
                 {0, 0, 0, 0},
                 {true, false, false, false},
                 {}},
        PlanCase{"WholeByteThenRelay",
                 {U, U, U, U},
                 {{2, U, 0x81}, {2, 2, 1}},
                 false,
                 {U, 0x83, U, U},
                 {false, true, false, false},
                 {}},
        // The unknown-state rule.
        PlanCase{"UnknownCardRefused",
                 {0, U, 0, 0},
                 {{2, 3, 1}},
                 false,
                 {0, U, 0, 0},
                 {false, false, false, false},
                 {2}},
        PlanCase{"RefusalStopsTheWholeCall",
                 {0, U, 0, 0},
                 {{1, 1, 1}, {2, 3, 1}},
                 false,
                 {0, U, 0, 0},
                 {false, false, false, false},
                 {2}},
        PlanCase{"SevenRelaysOfEightRefused",
                 {U, U, U, U},
                 {{1, 1, 1}, {1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}, {1, 7, 1}},
                 false,
                 {U, U, U, U},
                 {false, false, false, false},
                 {1}},
        PlanCase{"AllEightRelaysGiven",
                 {U, U, U, U},
                 {{1, 1, 1},
                  {1, 2, 0},
                  {1, 3, 1},
                  {1, 4, 0},
                  {1, 5, 0},
                  {1, 6, 0},
                  {1, 7, 0},
                  {1, 8, 1}},
                 false,
                 {0x85, U, U, U},
                 {true, false, false, false},
                 {}},
        PlanCase{"WholeByteOfUnknownCard",
                 {U, U, U, U},
                 {{4, U, 0x81}},
                 false,
                 {U, U, U, 0x81},
                 {false, false, false, true},
                 {}},
        PlanCase{"AssumeOff",
                 {U, U, U, U},
                 {{2, 3, 1}},
                 true,
                 {U, 4, U, U},
                 {false, true, false, false},
                 {}},
        PlanCase{"AssumeOffLeavesKnownCards",
                 {0x10, U, U, U},
                 {{1, 1, 1}},
                 true,
                 {0x11, U, U, U},
                 {true, false, false, false},
                 {}},
        PlanCase{"TwoUnknownCardsBothNamed",
                 {U, U, 0, 0},
                 {{1, 1, 1}, {2, 1, 1}},
                 false,
                 {U, U, 0, 0},
                 {false, false, false, false},
                 {1, 2}}),
    [](const auto& info) { return info.param.name; });

TEST(AllCardsPlan, SendsFourFramesAndKnowsEveryCard)
{
    // Used when all four bytes are given at once: every card is sent, all four bytes become the
    // given values, and nothing is refused.
    const SwitchPlan plan = planAllCards({240, 15, 0, 255});
    EXPECT_EQ(plan.after, (CardStates{240, 15, 0, 255}));
    EXPECT_EQ(plan.send, (std::array<bool, kCards>{true, true, true, true}));
    EXPECT_TRUE(plan.refusedCards.empty());
}

struct PatternCase {
    std::string name;
    std::string pattern;
    // Bytes for cards 1 to 4, or empty when the text is refused.
    std::optional<std::array<int, kCards>> expected;
};

void PrintTo(const PatternCase& c, std::ostream* os)
{
    *os << c.name;
}

class Patterns : public ::testing::TestWithParam<PatternCase> { };

TEST_P(Patterns, Bytes)
{
    std::string error;
    // "01x1" sets positions 2 and 4, which are card 1's relays 7 and 6... wait, positions 2 and 4
    // are card 1's relays 7 and 5: 64+16 = 80. Any other character clears its relay, but a text
    // starting with 'x' or a blank is refused. 32 positions fill all four cards, and 33 are
    // refused.
    EXPECT_EQ(patternBytes(GetParam().pattern, error), GetParam().expected) << error;
}

// As a switching script reads them: position 1 is card 1's relay 8.
INSTANTIATE_TEST_SUITE_P(
    Texts, Patterns,
    ::testing::Values(
        PatternCase{"FirstPositionIsRelayEightOfCardOne", "1",
                    std::array<int, kCards>{128, 0, 0, 0}},
        PatternCase{"LastPositionIsRelayOneOfCardFour", "00000000000000000000000000000001",
                    std::array<int, kCards>{0, 0, 0, 1}},
        PatternCase{"CardRows", "11110000000011110000000011111111",
                    std::array<int, kCards>{240, 15, 0, 255}},
        PatternCase{"OtherCharactersClear", "01x1", std::array<int, kCards>{80, 0, 0, 0}},
        PatternCase{"Zero", "0", std::array<int, kCards>{0, 0, 0, 0}},
        PatternCase{"NotAPattern", "x0101", std::nullopt}, PatternCase{"Empty", "", std::nullopt},
        PatternCase{"LeadingBlank", " 1", std::nullopt},
        PatternCase{"ThirtyThreePositions", std::string(33, '1'), std::nullopt}),
    [](const auto& info) { return info.param.name; });

} // namespace
