// Direct control's relay bytes without a window: which box sets which bit of
// which card (CheckN with N = 8(a-1)+k+1 is bit k of card a), by a table of
// ticked boxes and the four relay bytes they give.

#include "relaypanel/core/direct_control.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace relaypanel {
namespace {

struct GridCase {
    const char* name;
    std::set<int> ticked; // box numbers N of CheckN
    std::array<int, kCardCount> relayBytes; // cards 1..4
};

void PrintTo(const GridCase& c, std::ostream* os)
{
    *os << c.name;
}

std::set<int> allBoxes()
{
    std::set<int> boxes;
    for (int n = 1; n <= kCheckCount; ++n)
        boxes.insert(n);
    return boxes;
}

const GridCase kGridCases[] = {
    {"all_clear", {}, {0, 0, 0, 0}},
    {"check1_rightmost_of_r1_is_bit0", {1}, {1, 0, 0, 0}},
    {"check7_is_bit6", {7}, {64, 0, 0, 0}},
    {"check8_leftmost_of_r1_is_bit7", {8}, {128, 0, 0, 0}},
    {"check1_and_check8", {1, 8}, {129, 0, 0, 0}},
    {"check9_rightmost_of_r2", {9}, {0, 1, 0, 0}},
    {"check16_leftmost_of_r2", {16}, {0, 128, 0, 0}},
    {"check17_rightmost_of_r3", {17}, {0, 0, 1, 0}},
    {"check24_leftmost_of_r3", {24}, {0, 0, 128, 0}},
    {"check25_rightmost_of_r4", {25}, {0, 0, 0, 1}},
    {"check32_leftmost_of_r4", {32}, {0, 0, 0, 128}},
    // The frame's own lead-in and command values as relay bytes.
    {"relay_byte_27_on_card3", {17, 18, 20, 21}, {0, 0, 27, 0}},
    {"relay_byte_64_on_card2", {15}, {0, 64, 0, 0}},
    {"one_bit_per_card", {1, 10, 19, 28}, {1, 2, 4, 8}},
    {"a_whole_row", {9, 10, 11, 12, 13, 14, 15, 16}, {0, 255, 0, 0}},
    {"all_ticked", allBoxes(), {255, 255, 255, 255}},
};

class RelayByteTable : public ::testing::TestWithParam<GridCase> { };

TEST_P(RelayByteTable, EachCardFromItsRowOfBoxes)
{
    const GridCase& c = GetParam();
    for (int card = 1; card <= kCardCount; ++card) {
        std::vector<int> asked;
        const int value = relayByte(card, [&](int n) {
            asked.push_back(n);
            return c.ticked.count(n) > 0;
        });
        EXPECT_EQ(value, c.relayBytes[static_cast<std::size_t>(card - 1)]) << "card " << card;
        // Only the card's own row is read, bit 0 (its rightmost box) first.
        const std::vector<int> row{8 * (card - 1) + 1, 8 * (card - 1) + 2, 8 * (card - 1) + 3,
                                   8 * (card - 1) + 4, 8 * (card - 1) + 5, 8 * (card - 1) + 6,
                                   8 * (card - 1) + 7, 8 * (card - 1) + 8};
        EXPECT_EQ(asked, row) << "card " << card;
    }
}

INSTANTIATE_TEST_SUITE_P(Grid, RelayByteTable, ::testing::ValuesIn(kGridCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BoxCase {
    const char* name;
    int card;
    int bit;
    int checkNumber;
};

void PrintTo(const BoxCase& c, std::ostream* os)
{
    *os << c.name;
}

const BoxCase kBoxCases[] = {
    {"card1_bit0_is_check1", 1, 0, 1},   {"card1_bit7_is_check8", 1, 7, 8},
    {"card2_bit0_is_check9", 2, 0, 9},   {"card3_bit5_is_check22", 3, 5, 22},
    {"card4_bit0_is_check25", 4, 0, 25}, {"card4_bit7_is_check32", 4, 7, 32},
};

class CheckNumberTable : public ::testing::TestWithParam<BoxCase> { };

TEST_P(CheckNumberTable, BoxOfCardAndBit)
{
    EXPECT_EQ(checkNumber(GetParam().card, GetParam().bit), GetParam().checkNumber);
}

INSTANTIATE_TEST_SUITE_P(Grid, CheckNumberTable, ::testing::ValuesIn(kBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace relaypanel
