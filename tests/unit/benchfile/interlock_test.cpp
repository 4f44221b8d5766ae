// The interlock check: which states break a rule or cannot be shown to keep
// it, which interlocks a frame brings into play, and the order of the frames
// so that no state on the way breaks a rule.

#include "benchfile/bench_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace benchfile;

namespace {

constexpr auto U = std::nullopt;

// loads: 1.1 and 2.1 (across two cards); heaters: 3.1, 3.2 and 3.3 (one card).
const BenchFile& bench()
{
    static const BenchFile b = std::get<BenchFile>(BenchFile::parse(R"(
[relays]
load_a = "1.1"
load_b = "2.1"
[interlocks]
loads = ["load_a", "load_b"]
heaters = ["3.1", "3.2", "3.3"]
)",
                                                                    "bench.toml"));
    return b;
}

struct CheckCase {
    std::string name;
    CardStates state;
    CardSet framed;
    std::vector<InterlockBreak> breaks;
};

void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class Check : public ::testing::TestWithParam<CheckCase> { };

TEST_P(Check, Breaks)
{
    const CheckCase& c = GetParam();
    EXPECT_EQ(bench().check(c.state, c.framed), c.breaks);
}

constexpr CardSet kAll{true, true, true, true};
constexpr CardSet kCard1{true, false, false, false};
constexpr CardSet kCard4{false, false, false, true};

INSTANTIATE_TEST_SUITE_P(
    States, Check,
    ::testing::Values(
        CheckCase{"AllOffKeepsEverything", {0, 0, 0, 0}, kAll, {}},
        CheckCase{"OneOfEachIsFine", {1, 0, 2, 0}, kAll, {}},
        CheckCase{"BothLoadsBreak", {1, 1, 0, 0}, kAll, {{0, {{1, 1}, {2, 1}}, {}}}},
        CheckCase{"OtherRelaysDoNotCount", {0xFE, 0xFE, 0xF8, 0xFF}, kAll, {}},
        CheckCase{"ThreeHeatersBreakOnce", {0, 0, 7, 0}, kAll, {{1, {{3, 1}, {3, 2}, {3, 3}}, {}}}},
        CheckCase{"TwoRulesAtOnce",
                  {1, 1, 3, 0},
                  kAll,
                  {{0, {{1, 1}, {2, 1}}, {}}, {1, {{3, 1}, {3, 2}}, {}}}},
        // A frame to card 1 brings in "loads" only; card 3's heaters are not
        // touched by it.
        CheckCase{"OnlyRulesOfFramedCards", {1, 1, 3, 0}, kCard1, {{0, {{1, 1}, {2, 1}}, {}}}},
        CheckCase{"UnrelatedCardChecksNothing", {1, 1, 3, 0}, kCard4, {}},
        CheckCase{
            "OnBesideUnknownCannotBeChecked", {1, U, 0, 0}, kCard1, {{0, {{1, 1}}, {{2, 1}}}}},
        CheckCase{"OffBesideUnknownIsFine", {0, U, 0, 0}, kCard1, {}},
        CheckCase{"AllUnknownIsNotOurDoing", {U, U, U, U}, kAll, {}}));

TEST(Check, DescribesTheRuleAndTheRelays)
{
    EXPECT_EQ(bench().describe(InterlockBreak{0, {{1, 1}, {2, 1}}, {}}),
              "interlock \"loads\" (at most one of load_a and load_b on) broken: load_a (1.1) and "
              "load_b (2.1) on");
    EXPECT_EQ(bench().describe(InterlockBreak{1, {{3, 2}}, {{3, 1}, {3, 3}}}),
              "interlock \"heaters\" (at most one of 3.1, 3.2 and 3.3 on) cannot be checked: 3.2 "
              "on, and the state of 3.1 and 3.3 is not known");
}

struct OrderCase {
    std::string name;
    CardStates before;
    CardStates after; // the whole state after the switch, cards not sent as before
    CardSet sent;
    bool allowed;
    std::vector<int> order; // the cards' frames in the order sent
    std::size_t afterFrame; // refused: the frame after which the named state comes
    std::vector<std::size_t> rules; // refused: the interlocks named
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

class Order : public ::testing::TestWithParam<OrderCase> { };

TEST_P(Order, OfFrames)
{
    const OrderCase& c = GetParam();
    const SendingOrder order = bench().sendingOrder(c.before, c.after, c.sent);
    EXPECT_EQ(order.cards, c.order);
    EXPECT_EQ(order.allowed(), c.allowed);
    std::vector<std::size_t> rules;
    for (const auto& b : order.breaks)
        rules.push_back(b.interlock);
    EXPECT_EQ(rules, c.rules);
    EXPECT_EQ(order.afterFrame, c.afterFrame);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, Order,
    ::testing::Values(
        OrderCase{
            "CardOrderWhenItWillDo", {0, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, true, {1, 3}, 0, {}},
        OrderCase{
            "NothingSentNothingChecked", {1, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 0}, true, {}, 0, {}},
        // load_a off and load_b on: card 2 first would have both on for a frame.
        OrderCase{"SwapAcrossCardsGoesOffFirst",
                  {1, 0, 0, 0},
                  {0, 1, 0, 0},
                  {1, 1, 0, 0},
                  true,
                  {1, 2},
                  0,
                  {}},
        OrderCase{"SwapTheOtherWayTurnsTheOrder",
                  {0, 1, 0, 0},
                  {1, 0, 0, 0},
                  {1, 1, 0, 0},
                  true,
                  {2, 1},
                  0,
                  {}},
        OrderCase{
            "SwitchItselfForbidden", {0, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}, false, {}, 2, {0}},
        OrderCase{"OneFrameForbidden", {0, 1, 0, 0}, {1, 1, 0, 0}, {1, 0, 0, 0}, false, {}, 1, {0}},
        OrderCase{
            "UnknownPartnerRefused", {0, U, 0, 0}, {1, U, 0, 0}, {1, 0, 0, 0}, false, {}, 1, {0}},
        OrderCase{"UnknownCardMadeKnownFirst",
                  {0, U, 0, 0},
                  {1, 0, 0, 0},
                  {1, 1, 0, 0},
                  true,
                  {2, 1},
                  0,
                  {}},
        OrderCase{"WithinOneCardAFrameIsOneStep",
                  {0, 0, 1, 0},
                  {0, 0, 2, 0},
                  {0, 0, 1, 0},
                  true,
                  {3},
                  0,
                  {}}));

// Two swaps that need opposite orders: no order keeps both rules, and the
// refusal names the state card order would pass.
TEST(Order, CrossedSwapsHaveNoOrder)
{
    const auto crossed = std::get<BenchFile>(BenchFile::parse(
        "[interlocks]\na = [\"1.1\", \"2.1\"]\nb = [\"1.2\", \"2.2\"]\n", "crossed.toml"));
    // Before: 1.1 and 2.2 on. After: 1.2 and 2.1 on.
    const SendingOrder order = crossed.sendingOrder({1, 2, 0, 0}, {2, 1, 0, 0}, {1, 1, 0, 0});
    EXPECT_FALSE(order.allowed());
    EXPECT_TRUE(order.cards.empty());
    EXPECT_EQ(order.afterFrame, 1u);
    ASSERT_EQ(order.breaks.size(), 1u);
    EXPECT_EQ(order.breaks[0].interlock, 1u) << "card 1 first: 1.2 and 2.2 on";
}

} // namespace
