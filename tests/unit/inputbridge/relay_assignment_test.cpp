// The relay assignment by tables: which table entry a text names (every text
// form an operator can type or paste, under the C and a German locale), and
// relay card 1's relay byte from eight texts and an input table.
#include "inputbridge/core/relay_assignment.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace inputbridge {
namespace {

// 2^20 characters, the length of the pasted-text rows.
constexpr std::size_t kMegabyte = 1 << 20;

// One row of the text-to-entry table. A text that names no entry leaves its relay off.
struct EntryCase {
    const char* name;
    std::string text;
    std::optional<int> entry; // nothing: the relay stays off
};

void PrintTo(const EntryCase& c, std::ostream* os)
{
    *os << c.name;
}

// The table is a function-local static, so it is built once (including its megabyte strings) and
// shared by the parameterised suite and the locale test.
const std::vector<EntryCase>& entryCases()
{
    // The reader takes a leading number in plain decimal notation, passing over leading blanks and
    // blanks between digits and ending at the first character that cannot continue the number. It
    // subtracts 1, requires the result to be above -1, then rounds halves to even. For example,
    // "3.5" gives 2.5, which rounds to 2; "4.5" gives 3.5, which rounds to 4; "31.6" gives 30.6,
    // which rounds to 31, outside 0..30, so none. "31" names entry 30, which the input table never
    // writes, so its relay stays off.
    static const std::vector<EntryCase> cases{
        // Whole numbers name input m, entry m-1.
        {"one_is_entry0", "1", 0},
        {"three_is_entry2", "3", 2},
        {"thirty_is_entry29", "30", 29},
        {"thirty_one_is_entry30_never_written", "31", 30},
        {"thirty_two_names_none", "32", std::nullopt},
        // n = t - 1 must be greater than -1 before the table is read.
        {"zero_names_none", "0", std::nullopt},
        {"minus_zero_names_none", "-0", std::nullopt},
        {"minus_one_names_none", "-1", std::nullopt},
        {"minus_half_names_none", "-0.5", std::nullopt},
        {"empty_names_none", "", std::nullopt},
        {"blanks_only_name_none", "  \t ", std::nullopt},
        {"letter_first_names_none", "a3", std::nullopt},
        // The leading number ends at the first character that cannot go on.
        {"closing_bracket_ends", "3)", 2},
        {"comma_ends_reads_2", "2,5", 1},
        {"blank_joins_digits_reads_12", " 1 2", 11},
        {"tab_and_line_feed_passed_over", "\t3\n", 2},
        {"carriage_return_ends", "3\r9", 2},
        {"plus_sign", "+3", 2},
        {"exponent", "1.5e1", 14},
        {"capital_exponent_is_entry2", "0.3E1", 2},
        {"leading_point_exponent", ".5e1", 4},
        // The step to a whole number comes after the subtraction.
        {"two_and_half_is_entry2_input3", "2.5", 2},
        {"three_and_half_is_entry2", "3.5", 2},
        {"four_and_half_is_entry4", "4.5", 4},
        {"half_is_entry0", "0.5", 0},
        {"one_and_half_is_entry0", "1.5", 0},
        {"just_below_one_is_entry0", "0.99", 0},
        {"twenty_nine_and_half_is_entry28", "29.5", 28},
        {"thirty_and_half_is_entry30", "30.5", 30},
        {"thirty_one_and_half_is_entry30", "31.5", 30},
        // The open case: n rounds to an index outside 0..30; the relay stays off.
        {"above_0_below_half_names_none", "0.4", std::nullopt},
        {"tiny_positive_names_none", "1e-300", std::nullopt},
        {"above_31_and_half_names_none", "31.6", std::nullopt},
        {"int_max_plus_one_names_none", "2147483648", std::nullopt},
        {"int_min_names_none", "-2147483648", std::nullopt},
        {"ten_to_the_ten_names_none", "1e10", std::nullopt},
        {"ten_to_the_300_names_none", "1e300", std::nullopt},
        {"beyond_double_is_infinite_names_none", "1e400", std::nullopt},
        {"minus_infinite_names_none", "-1e400", std::nullopt},
        {"four_hundred_nines_names_none", std::string(400, '9'), std::nullopt},
        // Integer and floating-point limits, at and beyond.
        {"int_max_names_none", "2147483647", std::nullopt},
        {"int_min_minus_one_names_none", "-2147483649", std::nullopt},
        {"int64_max_names_none", "9223372036854775807", std::nullopt},
        {"uint64_max_plus_one_names_none", "18446744073709551616", std::nullopt},
        {"twenty_nines_names_none", "99999999999999999999", std::nullopt},
        {"double_max_names_none", "1.7976931348623157e308", std::nullopt},
        {"just_beyond_double_max_names_none", "1.7976931348623159e308", std::nullopt},
        {"smallest_denormal_names_none", "4.9e-324", std::nullopt},
        {"below_smallest_denormal_names_none", "1e-400", std::nullopt},
        {"three_below_smallest_denormal_names_none", "3e-400", std::nullopt},
        {"one_with_25_decimals_is_entry0", "1.0000000000000000000000002", 0},
        {"huge_exponent_names_none", "1e99999999999999999999999", std::nullopt},
        {"huge_negative_exponent_names_none", "5e-99999999999999999999999", std::nullopt},
        {"minus_huge_names_none", "-1e99999999999999999999999", std::nullopt},
        {"exponent_without_digits_ends", "3e", 2},
        {"exponent_sign_without_digits_ends", "3e+x", 2},
        {"two_points_end_at_the_second", "3.5.7", 2},
        {"sign_alone_names_none", "-", std::nullopt},
        {"point_alone_names_none", ".", std::nullopt},
        // Forms the reader does not know read 0 or end at their first letter.
        {"inf_word_names_none", "inf", std::nullopt},
        {"infinity_word_names_none", "Infinity", std::nullopt},
        {"nan_word_names_none", "NaN", std::nullopt},
        {"hex_reads_0", "0x1F", std::nullopt},
        {"ampersand_hex_reads_0", "&H5", std::nullopt},
        {"control_char_first_names_none",
         "\x01"
         "3",
         std::nullopt},
        {"control_char_after_ends",
         "3\x01"
         "9",
         2},
        {"escape_after_ends", "7\x1b[0m", 6},
        {"fullwidth_digit_names_none", "\xef\xbc\x93", std::nullopt},
        {"non_ascii_after_ends", "3\xe2\x82\xac", 2},
        {"non_ascii_first_names_none",
         "\xc3\xa4"
         "3",
         std::nullopt},
        {"no_break_space_ends",
         "1\xc2\xa0"
         "2",
         0},
        // Pasted walls of text.
        {"megabyte_after_the_number", "3" + std::string(kMegabyte, 'x'), 2},
        {"megabyte_of_blanks_then_number", std::string(kMegabyte, ' ') + "7", 6},
        {"megabyte_of_digits_names_none", "3" + std::string(kMegabyte, '0'), std::nullopt},
        {"megabyte_of_zeros_then_five", std::string(kMegabyte, '0') + "5", 4},
        {"megabyte_fraction_names_none", "0." + std::string(kMegabyte, '0') + "1", std::nullopt},
    };
    return cases;
}

class AssignedEntry : public ::testing::TestWithParam<EntryCase> { };

// assignedEntry yields an optional entry index. An empty optional means the text names nothing.
TEST_P(AssignedEntry, NamesItsEntryOrNone)
{
    EXPECT_EQ(assignedEntry(GetParam().text), GetParam().entry);
}

// The row name becomes the gtest test name, so it uses only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AssignedEntry, ::testing::ValuesIn(entryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same texts on a German desktop, where the C library's own reader would
// take the comma as decimal point and stop at the full stop.
TEST(AssignedEntryLocale, GermanLocaleChangesNothing)
{
    // The current locale name is copied into a std::string because the pointer setlocale returns
    // may be overwritten by the next setlocale call.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // If the German locale is absent, setlocale fails and leaves the locale unchanged, and the
    // test stops here before anything needs restoring.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing (scripts/install-deps.sh generates it)";
    // Every row is rerun under the German locale, and a failure message names the row.
    for (const EntryCase& c : entryCases())
        EXPECT_EQ(assignedEntry(c.text), c.entry) << c.name;
    // The earlier locale is put back so later tests in the same process run under it. This also
    // happens when an EXPECT above has failed.
    std::setlocale(LC_ALL, before.c_str());
}

// An input table with the given inputs (1..30) on and all others off.
InputState tableWith(const std::vector<int>& inputsOn)
{
    // The table is built from On event bytes 128 + n, so input n sets entry n - 1. For example,
    // input 12 is byte 140, which sets entry 11.
    InputState table;
    for (int n : inputsOn)
        table.applyEvent(classifyEventByte(128 + n));
    return table;
}

// Returns inputs 1 to kInputCount in ascending order, which allInputsBut relies on.
std::vector<int> allInputs()
{
    std::vector<int> inputs;
    for (int n = 1; n <= kInputCount; ++n)
        inputs.push_back(n);
    return inputs;
}

// The vector holds inputs in order starting at 1, so input m sits at position m - 1. The argument
// must be in 1..kInputCount.
std::vector<int> allInputsBut(int input)
{
    std::vector<int> inputs = allInputs();
    inputs.erase(inputs.begin() + (input - 1));
    return inputs;
}

using Texts = std::array<std::string, kAssignmentCount>;

// Every box "0", as at creation, except box k.
Texts oneBox(std::size_t k, std::string text)
{
    // Every other box holds "0", which reads as 0 - 1 = -1, names no entry, and so leaves its
    // relay off.
    Texts texts;
    texts.fill("0");
    texts[k] = std::move(text);
    return texts;
}

// One row of the relay-byte table: eight box texts, the inputs to turn on (1..30), and the
// expected byte for relay card 1.
struct ByteCase {
    const char* name;
    Texts texts;
    std::vector<int> inputsOn;
    int relayByte;
};

void PrintTo(const ByteCase& c, std::ostream* os)
{
    *os << c.name;
}

Texts allBoxes(const std::string& text)
{
    Texts texts;
    texts.fill(text);
    return texts;
}

// Box k drives bit k of the relay byte. In "eight_inputs_eight_relays", boxes "1" to "8" with
// inputs 1, 3, 5 and 8 on set bits 0, 2, 4 and 7, giving 1 + 4 + 16 + 128 = 149. Paired rows show
// which input a text names: "2.5" in box 3 lights bit 3 (value 8) for input 3 but not for input 2.
// "31" with every input on gives 0 because entry 30 is never written.
const ByteCase kByteCases[] = {
    {"zeros_everywhere_every_input_on", allBoxes("0"), allInputs(), 0},
    {"three_input3_on", oneBox(0, "3"), {3}, 1},
    {"three_every_other_input_on", oneBox(0, "3"), allInputsBut(3), 0},
    {"thirty_in_box7_input30_on", oneBox(7, "30"), {30}, 128},
    {"same_input_in_all_eight", allBoxes("12"), {12}, 255},
    {"thirty_one_every_input_on", oneBox(0, "31"), allInputs(), 0},
    {"closing_bracket", oneBox(2, "3)"), {3}, 4},
    {"minus_one_every_input_on", oneBox(0, "-1"), allInputs(), 0},
    {"letter_first_every_input_on", oneBox(0, "a3"), allInputs(), 0},
    {"comma_reads_2", oneBox(1, "2,5"), {2}, 2},
    {"comma_not_input3", oneBox(1, "2,5"), {3}, 0},
    {"two_and_half_is_input3", oneBox(3, "2.5"), {3}, 8},
    {"two_and_half_not_input2", oneBox(3, "2.5"), {2}, 0},
    {"half_is_input1", oneBox(4, "0.5"), {1}, 16},
    {"one_and_half_is_input1", oneBox(5, "1.5"), {1}, 32},
    {"thirty_one_and_half_every_input_on", oneBox(6, "31.5"), allInputs(), 0},
    {"thirty_one_six_every_input_on", oneBox(6, "31.6"), allInputs(), 0},
    {"ten_to_300_every_input_on", oneBox(0, "1e300"), allInputs(), 0},
    {"ten_to_400_every_input_on", oneBox(0, "1e400"), allInputs(), 0},
    {"empty_every_input_on", oneBox(0, ""), allInputs(), 0},
    {"blank_joins_to_12", oneBox(7, " 1 2"), {12}, 128},
    {"blank_joins_not_1", oneBox(7, " 1 2"), {1, 2}, 0},
    {"eight_inputs_eight_relays",
     Texts{"1", "2", "3", "4", "5", "6", "7", "8"},
     {1, 3, 5, 8},
     1 + 4 + 16 + 128},
    {"input_off_relay_off", Texts{"1", "2", "3", "4", "5", "6", "7", "8"}, {9, 10}, 0},
};

class AssignedRelayByte : public ::testing::TestWithParam<ByteCase> { };

TEST_P(AssignedRelayByte, FromTextsAndTable)
{
    const ByteCase& c = GetParam();
    // Each box text is copied into the AssignmentTexts array in box order, so index k still drives
    // relay bit k.
    AssignmentTexts views;
    for (std::size_t k = 0; k < views.size(); ++k)
        views[k] = c.texts[k];
    // A fresh input table is built for each row, so no state carries over between cases.
    EXPECT_EQ(assignedRelayByte(views, tableWith(c.inputsOn)), c.relayByte);
}

INSTANTIATE_TEST_SUITE_P(Table, AssignedRelayByte, ::testing::ValuesIn(kByteCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace inputbridge
