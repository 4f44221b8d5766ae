// Relaisout puts exactly the five frame bytes on the line, in order.
#include "tests/support/recording_line.h"
#include "relaylink/relay_frame.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using relaybench::testing::RecordingLine;

// One row of the frame table: the address and data go to Relaisout as doubles, so the table can
// also check rounding, fractions and NaN, not only whole byte values.
struct FrameCase {
    const char* name;
    double adr;
    double dat;
    std::vector<int> expected; // empty: nothing may be sent
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

// A frame is lead byte 27, the address, command 64, the data and a closing 0. In the half_to_even
// row, address 2.5 goes to 2 and data 3.5 to 4. Data 255.5 rounds to 256, which is above a byte,
// so that row expects nothing, like 256 itself, negative values, address 70000 and NaN.
const FrameCase kFrameCases[] = {
    {"card1_relays_1_and_8", 1, 129, {27, 1, 64, 129, 0}},
    {"card2_all_off", 2, 0, {27, 2, 64, 0, 0}},
    {"card4_all_on", 4, 255, {27, 4, 64, 255, 0}},
    {"lead_byte_as_data_not_escaped", 3, 27, {27, 3, 64, 27, 0}},
    {"card1_relay_7", 1, 64, {27, 1, 64, 64, 0}},
    {"zero_as_data", 1, 0, {27, 1, 64, 0, 0}},
    {"half_to_even_address", 2.5, 3.5, {27, 2, 64, 4, 0}},
    {"other_address_in_byte_range", 9, 1, {27, 9, 64, 1, 0}},
    {"data_above_byte", 1, 256, {}},
    {"data_rounds_above_byte", 1, 255.5, {}},
    {"negative_data", 1, -1, {}},
    {"negative_address", -1, 5, {}},
    {"address_beyond_16_bits", 70000, 5, {}},
    {"not_a_number", 1, std::nan(""), {}},
};

class RelaisoutFrames : public ::testing::TestWithParam<FrameCase> { };

TEST_P(RelaisoutFrames, SendsWholeFrameOrNothing)
{
    RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    relaylink::Relaisout(line, GetParam().adr, GetParam().dat);
    EXPECT_EQ(line.sentBytes(), GetParam().expected);
}

// The fourth argument names each instance after its row, so a failing row shows up as, for
// example, Table/RelaisoutFrames.SendsWholeFrameOrNothing/negative_data.
INSTANTIATE_TEST_SUITE_P(Table, RelaisoutFrames, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Relaisout, OnlySendsNeverReadsAndFramesFollowBackToBack)
{
    RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    // Dropping the open's entry leaves only what the four Relaisout calls did in the journal.
    line.clearJournal();
    for (int card = 1; card <= 4; ++card)
        relaylink::Relaisout(line, card, card * 16);
    // Card c sends data 16c, so the journal must hold exactly 20 SENDBYTE entries, five per card
    // in card order. Any READBYTE entry, or anything else between two frames, fails the
    // comparison.
    std::vector<std::string> expected;
    for (int card = 1; card <= 4; ++card)
        for (int b : {27, card, 64, card * 16, 0})
            expected.push_back("SENDBYTE " + std::to_string(b));
    EXPECT_EQ(line.journal(), expected);
}

} // namespace
