// What a switching script item means: its class, a pattern's four relay
// bytes and positions, an interval item's milliseconds.

#include "relaypanel/core/script_item.h"
#include "relaylink/half_even.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

using relaypanel::ItemKind;

namespace {

struct ClassCase {
    std::string name;
    std::string item;
    ItemKind expected;
};

void PrintTo(const ClassCase& c, std::ostream* os)
{
    *os << c.name;
}

class Classing : public ::testing::TestWithParam<ClassCase> { };

TEST_P(Classing, Kind)
{
    EXPECT_EQ(relaypanel::classify(GetParam().item), GetParam().expected);
}

// The rows show classify matching case-sensitive prefixes: any text starting with "Stop" or "Endl"
// is that keyword, so "Stopp" and "Stop here" count but "stop", "STOP", "Sto" and " Stop" do not.
// An item whose first character is 0 or 1 is a Pattern whatever follows, as in "01x1" and "1000".
// A first character 2, a leading letter or an empty item gives Other.
INSTANTIATE_TEST_SUITE_P(
    Items, Classing,
    ::testing::Values(
        ClassCase{"Stop", "Stop", ItemKind::Stop}, ClassCase{"Stopp", "Stopp", ItemKind::Stop},
        ClassCase{"StopWithText", "Stop here", ItemKind::Stop},
        ClassCase{"Endl", "Endl", ItemKind::Endl}, ClassCase{"Endlos", "Endlos", ItemKind::Endl},
        ClassCase{"LowerStop", "stop", ItemKind::Other},
        ClassCase{"UpperStop", "STOP", ItemKind::Other}, ClassCase{"Sto", "Sto", ItemKind::Other},
        ClassCase{"LowerEndl", "endl", ItemKind::Other}, ClassCase{"End", "End", ItemKind::Other},
        ClassCase{"BlankBeforeStop", " Stop", ItemKind::Other},
        ClassCase{"One", "1", ItemKind::Pattern}, ClassCase{"Zero", "0", ItemKind::Pattern},
        ClassCase{"PatternWithLetters", "01x1", ItemKind::Pattern},
        ClassCase{"NumberOneThousand", "1000", ItemKind::Pattern},
        ClassCase{"Two", "2", ItemKind::Other}, ClassCase{"LetterFirst", "x0101", ItemKind::Other},
        ClassCase{"Empty", "", ItemKind::Other}),
    [](const auto& info) { return info.param.name; });

struct PatternCase {
    std::string name;
    std::string item;
    std::array<int, 4> expected;
    std::size_t characters; // positions counted, those after 32 too
    std::optional<std::size_t> firstOther; // first position 1..32 not 0 or 1
};

void PrintTo(const PatternCase& c, std::ostream* os)
{
    *os << c.name;
}

class PatternReading : public ::testing::TestWithParam<PatternCase> { };

// Positions count characters, not bytes. A whole two-byte UTF-8 sequence, a lone Latin-1 byte, a
// lead byte missing its continuation and a sequence cut at the end each take one position. A stray
// continuation byte takes a position of its own. So in "0\xC3\xA4" "1" the final 1 sits at
// position 3.
TEST_P(PatternReading, RelayBytesAndPositions)
{
    const auto reading = relaypanel::readPattern(GetParam().item);
    EXPECT_EQ(reading.relayBytes, GetParam().expected);
    EXPECT_EQ(reading.characters, GetParam().characters);
    EXPECT_EQ(reading.firstOther, GetParam().firstOther);
}

// Builds length characters of '0' with '1' at each given 1-based position. For example,
// positions({1, 3, 32}) is "101", then 28 zeros, then a final "1". Each position must lie in
// 1..length, or the write goes outside the string.
std::string positions(std::initializer_list<int> ones, std::size_t length = 32)
{
    std::string s(length, '0');
    for (int p : ones)
        s[static_cast<std::size_t>(p - 1)] = '1';
    return s;
}

// Position p of the first 32 lands in card (p-1)/8+1 at bit 7-(p-1)%8, so position 1 is 128 on
// card 1 and position 32 is 1 on card 4. Tracing "01x1": positions 2 and 4 give 64+16 = 80, and
// the x at position 3 clears its relay and is firstOther. Literals such as "0\xC3" "1" are split
// because a hex escape would otherwise swallow the following digit.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternReading,
    ::testing::Values(
        PatternCase{"OneAlone", "1", {128, 0, 0, 0}, 1, std::nullopt},
        PatternCase{"ZeroAlone", "0", {0, 0, 0, 0}, 1, std::nullopt},
        PatternCase{"XCountsAsClear", "01x1", {80, 0, 0, 0}, 4, 3},
        PatternCase{"Positions1And3And32", positions({1, 3, 32}), {160, 0, 0, 1}, 32, std::nullopt},
        PatternCase{"FirstCardUpperNibble",
                    "11110000000000000000000000000000",
                    {240, 0, 0, 0},
                    32,
                    std::nullopt},
        PatternCase{
            "LastCardAllOn", "00000000000000000000000011111111", {0, 0, 0, 255}, 32, std::nullopt},
        PatternCase{
            "EachCardsLowestRelay", positions({8, 16, 24, 32}), {1, 1, 1, 1}, 32, std::nullopt},
        PatternCase{"EachCardsHighestRelay",
                    positions({1, 9, 17, 25}),
                    {128, 128, 128, 128},
                    32,
                    std::nullopt},
        PatternCase{"AllOn", std::string(32, '1'), {255, 255, 255, 255}, 32, std::nullopt},
        PatternCase{"FortyCharactersLastEightIgnored",
                    std::string(32, '0') + std::string(8, '1'),
                    {0, 0, 0, 0},
                    40,
                    std::nullopt},
        // Other characters after position 32 are counted but not named.
        PatternCase{"LetterAfterPosition32",
                    std::string(32, '1') + "x",
                    {255, 255, 255, 255},
                    33,
                    std::nullopt},
        PatternCase{"BlanksAreClear", "1" + std::string(33, ' '), {128, 0, 0, 0}, 34, 2},
        PatternCase{
            "RelayByte27NotEscaped", positions({20, 21, 23, 24}), {0, 0, 27, 0}, 32, std::nullopt},
        // A two-byte character is one position: the relays after it keep their place.
        PatternCase{"UmlautIsOnePosition",
                    "0\xC3\xA4"
                    "1",
                    {32, 0, 0, 0},
                    3,
                    2},
        PatternCase{"Latin1ByteIsOnePosition",
                    "0\xE4"
                    "1",
                    {32, 0, 0, 0},
                    3,
                    2},
        PatternCase{"BrokenUtf8ByteIsOnePosition",
                    "0\xC3"
                    "1",
                    {32, 0, 0, 0},
                    3,
                    2},
        PatternCase{"CutUtf8AtTheEndIsOnePosition", "1\xE2\x82", {128, 0, 0, 0}, 3, 2},
        // A lone continuation byte is a position of its own, so the final 1 of
        // these 33 bytes stands at position 33 and card 4 gets 0.
        PatternCase{"LoneContinuationByteIsAPosition",
                    "0\xB0" + std::string(30, '0') + "1",
                    {0, 0, 0, 0},
                    33,
                    2}),
    [](const auto& info) { return info.param.name; });

