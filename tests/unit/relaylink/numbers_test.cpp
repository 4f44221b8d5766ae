// The leading-number reader and half-to-even rounding, by tables. The same
// tables run again under a German locale, where a locale-bound reader would
// take the comma for the decimal point.
#include "relaylink/half_even.h"
#include "relaylink/leading_number.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace {

using relaylink::leadingNumber;
using relaylink::roundHalfEven;
using relaylink::toIntegerHalfEven;

struct NumberCase {
    const char* name;
    std::string text;
    double expected;
};

void PrintTo(const NumberCase& c, std::ostream* os)
{
    *os << c.name;
}

// The table test and the German-locale loop below both use this table, so every case runs under
// both locales. Blanks, tabs and line feeds are skipped even inside the number, while CR, a comma,
// a second point or a second sign ends it. An exponent without digits is ignored, and text with no
// number reads as 0.
const NumberCase kNumberCases[] = {
    {"plain", "500", 500},
    {"unit_after", "250 ms", 250},
    {"decimal", "2.5", 2.5},
    {"comma_ends_number", "2,5", 2},
    {"blank_joins_digits", "1 2", 12},
    {"tab_and_line_feed_passed_over", "\t1\n2", 12},
    {"leading_blanks", "   7", 7},
    {"exponent", "1E3", 1000},
    {"exponent_lower_case", "1e3", 1000},
    {"exponent_with_blanks", "1 E 3", 1000},
    {"negative_exponent", "25E-1", 2.5},
    {"exponent_plus", "2e+2", 200},
    {"exponent_without_digits", "3E", 3},
    {"exponent_sign_without_digits", "3E+x", 3},
    {"empty", "", 0},
    {"only_blanks", "   ", 0},
    {"letter_first", "x1", 0},
    {"minus", "-4", -4},
    {"plus", "+4", 4},
    {"sign_then_blank", "- 4", -4},
    {"two_signs", "+-4", 0},
    {"lone_sign", "-", 0},
    {"leading_point", ".5", 0.5},
    {"negative_leading_point", "-.5", -0.5},
    {"trailing_point", "5.", 5},
    {"lone_point", ".", 0},
    {"second_point_ends", "1.2.3", 1.2},
    {"closing_bracket", "3)", 3},
    {"carriage_return_ends", "4\r5", 4},
    {"ampersand_hex_not_read", "&H10", 0},
    {"leading_zeros", "0007", 7},
    {"long_digit_run", std::string(400, '0') + "12", 12},
    {"long_fraction", "0." + std::string(300, '0') + "1E301", 1},
    {"underflow", "1E-400", 0},
    {"thirty_one_zeros_and_a_one", std::string(31, '0') + "1", 1},
    // Long texts: every digit counts for the value, however many there are.
    {"megabyte_of_zeros_then_five", std::string(1 << 20, '0') + "5", 5},
    {"megabyte_of_blanks_then_number", std::string(1 << 20, ' ') + "7", 7},
    {"megabyte_after_the_number", "3" + std::string(1 << 20, 'x'), 3},
    {"megabyte_fraction_then_exponent", "0." + std::string(1 << 20, '0') + "1E1048577", 1},
    {"thousand_digit_number_and_exponent", "1" + std::string(1000, '0') + "E-1000", 1},
    {"blanks_inside_long_number", "1 0 0 0", 1000},
};

class LeadingNumber : public ::testing::TestWithParam<NumberCase> { };

// EXPECT_DOUBLE_EQ allows a few units in the last place, so tiny rounding differences in the
// long-digit cases still pass.
TEST_P(LeadingNumber, ReadsAsExpected)
{
    EXPECT_DOUBLE_EQ(leadingNumber(GetParam().text), GetParam().expected)
        << '"' << GetParam().text << '"';
}

