// What relayctl hands to the library and prints: mode texts, line times and
// JSON strings that hold any bytes of a script item.

#include "relayctl/json_text.h"
#include "relayctl/port_setup.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace relayctl;

namespace {

struct ModeCase {
    std::string name;
    PortName port;
    int stopBits;
    std::string expected;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModeTexts : public ::testing::TestWithParam<ModeCase> { };

TEST_P(ModeTexts, ForOpencom)
{
    EXPECT_EQ(modeText(GetParam().port, GetParam().stopBits), GetParam().expected);
}

using K = PortName::Kind;
INSTANTIATE_TEST_SUITE_P(
    Ports, ModeTexts,
    ::testing::Values(
        ModeCase{"Com1Relays", PortName{K::Com, 1, ""}, kRelayStopBits, "COM1:9600,N,8,2"},
        ModeCase{"Com4Inputs", PortName{K::Com, 4, ""}, kInputStopBits, "COM4:9600,N,8,1"},
        // A path or URL goes through RELAYBENCH_COM1.
        ModeCase{"DevicePath", PortName{K::Device, 1, "/dev/pts/3"}, 2, "COM1:9600,N,8,2"},
        ModeCase{"Url", PortName{K::Url, 1, "rfc2217://lab:4001"}, 1, "COM1:9600,N,8,1"}),
    [](const auto& info) { return info.param.name; });

TEST(LineTime, OfAFrameAtEachStopBitSetting)
{
    // 5 bytes of 1 + 8 + 2 bits at 9600 baud: 5.729 ms; with 1 stop bit 5.208 ms.
    EXPECT_EQ(lineTimeNs(5, 2), 5729166);
    EXPECT_EQ(lineTimeNs(5, 1), 5208333);
    EXPECT_EQ(lineTimeNs(20, 2), 22916666);
    EXPECT_EQ(lineTimeNs(0, 2), 0);
}

struct JsonCase {
    std::string name;
    std::string text;
    std::string expected;
};

void PrintTo(const JsonCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonStrings : public ::testing::TestWithParam<JsonCase> { };

TEST_P(JsonStrings, Escaped)
{
    EXPECT_EQ(jsonString(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStrings,
    ::testing::Values(JsonCase{"Plain", "1000 ms", "\"1000 ms\""},
                      JsonCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      JsonCase{"ControlCharacters", std::string("a\tb\nc\0d", 7),
                               "\"a\\u0009b\\u000ac\\u0000d\""},
                      JsonCase{"Delete", "\x7f", "\"\\u007f\""},
                      JsonCase{"Umlaut", "ausf\xc3\xbchren", "\"ausf\xc3\xbchren\""},
                      JsonCase{"Latin1Byte", "f\xfcr", "\"f\xef\xbf\xbdr\""},
                      JsonCase{"CutSequence", "a\xe2\x82", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
                      JsonCase{"Overlong", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
                      JsonCase{"Surrogate", "\xed\xa0\x80",
                               "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
                      JsonCase{"Empty", "", "\"\""}),
    [](const auto& info) { return info.param.name; });

TEST(JsonBytes, NullWhereUnknown)
{
    EXPECT_EQ(jsonByte(std::nullopt), "null");
    EXPECT_EQ(jsonByte(0), "0");
    EXPECT_EQ(jsonByte(255), "255");
}

} // namespace
