// The input module's bytes as the bridge reads them: query answers and event
// bytes, by table.
#include "inputbridge/core/input_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace inputbridge {
namespace {

// One row of the query-answer table: the group asked, the raw answer (-1 when the module gave
// none), the entry the decoded group starts at, and the expected 0 or 1 of each covered entry,
// lowest answer bit first.
struct AnswerCase {
    std::string name;
    int group;
    int answer;
    int firstEntry;
    std::vector<double> values; // expected value of each entry the answer covers
};

// gtest calls this to print a failing case, so a failure shows the row's name and not the raw
// bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class DecodeQueryAnswer : public ::testing::TestWithParam<AnswerCase> { };

// Example: group 1 with 0xA5 (binary 10100101) has bits 0, 2, 5 and 7 set, so entries 8, 10, 13
// and 15 read 1 and entries 9, 11, 12 and 14 read 0.
TEST_P(DecodeQueryAnswer, SetsTheGroupsEntriesFromItsBits)
{
    const AnswerCase& c = GetParam();
    const GroupAnswer got = decodeQueryAnswer(c.group, c.answer);
    EXPECT_EQ(got.firstEntry, c.firstEntry);
    // The count is asserted before the loop so that a decoder covering a different number of
    // entries stops the test instead of indexing past the end of c.values.
    ASSERT_EQ(got.count, static_cast<int>(c.values.size()));
    for (int k = 0; k < got.count; ++k)
        EXPECT_EQ(got.values[static_cast<std::size_t>(k)], c.values[static_cast<std::size_t>(k)])
            << "bit " << k;
}

// Groups 0 to 2 cover eight entries starting at 8 times the group. Group 3 starts at 24 and covers
// only six, so bits 6 and 7 are dropped. A group outside 0..3 yields count 0 and firstEntry 0, and
// an answer of -1 reads like 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeQueryAnswer,
    ::testing::Values(
        AnswerCase{"group0_all_on", 0, 255, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
        AnswerCase{"group0_bit0_is_input1", 0, 1, 0, {1, 0, 0, 0, 0, 0, 0, 0}},
        AnswerCase{"group1_pattern_a5", 1, 0xA5, 8, {1, 0, 1, 0, 0, 1, 0, 1}},
        AnswerCase{"group2_bit7_is_input24", 2, 128, 16, {0, 0, 0, 0, 0, 0, 0, 1}},
        AnswerCase{"group3_255_sets_only_inputs25to30", 3, 255, 24, {1, 1, 1, 1, 1, 1}},
        AnswerCase{"group3_bits6and7_alone_change_nothing", 3, 0xC0, 24, {0, 0, 0, 0, 0, 0}},
        AnswerCase{"group3_bit5_is_input30", 3, 32, 24, {0, 0, 0, 0, 0, 1}},
        AnswerCase{"no_answer_reads_as_all_off", 1, -1, 8, {0, 0, 0, 0, 0, 0, 0, 0}},
        AnswerCase{"zero_answer_all_off", 2, 0, 16, {0, 0, 0, 0, 0, 0, 0, 0}},
        AnswerCase{"group_outside_0to3_sets_nothing", 4, 255, 0, {}},
        AnswerCase{"negative_group_sets_nothing", -1, 255, 0, {}}),
    [](const auto& info) { return info.param.name; });

// Group g is asked with byte 32 + g. Both ends of the range are checked.
TEST(QueryByte, GroupsAskWith32To35)
{
    EXPECT_EQ(queryByte(0), 32);
    EXPECT_EQ(queryByte(3), 35);
}

struct EventCase {
    std::string name;
    int byte;
    EventByte expected;
};

void PrintTo(const EventCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClassifyEventByte : public ::testing::TestWithParam<EventCase> { };

// For input n in 1..30, an On byte is 128 + n and an Off byte is 64 + n, both naming entry n - 1.
// For example 131 is On for entry 2 and 94 is Off for entry 29. The neighbours for "input 0" and
// "input 31" (64, 95, 128, 159), every other byte, and -1 all read as nothing.
TEST_P(ClassifyEventByte, ReadsStrictRanges)
{
    const EventCase& c = GetParam();
    const EventByte got = classifyEventByte(c.byte);
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.entry, c.expected.entry);
}

// A default-built EventByte is the expected result for every byte that reports nothing. Only its
// kind and entry are compared.
constexpr EventByte kNone{};

INSTANTIATE_TEST_SUITE_P(Table, ClassifyEventByte,
                         ::testing::Values(EventCase{"b129_input1_on", 129, {EventKind::On, 0}},
                                           EventCase{"b131_input3_on", 131, {EventKind::On, 2}},
                                           EventCase{"b158_input30_on", 158, {EventKind::On, 29}},
                                           EventCase{"b65_input1_off", 65, {EventKind::Off, 0}},
                                           EventCase{"b67_input3_off", 67, {EventKind::Off, 2}},
                                           EventCase{"b94_input30_off", 94, {EventKind::Off, 29}},
                                           EventCase{"b64_input0_is_nothing", 64, kNone},
                                           EventCase{"b128_input0_is_nothing", 128, kNone},
                                           EventCase{"b95_input31_is_nothing", 95, kNone},
                                           EventCase{"b159_input31_is_nothing", 159, kNone},
                                           EventCase{"b200_is_nothing", 200, kNone},
                                           EventCase{"b255_is_nothing", 255, kNone},
                                           EventCase{"b0_is_nothing", 0, kNone},
                                           EventCase{"b32_query_byte_is_nothing", 32, kNone},
                                           EventCase{"no_byte_is_nothing", -1, kNone}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace inputbridge