// The case name is converted from const char* to std::string for gtest's suffix.
INSTANTIATE_TEST_SUITE_P(Table, LeadingNumber, ::testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Results too large become ±infinity and results too small become 0, even with a million-digit
// mantissa or exponent.
TEST(LeadingNumberLimits, HugeValuesAreInfiniteNotUndefined)
{
    EXPECT_EQ(leadingNumber("1E400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(leadingNumber("-1E99999999999999999999"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(leadingNumber("9" + std::string(400, '9')), std::numeric_limits<double>::infinity());
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(leadingNumber("1" + std::string(1 << 20, '0')), infinity);
    EXPECT_EQ(leadingNumber("1E" + std::string(1 << 20, '9')), infinity);
    EXPECT_EQ(leadingNumber("1E-" + std::string(1 << 20, '9')), 0.0);
    EXPECT_EQ(leadingNumber("0." + std::string(1 << 20, '0') + "1"), 0.0);
}

// Digits past the 800 the reader keeps still decide a halfway case, to the
// last bit (2^53 + 1 lies halfway between two doubles).
TEST(LeadingNumberLimits, DroppedDigitsStillDecideTheRounding)
{
    // 9007199254740993 is 2^53 + 1. With only zeros after it the value is an exact tie and rounds
    // to the even 2^53. A single 1 after 1000 zeros puts it above the tie, so it rounds to 2^53 +
    // 2.
    const std::string halfway = "9007199254740993." + std::string(1000, '0');
    EXPECT_EQ(leadingNumber(halfway), 9007199254740992.0);
    EXPECT_EQ(leadingNumber(halfway + "1"), 9007199254740994.0);
    EXPECT_EQ(leadingNumber("-" + halfway + "1"), -9007199254740994.0);
}

struct RoundCase {
    const char* name;
    double value;
    double expected;
};

void PrintTo(const RoundCase& c, std::ostream* os)
{
    *os << c.name;
}

// -0.5 must give +0, which is checked below. large_half is 2^52 − 0.5, a tie that rounds to the
// even 2^52 (4503599627370496).
const RoundCase kRoundCases[] = {
    {"half_down_to_even", 2.5, 2},
    {"half_up_to_even", 3.5, 4},
    {"zero_point_five", 0.5, 0},
    {"minus_half", -0.5, 0},
    {"minus_one_and_half", -1.5, -2},
    {"minus_two_and_half", -2.5, -2},
    {"below_half", 2.4999, 2},
    {"above_half", 2.5001, 3},
    {"whole", 7, 7},
    {"negative_fraction", -2.6, -3},
    {"large_half", 4503599627370495.5, 4503599627370496},
};

class RoundHalfEven : public ::testing::TestWithParam<RoundCase> { };

TEST_P(RoundHalfEven, RoundsToNearestEven)
{
    const double r = roundHalfEven(GetParam().value);
    EXPECT_EQ(r, GetParam().expected);
    // -0.0 compares equal to 0.0, so the sign bit is tested separately.
    EXPECT_FALSE(std::signbit(r) && r == 0.0) << "negative zero";
}

INSTANTIATE_TEST_SUITE_P(Table, RoundHalfEven, ::testing::ValuesIn(kRoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// nullopt stands for NaN, infinity, or a value whose half-to-even rounding falls outside the type.
// -32768.5 rounds to the even -32768, which is in range, but 32767.5 rounds to 32768, which is
// not. 254.5 gives 254, 255.5 gives 256 and is refused, and -0.5 gives 0 for uint8_t.
TEST(ToIntegerHalfEven, RangeAndNonFiniteValues)
{
    EXPECT_EQ(toIntegerHalfEven<std::int16_t>(32767.4), 32767);
    EXPECT_EQ(toIntegerHalfEven<std::int16_t>(-32768.5), -32768); // half to even stays in range
    EXPECT_EQ(toIntegerHalfEven<std::int16_t>(32767.5), std::nullopt);
    EXPECT_EQ(toIntegerHalfEven<std::int32_t>(2147483647.0), 2147483647);
    EXPECT_EQ(toIntegerHalfEven<std::int32_t>(2147483648.0), std::nullopt);
    EXPECT_EQ(toIntegerHalfEven<std::int32_t>(std::numeric_limits<double>::infinity()),
              std::nullopt);
    EXPECT_EQ(toIntegerHalfEven<std::int32_t>(std::nan("")), std::nullopt);
    EXPECT_EQ(toIntegerHalfEven<std::uint8_t>(254.5), 254);
    EXPECT_EQ(toIntegerHalfEven<std::uint8_t>(255.5), std::nullopt);
    EXPECT_EQ(toIntegerHalfEven<std::uint8_t>(-0.5), 0);
}

// The largest 64-bit integer is no double: as a bound it rounds up to 2^63,
// which must still count as out of range (found by fuzzing).
TEST(ToIntegerHalfEven, SixtyFourBitBounds)
{
    // 9223372036854775807.0 is stored as exactly 2^63, which is out of range. The double spacing
    // just below 2^63 is 1024, so 2^63 − 1024 is the largest value that fits. -2^63 is exactly the
    // minimum.
    EXPECT_EQ(toIntegerHalfEven<std::int64_t>(9223372036854775807.0), std::nullopt);
    EXPECT_EQ(toIntegerHalfEven<std::int64_t>(std::ldexp(1.0, 63)), std::nullopt);
    EXPECT_EQ(toIntegerHalfEven<std::int64_t>(std::ldexp(1.0, 63) - 1024.0),
              std::int64_t{9223372036854774784});
    EXPECT_EQ(toIntegerHalfEven<std::int64_t>(-std::ldexp(1.0, 63)),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(toIntegerHalfEven<std::uint64_t>(std::ldexp(1.0, 64)), std::nullopt);
}

// Under a German locale the C library's own number reading takes the comma
// as the decimal point; ours must not follow it.
TEST(LeadingNumberLocale, GermanLocaleChangesNothing)
{
    // The locale name is copied into a string because the next setlocale call may overwrite the
    // text it points to. It is restored at the end.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing (scripts/install-deps.sh generates it)";
    for (const NumberCase& c : kNumberCases)
        EXPECT_DOUBLE_EQ(leadingNumber(c.text), c.expected) << c.name;
    EXPECT_DOUBLE_EQ(leadingNumber("2.5"), 2.5);
    EXPECT_DOUBLE_EQ(leadingNumber("2,5"), 2.0);
    std::setlocale(LC_ALL, before.c_str());
}

} // namespace