// An empty expectation means the item's number does not fit an int32 once rounded, or does not fit
// a double at all.
struct IntervalCase {
    std::string name;
    std::string item;
    std::optional<std::int32_t> expected;
};

void PrintTo(const IntervalCase& c, std::ostream* os)
{
    *os << c.name;
}

class Intervals : public ::testing::TestWithParam<IntervalCase> { };

TEST_P(Intervals, Milliseconds)
{
    EXPECT_EQ(relaypanel::intervalMs(GetParam().item), GetParam().expected);
}

// The rows show intervalMs reading a leading number with a full stop as decimal point and an
// optional exponent, and ignoring trailing text such as " ms". Blanks between digits are skipped,
// and text with no number gives 0. Halves round to even, so 2.5 gives 2, 3.5 gives 4 and 0.5 gives
// 0. 2147483647.5 rounds to the even 2147483648, one past int32, hence empty. The smallest value
// is written -2147483647 - 1 because the literal 2147483648 is not an int.
INSTANTIATE_TEST_SUITE_P(
    Items, Intervals,
    ::testing::Values(
        IntervalCase{"FiveHundred", "500", 500}, IntervalCase{"WithUnit", "250 ms", 250},
        IntervalCase{"HalfGoesToEvenDown", "2.5", 2}, IntervalCase{"HalfGoesToEvenUp", "3.5", 4},
        IntervalCase{"Exponent", "1E3", 1000}, IntervalCase{"LowerExponent", "1e3", 1000},
        IntervalCase{"BelowAHalf", "0.4", 0}, IntervalCase{"ExactlyAHalf", "0.5", 0},
        IntervalCase{"Letter", "x", 0}, IntervalCase{"Empty", "", 0},
        IntervalCase{"Keyword", "Stop", 0},
        IntervalCase{"PatternOfZerosAndAOne", std::string(31, '0') + "1", 1},
        IntervalCase{"Negative", "-20", -20},
        IntervalCase{"LargestInt32", "2147483647", 2147483647},
        IntervalCase{"RoundsToLargestInt32", "2147483647.5", std::nullopt},
        IntervalCase{"BeyondInt32", "2147483648", std::nullopt},
        IntervalCase{"SmallestInt32", "-2147483648", -2147483647 - 1},
        IntervalCase{"BelowInt32", "-2147483649", std::nullopt},
        IntervalCase{"BeyondADouble", "1E999", std::nullopt},
        IntervalCase{"BlanksInside", " 1 000", 1000}),
    [](const auto& info) { return info.param.name; });

