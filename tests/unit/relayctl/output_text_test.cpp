// What relayctl hands to the library and prints: mode texts, line times, JSON
// strings that hold any bytes of a script item, and the time of an event.

#include "relayctl/call_support.h"
#include "relayctl/json_text.h"
#include "relayctl/port_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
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

// watch prints each event's time as ISO 8601 local time with its offset from
// UTC, so lines from machines in other zones (a test farm) can be set side by
// side. Rows under zones east and west of UTC, with and without summer time,
// and with half hours.
struct TimeCase {
    std::string name;
    std::string zone; // TZ
    long long seconds; // since the epoch
    long nanoseconds;
    std::string expected;
};

void PrintTo(const TimeCase& c, std::ostream* os)
{
    *os << c.name;
}

class EventTimes : public ::testing::TestWithParam<TimeCase> {
protected:
    void SetUp() override
    {
        if (const char* zone = std::getenv("TZ"))
            m_zone = zone;
    }
    void TearDown() override
    {
        if (m_zone)
            setenv("TZ", m_zone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_zone;
};

TEST_P(EventTimes, LocalWithOffset)
{
    const TimeCase& c = GetParam();
    setenv("TZ", c.zone.c_str(), 1);
    const timespec t{static_cast<time_t>(c.seconds), c.nanoseconds};
    EXPECT_EQ(isoLocalTime(t), c.expected);
}

const char* const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

INSTANTIATE_TEST_SUITE_P(
    Zones, EventTimes,
    ::testing::Values(
        TimeCase{"Utc", "UTC0", 1797176401, 123456789, "2026-12-13T15:40:01.123+00:00"},
        TimeCase{"BerlinWinter", kBerlin, 1797176401, 123456789, "2026-12-13T16:40:01.123+01:00"},
        TimeCase{"BerlinSummer", kBerlin, 1782900000, 0, "2026-07-01T12:00:00.000+02:00"},
        // The local date is the next day already.
        TimeCase{"BerlinAcrossMidnight", kBerlin, 1767657599, 999999999,
                 "2026-01-06T00:59:59.999+01:00"},
        TimeCase{"IndiaHalfHourEast", "IST-5:30", 1797176401, 5000000,
                 "2026-12-13T21:10:01.005+05:30"},
        TimeCase{"NewfoundlandHalfHourWest", "NST3:30", 1797176401, 0,
                 "2026-12-13T12:10:01.000-03:30"}),
    [](const auto& info) { return info.param.name; });

} // namespace
