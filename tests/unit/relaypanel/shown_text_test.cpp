// Script text as pendrel-check and relayctl show it: valid UTF-8 whatever the
// file holds, controls escaped, and a bound on characters that never cuts one
// in half.

#include "relaypanel/core/shown_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <ostream>
#include <string>

namespace {

struct ShownCase {
    std::string name;
    std::string text;
    std::size_t maxCharacters;
    std::string expected;
};

void PrintTo(const ShownCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

class ShownText : public ::testing::TestWithParam<ShownCase> { };

TEST_P(ShownText, IsValidUtf8WithEscapes)
{
    EXPECT_EQ(relaypanel::shownText(GetParam().text, GetParam().maxCharacters),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ShownText,
    ::testing::Values(ShownCase{"Plain", "Stop", kAll, "Stop"}, ShownCase{"Empty", "", kAll, ""},
                      ShownCase{"ExactlyAtTheBound", "abc", 3, "abc"},
                      ShownCase{"BeyondTheBound", "abcd", 3, "abc..."},
                      // a, b and the two bytes of ä are three characters: the bound of 3
                      // keeps ä whole, the bound of 2 leaves it out whole.
                      ShownCase{"TwoByteCharacterAtTheBound",
                                "ab\xC3\xA4"
                                "cd",
                                3, "ab\xC3\xA4..."},
                      ShownCase{"TwoByteCharacterJustBeyondTheBound", "ab\xC3\xA4", 2, "ab..."},
                      ShownCase{"FourByteCharacterAtTheBound", "x\xF0\x9F\x98\x80y", 2,
                                "x\xF0\x9F\x98\x80..."},
                      ShownCase{"ControlBytes",
                                "a\x01"
                                "b\x7F\tc",
                                kAll, "a\\x01b\\x7F\\x09c"},
                      ShownCase{"TerminalEscapeSequence", "\x1B[2J", kAll, "\\x1B[2J"},
                      ShownCase{"C1Control",
                                "a\xC2\x85"
                                "b",
                                kAll, "a\\xC2\\x85b"},
                      ShownCase{"NotACharacterUFFFE", "\xEF\xBF\xBE", kAll, "\\xEF\\xBF\\xBE"},
                      ShownCase{"Latin1Umlaut",
                                "Pr\xFC"
                                "fung",
                                kAll, "Pr\\xFCfung"},
                      ShownCase{"LoneContinuationByte",
                                "0\xB0"
                                "1",
                                kAll, "0\\xB01"},
                      ShownCase{"SequenceCutByTheEnd", "ab\xE2\x82", kAll, "ab\\xE2\\x82"},
                      ShownCase{"OverlongSlash", "\xC0\xAF", kAll, "\\xC0\\xAF"},
                      ShownCase{"Surrogate", "\xED\xA0\x80", kAll, "\\xED\\xA0\\x80"},
                      // Each invalid byte is one character of the bound, as it is one
                      // pattern position.
                      ShownCase{"InvalidBytesCountOneEach", "\xFF\xFFx", 2, "\\xFF\\xFF..."},
                      ShownCase{"NulBytesOfUtf16", std::string("S\0t", 3), kAll, "S\\x00t"}),
    [](const auto& info) { return info.param.name; });

TEST(ShownText, QuotedHasItsQuotesAndBound)
{
    EXPECT_EQ(relaypanel::quotedText("Pause"), "\"Pause\"");
    EXPECT_EQ(relaypanel::quotedText("1234567890", 4), "\"1234...\"");
}

} // namespace
