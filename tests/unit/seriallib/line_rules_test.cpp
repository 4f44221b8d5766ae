// The rules of a line: mode texts read and written, the speed table both
// ways, byte times, and which device COMn is.
#include "seriallib/line_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace {

// Compares every field the tables set, so a parse or round trip that gets any one of port, baud,
// parity, data bits or stop bits wrong fails the check.
bool operator==(const LineMode& a, const LineMode& b)
{
    return a.port == b.port && a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits
        && a.stopBits == b.stopBits;
}

// Spells a mode out with blanks between its fields for failure messages; parity is appended as its
// character, so a bad parity such as '?' shows as it stands.
std::string shown(const LineMode& m)
{
    return "COM" + std::to_string(m.port) + " " + std::to_string(m.baud) + " " + m.parity + " "
        + std::to_string(m.dataBits) + " " + std::to_string(m.stopBits);
}

// The text in a heap block of exactly its length and the terminating zero, so
// that AddressSanitizer sees a read past the end.
int parseExact(const std::string& text, LineMode* mode)
{
    // The unique_ptr owns the block and frees it once lineModeParse has returned; the copy
    // includes the terminating zero, so the parser may read up to that zero but no further.
    const auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return lineModeParse(copy.get(), mode);
}

// One row per text: an accepted text carries the mode it must yield and the text formatting gives
// back, e.g. "COM3:4800,o,8,1" comes back as "COM3:4800,O,8,1" with parity upper-cased.
struct ParseCase {
    const char* name;
    const char* text;
    std::optional<LineMode> mode; // nullopt: refused
    const char* canonical; // what formatting the mode gives back
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

// The refused rows mark the edges: ports 1 to 99 only, without a leading zero; only bauds in the
// speed table, with no sign or leading zero; one parity letter; 5 to 8 data bits; 1 or 2 stop
// bits; nothing before, inside or after the fields.
const ParseCase kParseCases[] = {
    {"panel", "COM1:9600,N,8,2", LineMode{1, 9600, 'N', 8, 2}, "COM1:9600,N,8,2"},
    {"bridge", "COM4:9600,N,8,1", LineMode{4, 9600, 'N', 8, 1}, "COM4:9600,N,8,1"},
    {"even_seven_bits", "COM2:19200,E,7,1", LineMode{2, 19200, 'E', 7, 1}, "COM2:19200,E,7,1"},
    {"odd_lower_case", "COM3:4800,o,8,1", LineMode{3, 4800, 'O', 8, 1}, "COM3:4800,O,8,1"},
    {"none_lower_case", "COM1:9600,n,8,2", LineMode{1, 9600, 'N', 8, 2}, "COM1:9600,N,8,2"},
    {"five_data_bits", "COM1:300,N,5,1", LineMode{1, 300, 'N', 5, 1}, "COM1:300,N,5,1"},
    {"slowest", "COM1:50,N,8,1", LineMode{1, 50, 'N', 8, 1}, "COM1:50,N,8,1"},
    {"fastest", "COM1:921600,N,8,1", LineMode{1, 921600, 'N', 8, 1}, "COM1:921600,N,8,1"},
    {"last_port", "COM99:9600,N,8,2", LineMode{99, 9600, 'N', 8, 2}, "COM99:9600,N,8,2"},
    {"port_zero", "COM0:9600,N,8,2", std::nullopt, ""},
    {"port_one_hundred", "COM100:9600,N,8,2", std::nullopt, ""},
    {"port_leading_zero", "COM01:9600,N,8,2", std::nullopt, ""},
    {"port_missing", "COM:9600,N,8,2", std::nullopt, ""},
    {"lower_case_port", "com1:9600,N,8,2", std::nullopt, ""},
    {"baud_leading_zero", "COM1:09600,N,8,2", std::nullopt, ""},
    {"baud_not_in_table", "COM1:9601,N,8,2", std::nullopt, ""},
    {"baud_with_sign", "COM1:+9600,N,8,2", std::nullopt, ""},
    {"baud_beyond_a_long", "COM1:99999999999999999999,N,8,2", std::nullopt, ""},
    {"parity_unknown", "COM1:9600,X,8,2", std::nullopt, ""},
    {"parity_two_letters", "COM1:9600,NN,8,2", std::nullopt, ""},
    {"four_data_bits", "COM1:9600,N,4,2", std::nullopt, ""},
    {"nine_data_bits", "COM1:9600,N,9,2", std::nullopt, ""},
    {"zero_stop_bits", "COM1:9600,N,8,0", std::nullopt, ""},
    {"three_stop_bits", "COM1:9600,N,8,3", std::nullopt, ""},
    {"blank_inside", "COM1: 9600,N,8,2", std::nullopt, ""},
    {"trailing_text", "COM1:9600,N,8,2x", std::nullopt, ""},
    {"trailing_blank", "COM1:9600,N,8,2 ", std::nullopt, ""},
    {"no_colon", "COM19600,N,8,2", std::nullopt, ""},
    {"ends_after_baud_comma", "COM1:9600,", std::nullopt, ""},
    {"ends_after_parity", "COM1:9600,N", std::nullopt, ""},
    {"ends_after_data_bits", "COM1:9600,N,8", std::nullopt, ""},
    {"ends_after_last_comma", "COM1:9600,N,8,", std::nullopt, ""},
    {"empty", "", std::nullopt, ""},
};

class LineModeText : public ::testing::TestWithParam<ParseCase> { };

TEST_P(LineModeText, IsReadOrRefusedWithTheModeUntouched)
{
    const ParseCase& c = GetParam();
    // Every field of this sentinel differs from every accepted row, so a refused text that wrote
    // even one field before failing shows up in the comparison below.
    const LineMode untouched{77, 1, '?', 3, 9};
    LineMode mode = untouched;
    const int parsed = parseExact(c.text, &mode);
    if (!c.mode) {
        EXPECT_EQ(parsed, 0);
        EXPECT_TRUE(mode == untouched) << shown(mode);
        return;
    }
    ASSERT_EQ(parsed, 1);
    EXPECT_TRUE(mode == *c.mode) << shown(mode);

    // Written back, the text reads as the same mode.
    char text[kLineModeTextMax];
    // The returned length excludes the terminating zero, which is why it is checked against strlen
    // of the canonical text.
    const size_t length = lineModeFormat(&mode, text, sizeof text);
    EXPECT_EQ(std::string(text), c.canonical);
    EXPECT_EQ(length, std::strlen(c.canonical));
    LineMode again = untouched;
    // Parsing the formatted text must give the same mode again, so format and parse agree in both
    // directions.
    ASSERT_EQ(parseExact(text, &again), 1);
    EXPECT_TRUE(again == mode) << shown(again);
}

INSTANTIATE_TEST_SUITE_P(Table, LineModeText, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineModeTextNull, IsRefused)
{
    LineMode mode{};
    // A null text is refused with 0 rather than read.
    EXPECT_EQ(lineModeParse(nullptr, &mode), 0);
}

// Room counts the terminating zero: "COM1:9600,N,8,2" has 15 characters, so room 16 fits and room
// 15 gives 0 with an empty string, never a cut text.
struct FormatCase {
    const char* name;
    LineMode mode;
    size_t room;
    const char* text; // "" with result 0: refused
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

// The widest text, "COM99:921600,O,8,2", has 18 characters, so this row holds kLineModeTextMax to
// at least 19; the other refused rows show formatting accepts only modes parsing could produce,
// lower-case parity included.
const FormatCase kFormatCases[] = {
    {"exact_room", {1, 9600, 'N', 8, 2}, 16, "COM1:9600,N,8,2"},
    {"one_short", {1, 9600, 'N', 8, 2}, 15, ""},
    {"widest_in_the_room_promised",
     {99, 921600, 'O', 8, 2},
     kLineModeTextMax,
     "COM99:921600,O,8,2"},
    {"port_zero", {0, 9600, 'N', 8, 2}, kLineModeTextMax, ""},
    {"port_beyond_99", {100, 9600, 'N', 8, 2}, kLineModeTextMax, ""},
    {"baud_not_in_table", {1, 9601, 'N', 8, 2}, kLineModeTextMax, ""},
    {"parity_lower_case", {1, 9600, 'n', 8, 2}, kLineModeTextMax, ""},
    {"parity_unknown", {1, 9600, 'X', 8, 2}, kLineModeTextMax, ""},
    {"nine_data_bits", {1, 9600, 'N', 9, 2}, kLineModeTextMax, ""},
    {"three_stop_bits", {1, 9600, 'N', 8, 3}, kLineModeTextMax, ""},
};

class LineModeFormatting : public ::testing::TestWithParam<FormatCase> { };

TEST_P(LineModeFormatting, WritesOnlyWhatParsingWouldGiveAndFits)
{
    const FormatCase& c = GetParam();
    char out[64];
    // The 'z' fill shows any byte written at out[room] or later; an empty expected text also means
    // a refusal still leaves a terminating zero at out[0].
    std::memset(out, 'z', sizeof out);
    const size_t length = lineModeFormat(&c.mode, out, c.room);
    EXPECT_EQ(length, std::strlen(c.text));
    EXPECT_EQ(std::string(out), c.text);
    EXPECT_EQ(out[c.room], 'z') << "written beyond the room given";
}

INSTANTIATE_TEST_SUITE_P(Table, LineModeFormatting, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FrameCase {
    const char* name;
    LineMode mode;
    size_t room;
    const char* text; // "" with result 0: no room
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

// The frame text is data bits, parity and stop bits: three characters need room 4, and room 3
// gives 0 and an empty string.
const FrameCase kFrameCases[] = {
    {"panel_8N2", {1, 9600, 'N', 8, 2}, 8, "8N2"},
    {"seven_even_one_7E1", {1, 9600, 'E', 7, 1}, 8, "7E1"},
    {"exact_room", {1, 9600, 'O', 8, 1}, 4, "8O1"},
    {"one_short", {1, 9600, 'O', 8, 1}, 3, ""},
    // Settings read back from a line may be none of the table's: as they stand.
    {"outside_the_table", {1, 0, 'X', 9, 3}, 8, "9X3"},
};

class LineFrameFormatting : public ::testing::TestWithParam<FrameCase> { };

TEST_P(LineFrameFormatting, WritesDataBitsParityAndStopBitsIfTheyFit)
{
    const FrameCase& c = GetParam();
    char out[16];
    std::memset(out, 'z', sizeof out);
    // Keeps out[c.room] inside the 16-byte buffer, so the 'z' check after the call reads a valid
    // byte.
    ASSERT_LT(c.room, sizeof out);
    EXPECT_EQ(lineFrameFormat(&c.mode, out, c.room), std::strlen(c.text));
    EXPECT_EQ(std::string(out), c.text);
    EXPECT_EQ(out[c.room], 'z') << "written beyond the room given";
}

INSTANTIATE_TEST_SUITE_P(Table, LineFrameFormatting, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineModeStandard, IsTheProgramsOwnMode)
{
    char out[kLineModeTextMax];
    // Both calls give 9600 baud, no parity and 8 data bits, with the first argument as the port
    // and the second as the stop bits.
    LineMode panel = lineModeStandard(3, 2);
    ASSERT_GT(lineModeFormat(&panel, out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), "COM3:9600,N,8,2");
    LineMode bridge = lineModeStandard(1, 1);
    ASSERT_GT(lineModeFormat(&bridge, out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), "COM1:9600,N,8,1");
}

// Bits per byte are one start bit plus data bits, one parity bit unless parity is N, and stop
// bits: 8N2 is 1 + 8 + 0 + 2 = 11.
struct ByteTimeCase {
    const char* name;
    LineMode mode;
    int bits;
    long long byteNs;
    long long twentyBytesNs; // one tick of the panel
};

void PrintTo(const ByteTimeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Times are truncated nanoseconds: 11e9 / 9600 is 1145833.3, giving 1145833; 20 bytes are 220e9 /
// 9600, giving 22916666, while 20 times the rounded byte time would be 22916660. A baud of 0 gives
// 0 instead of a division by zero.
const ByteTimeCase kByteTimes[] = {
    // 11 bits at 9600 baud: 1.1458333 ms; 20 bytes 22.916666 ms.
    {"panel_8N2", {1, 9600, 'N', 8, 2}, 11, 1145833, 22916666},
    {"bridge_8N1", {1, 9600, 'N', 8, 1}, 10, 1041666, 20833333},
    {"seven_even_one_7E1", {1, 9600, 'E', 7, 1}, 10, 1041666, 20833333},
    {"eight_odd_two_8O2", {1, 9600, 'O', 8, 2}, 12, 1250000, 25000000},
    {"fast_8N1", {1, 115200, 'N', 8, 1}, 10, 86805, 1736111},
    {"slow_5N1", {1, 50, 'N', 5, 1}, 7, 140000000, 2800000000},
    {"no_baud", {1, 0, 'N', 8, 1}, 10, 0, 0},
};

class LineByteTime : public ::testing::TestWithParam<ByteTimeCase> { };

TEST_P(LineByteTime, IsStartDataParityAndStopBitsOverTheBaudRate)
{
    const ByteTimeCase& c = GetParam();
    EXPECT_EQ(lineBitsPerByte(&c.mode), c.bits);
    EXPECT_EQ(lineByteNs(&c.mode), c.byteNs);
    EXPECT_EQ(lineTimeNs(&c.mode, 20), c.twentyBytesNs) << "exact over the bytes, not 20 x rounded";
    EXPECT_EQ(lineTimeNs(&c.mode, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, LineByteTime, ::testing::ValuesIn(kByteTimes),
                         [](const auto& info) { return std::string(info.param.name); });

struct SpeedCase {
    long baud;
    speed_t speed;
};

// All 20 rates the parser accepts, each paired with its termios constant; every row is checked in
// both directions.
const SpeedCase kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

class LineSpeed : public ::testing::TestWithParam<SpeedCase> { };

TEST_P(LineSpeed, BaudAndTermiosSpeedMapBothWays)
{
    const SpeedCase& c = GetParam();
    speed_t speed = B0;
    ASSERT_EQ(lineSpeedOf(c.baud, &speed), 1);
    EXPECT_EQ(speed, c.speed);
    EXPECT_EQ(lineBaudOf(c.speed), c.baud);
}

INSTANTIATE_TEST_SUITE_P(Table, LineSpeed, ::testing::ValuesIn(kSpeeds), [](const auto& info) {
    return "baud_" + std::to_string(info.param.baud);
});

TEST(LineSpeedRefused, BaudRatesTermiosHasNot)
{
    for (long baud : {0L, -9600L, 9601L, 14400L, 1000000L}) {
        // B1200 is a sentinel: a refused baud must return 0 and leave the speed as it was.
        speed_t speed = B1200;
        EXPECT_EQ(lineSpeedOf(baud, &speed), 0) << baud;
        EXPECT_EQ(speed, B1200) << "untouched for " << baud;
    }
    // A termios speed outside the table maps back to baud 0.
    EXPECT_EQ(lineBaudOf(B0), 0);
    EXPECT_EQ(lineBaudOf(static_cast<speed_t>(0x7fff)), 0);
}

// COMn to a device: the environment as a row sets it, restored afterwards.
struct DeviceCase {
    const char* name;
    int port;
    const char* variable; // RELAYBENCH_COMn; nullptr: unset
    size_t room;
    const char* device; // nullptr: refused
    bool namesTheTooLongValue;
};

void PrintTo(const DeviceCase& c, std::ostream* os)
{
    *os << c.name;
}

const DeviceCase kDevices[] = {
    {"com1_unset", 1, nullptr, 32, "/dev/ttyS0", false},
    {"com4_unset", 4, nullptr, 32, "/dev/ttyS3", false},
    {"com99_unset", 99, nullptr, 32, "/dev/ttyS98", false},
    {"set", 2, "/dev/pts/7", 32, "/dev/pts/7", false},
    {"set_to_a_network_address", 3, "rfc2217://lab-pc:3001", 32, "rfc2217://lab-pc:3001", false},
    {"empty_is_unset", 2, "", 32, "/dev/ttyS1", false},
    {"set_exact_fit", 1, "/dev/ttyUSB0", 13, "/dev/ttyUSB0", false},
    {"set_one_too_long", 1, "/dev/ttyUSB10", 13, nullptr, true},
    {"default_too_long", 1, nullptr, 6, nullptr, false},
};

class LineDevice : public ::testing::TestWithParam<DeviceCase> {
protected:
    // Unsets the row's variable whatever it held before the test, so the next row starts from no
    // variable.
    void TearDown() override { unsetenv(variableName().c_str()); }
    std::string variableName() const { return "RELAYBENCH_COM" + std::to_string(GetParam().port); }
};

TEST_P(LineDevice, IsTheVariableElseTtySNMinusOneAndNeverCut)
{
    const DeviceCase& c = GetParam();
    // A variable set to "" counts as unset: row empty_is_unset gets the default "/dev/ttyS1" for
    // COM2.
    if (c.variable)
        setenv(variableName().c_str(), c.variable, 1);
    else
        unsetenv(variableName().c_str());
    char buffer[64];
    ASSERT_LT(c.room, sizeof buffer);
    std::memset(buffer, 'z', sizeof buffer);
    // The pointer starts non-null, so the checks prove the call writes nullptr on success and on a
    // too-long default, and the variable's own value only when that value does not fit.
    const char* tooLong = "not set by the call";
    const char* device = lineDeviceOf(c.port, buffer, c.room, &tooLong);
    if (!c.device) {
        EXPECT_EQ(device, nullptr);
        if (c.namesTheTooLongValue) {
            EXPECT_STREQ(tooLong, c.variable);
        } else {
            EXPECT_EQ(tooLong, nullptr);
        }
        return;
    }
    // On success the result is the caller's buffer itself, not a pointer into the environment.
    ASSERT_EQ(device, buffer);
    EXPECT_STREQ(device, c.device);
    EXPECT_EQ(tooLong, nullptr);
    EXPECT_EQ(buffer[c.room], 'z') << "written beyond the room given";
}

INSTANTIATE_TEST_SUITE_P(Table, LineDevice, ::testing::ValuesIn(kDevices),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