// Under de_DE.UTF-8 the C library takes the comma as the decimal point and ends
// a number at the full stop. Each row reads differently there than in the C
// locale, so a reader that followed the process locale (strtod) fails it: the
// row's other figure is what such a reader gives, and the test checks that the
// locale really makes it so.
struct GermanCase {
    std::string name;
    std::string item;
    std::int32_t expected;
    std::int32_t localeFollowing; // what strtod under de_DE.UTF-8 makes of the item
};

void PrintTo(const GermanCase& c, std::ostream* os)
{
    *os << c.name;
}

// The locale is switched for the whole process, so TearDown must put the earlier one back, or
// later tests in the same process would read numbers under de_DE.
class IntervalsUnderAGermanLocale : public ::testing::TestWithParam<GermanCase> {
protected:
    void SetUp() override
    {
        const char* previous = std::setlocale(LC_ALL, nullptr);
        // setlocale's returned text may be overwritten by the next setlocale call, so it is copied
        // before the switch. A null result falls back to "C".
        m_saved = previous ? previous : "C";
        // A missing locale fails: passing in "C" would prove nothing.
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
            << "the de_DE.UTF-8 locale is missing (scripts/install-deps.sh generates it)";
    }
    void TearDown() override { std::setlocale(LC_ALL, m_saved.c_str()); }

private:
    std::string m_saved;
};

TEST_P(IntervalsUnderAGermanLocale, FullStopIsTheDecimalPoint)
{
    const GermanCase& c = GetParam();
    // This is the locale-following reading. For example, strtod stops "1.5E3" at the full stop and
    // yields 1, while intervalMs must give 1500.
    const auto underLocale
        = relaylink::toIntegerHalfEven<std::int32_t>(std::strtod(c.item.c_str(), nullptr));
    // If the locale reads a row otherwise, the two figures might agree, and the intervalMs check
    // could no longer tell a locale-following reader apart. So the row stops here.
    ASSERT_EQ(underLocale, c.localeFollowing) << "the locale does not read the row as expected";
    EXPECT_EQ(relaypanel::intervalMs(c.item), c.expected);
}

// In each row the two figures differ, so a correct intervalMs result shows the reading ignored the
// locale. "3,5" gives 3 because the comma ends the number like any other non-digit, and "1,5E3"
// gives 1 because the exponent is never reached.
INSTANTIATE_TEST_SUITE_P(Items, IntervalsUnderAGermanLocale,
                         ::testing::Values(GermanCase{"FullStopHalfGoesToEvenUp", "3.5", 4, 3},
                                           GermanCase{"CommaEndsTheNumber", "3,5", 3, 4},
                                           GermanCase{"FullStopFractionRoundsUp", "0.75", 1, 0},
                                           GermanCase{"CommaFractionIsDropped", "0,75", 0, 1},
                                           GermanCase{"ExponentAfterFullStop", "1.5E3", 1500, 1},
                                           GermanCase{"ExponentAfterComma", "1,5E3", 1, 1500}),
                         [](const auto& info) { return info.param.name; });

} // namespace
