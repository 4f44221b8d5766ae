// The command language, the command-line options and the text benchsim prints.

#include "benchsim/simcore/command.h"
#include "benchsim/simcore/line_pacer.h"
#include "benchsim/simcore/line_settings.h"
#include "benchsim/simcore/options.h"
#include "benchsim/simcore/sim_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace benchsim {
namespace {

// A parsed command in short: "L2 on 5", "L1 send 1 2", ... ; "bad" when refused.
std::string summary(const std::optional<Command>& c)
{
    // An empty optional means parseCommand refused the text, and "bad" is the marker every refused
    // row in kCommandCases expects.
    if (!c)
        return "bad";
    // commandText gives the normalised form, so the summary always carries a line prefix even when
    // the typed text had none; "on 3" comes back as "L1 on 3", and extra blanks, tabs and a
    // trailing carriage return disappear.
    return commandText(*c);
}

// One table row: name becomes the gtest case name, text is what the user types, and expected is
// the normalised summary or "bad".
struct CommandCase {
    const char* name;
    const char* text;
    const char* expected;
};

// Lets gtest print just the case name for a failing parameter instead of the struct's raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandTest : public ::testing::TestWithParam<CommandCase> { };

TEST_P(CommandTest, Parses)
{
    // The second argument is the number of lines, 2 here, which is why L1 and L2 are accepted
    // while L0 and L3 are refused.
    EXPECT_EQ(summary(parseCommand(GetParam().text, 2)), GetParam().expected);
}

// The limits these rows pin down: input numbers 1 to 30, "inputs" takes exactly 30 digits of 0 or
// 1, send bytes are decimal 0 to 255, "fault late" takes 0 to 60000, "fault stall" refuses 0 and
// 600001, and a wire is card.relay=input@delay with no spaces, card up to 4, relay up to 8, delay
// up to 60000. Words are lowercase only; a blank line or a line starting with # parses to
// "nothing".
const CommandCase kCommandCases[] = {
    {"On", "on 3", "L1 on 3"},
    {"OnLast", "on 30", "L1 on 30"},
    {"Off", "off 1", "L1 off 1"},
    {"LinePrefix", "L2 off 7", "L2 off 7"},
    {"ExtraBlanksAndCarriageReturn", "  L2   on\t4 \r", "L2 on 4"},
    {"Inputs", "inputs 100000000000000000000000000001", "L1 inputs 100000000000000000000000000001"},
    {"Send", "send 0 27 255", "L1 send 0 27 255"},
    {"MuteOn", "mute on", "L1 mute on"},
    {"MuteOff", "L2 mute off", "L2 mute off"},
    {"FaultDrop", "fault drop", "L1 fault drop"},
    {"FaultCorrupt", "fault corrupt", "L1 fault corrupt"},
    {"Hangup", "L2 hangup", "L2 hangup"},
    {"Plug", "L2 plug", "L2 plug"},
    {"Drain", "drain", "L1 drain"},
    {"FaultLate", "fault late 300", "L1 fault late 300"},
    {"FaultLateOff", "L2 fault late 0", "L2 fault late 0"},
    {"FaultLateLongest", "fault late 60000", "L1 fault late 60000"},
    {"FaultDoubleOn", "fault double on", "L1 fault double on"},
    {"FaultDoubleOff", "fault double off", "L1 fault double off"},
    {"FaultHighBits", "fault highbits on", "L1 fault highbits on"},
    {"FaultInFrame", "L2 fault inframe on", "L2 fault inframe on"},
    {"FaultStallUntilDrain", "fault stall", "L1 fault stall"},
    {"FaultStallFor", "fault stall 250", "L1 fault stall 250"},
    {"FaultClear", "fault clear", "L1 fault clear"},
    {"FaultLateTooLong", "fault late 60001", "bad"},
    {"FaultLateMissing", "fault late", "bad"},
    {"FaultLateSigned", "fault late -5", "bad"},
    {"FaultStallZero", "fault stall 0", "bad"},
    {"FaultStallTooLong", "fault stall 600001", "bad"},
    {"FaultDoubleWhat", "fault double maybe", "bad"},
    {"FaultDoubleMissing", "fault double", "bad"},
    {"FaultHighBitsExtra", "fault highbits on now", "bad"},
    {"FaultClearWithArgument", "fault clear all", "bad"},
    {"FaultAlone", "fault", "bad"},
    {"PlugWithArgument", "plug /dev/pts/9", "bad"},
    {"DrainWithArgument", "drain 5", "bad"},
    {"State", "state", "L1 state"},
    {"Quit", "quit", "L1 quit"},
    {"Blank", "   ", "L1 nothing"},
    {"Comment", "# a note", "L1 nothing"},
    {"InputZero", "on 0", "bad"},
    {"Input31", "on 31", "bad"},
    {"InputNotANumber", "on three", "bad"},
    {"InputSigned", "on +3", "bad"},
    {"InputMissing", "off", "bad"},
    {"TwoInputs", "on 3 4", "bad"},
    {"InputsTooShort", "inputs 10101", "bad"},
    {"InputsBadDigit", "inputs 10000000000000000000000000000x", "bad"},
    {"SendNothing", "send", "bad"},
    {"Send256", "send 1 256", "bad"},
    {"SendNegative", "send -1", "bad"},
    {"SendHex", "send 0x1b", "bad"},
    {"MuteWhat", "mute maybe", "bad"},
    {"FaultUnknown", "fault flood", "bad"},
    {"StateWithArgument", "state now", "bad"},
    {"LineOutOfRange", "L3 on 1", "bad"},
    {"LineZero", "L0 on 1", "bad"},
    {"PrefixAlone", "L2", "bad"},
    {"UnknownWord", "switch 3", "bad"},
    {"UpperCase", "ON 3", "bad"},
    {"Wire", "wire 2.3=7@15", "L1 wire 2.3=7@15"},
    {"WireOnLineTwo", "L2 wire 4.8=30@0", "L2 wire 4.8=30@0"},
    {"WireLongest", "wire 1.1=1@60000", "L1 wire 1.1=1@60000"},
    {"WireTooLong", "wire 1.1=1@60001", "bad"},
    {"WireCardFive", "wire 5.1=1@5", "bad"},
    {"WireRelayNine", "wire 1.9=1@5", "bad"},
    {"WireInput31", "wire 1.1=31@5", "bad"},
    {"WireWithoutDelay", "wire 1.1=3", "bad"},
    {"WireDelayFirst", "wire 1.1@3=5", "bad"},
    {"WireSigned", "wire 1.1=3@-5", "bad"},
    {"WireSpaced", "wire 1.1 = 3@5", "bad"},
    {"Unwire", "unwire 2.3", "L1 unwire 2.3"},
    {"UnwireAll", "L2 unwire all", "L2 unwire all"},
    {"UnwireWholeWire", "unwire 2.3=7@15", "bad"},
    {"UnwireNothing", "unwire", "bad"},
};

// The lambda names each instance after its row, so a failure reads as
// Texts/CommandTest.Parses/FaultLateSigned.
INSTANTIATE_TEST_SUITE_P(Texts, CommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// args holds what follows the program name; expected is the summary() text, or "error" when
// parseOptions refuses.
struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    const char* expected; // summary, or "error"
};

void PrintTo(const OptionsCase& c, std::ostream* os)
{
    *os << c.name;
}

// Builds a fixed-order text of every option that is set, always starting with the line count (1 by
// default), so each expected string also proves that no other option was switched on by accident.
std::string summary(const Options& o)
{
    std::string out = "lines " + std::to_string(o.lines);
    for (const auto& l : o.links)
        out += " link " + l;
    if (o.pace)
        out += " pace";
    if (!o.record.empty())
        out += " record " + o.record;
    if (o.window)
        out += " window";
    if (o.quiet)
        out += " quiet";
    if (o.stay)
        out += " stay";
    if (o.help)
        out += " help";
    if (o.version)
        out += " version";
    if (!o.windowGeometry.empty())
        out += " geometry " + o.windowGeometry;
    // wireText writes a wire back in command form, so "--wire 2.3=7@15" comes out as "wire
    // 2.3=7@15".
    for (const auto& w : o.wires)
        out += " wire " + wireText(w);
    // decode is printed before vcd whatever order they were given in, which is why VcdFirst
    // expects the same text as DecodeToVcd.
    if (!o.decode.empty())
        out += " decode " + o.decode;
    if (!o.vcd.empty())
        out += " vcd " + o.vcd;
    return out;
}

class OptionsTest : public ::testing::TestWithParam<OptionsCase> { };

TEST_P(OptionsTest, Parses)
{
    // error is streamed after the comparison so a mismatch shows parseOptions' message.
    std::string error;
    const auto options = parseOptions(GetParam().args, error);
    EXPECT_EQ(options ? summary(*options) : "error", GetParam().expected) << error;
    // Every refusal must come with a message.
    if (!options) {
        EXPECT_FALSE(error.empty());
    }
}

const OptionsCase kOptionsCases[] = {
    {"Defaults", {}, "lines 1"},
    {"All",
     {"--lines", "2", "--link", "/tmp/a", "--link", "/tmp/b", "--pace", "--record", "r.csv",
      "--window", "--quiet", "--stay"},
     "lines 2 link /tmp/a link /tmp/b pace record r.csv window quiet stay"},
    {"Stay", {"--stay"}, "lines 1 stay"},
    {"FourLines", {"--lines", "4"}, "lines 4"},
    {"Help", {"--help"}, "lines 1 help"},
    {"Version", {"--version"}, "lines 1 version"},
    {"ZeroLines", {"--lines", "0"}, "error"},
    {"FiveLines", {"--lines", "5"}, "error"},
    {"LinesNotANumber", {"--lines", "two"}, "error"},
    {"LinesMissingValue", {"--lines"}, "error"},
    {"MoreLinksThanLines", {"--link", "/tmp/a", "--link", "/tmp/b"}, "error"},
    {"EmptyRecordPath", {"--record", ""}, "error"},
    {"Unknown", {"--fast"}, "error"},
    // Qt's placement option is accepted and left for Qt (the demo places the window).
    {"QtWindowGeometry", {"--window", "-qwindowgeometry", "+0+0"}, "lines 1 window geometry +0+0"},
    {"QtWindowGeometryMissingValue", {"--window", "-qwindowgeometry"}, "error"},
    {"EmptyWindowGeometry", {"-qwindowgeometry", ""}, "error"},
    {"Wires", {"--wire", "2.3=7@15", "--wire", "2.3=8@0"}, "lines 1 wire 2.3=7@15 wire 2.3=8@0"},
    {"WireMissingValue", {"--wire"}, "error"},
    {"WireBad", {"--wire", "2.3=7"}, "error"},
    {"Decode", {"--decode", "t.trace"}, "lines 1 decode t.trace"},
    {"DecodeToVcd", {"--decode", "t.trace", "--vcd", "-"}, "lines 1 decode t.trace vcd -"},
    {"VcdFirst", {"--vcd", "t.vcd", "--decode", "t.trace"}, "lines 1 decode t.trace vcd t.vcd"},
    {"VcdWithoutDecode", {"--vcd", "t.vcd"}, "error"},
    {"DecodeWithAnotherOption", {"--decode", "t.trace", "--quiet"}, "error"},
    {"DecodeToVcdWithAnotherOption", {"--decode", "t", "--vcd", "o", "--pace"}, "error"},
    {"EmptyVcdPath", {"--decode", "t.trace", "--vcd", ""}, "error"},
};

INSTANTIATE_TEST_SUITE_P(Args, OptionsTest, ::testing::ValuesIn(kOptionsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventText, LineAndCsv)
{
    // SimEvent is {time in ns, line, kind, args}; 1234567890 ns prints as 1234.567, seconds with
    // three decimals truncated, since rounding would give 1234.568.
    const SimEvent frame{1234567890, 1, "frame", {"1", "64"}};
    EXPECT_EQ(formatEventLine(frame), "1234.567 L1 frame 1 64");
    // The CSV form puts all args into one field, joined by spaces.
    EXPECT_EQ(formatEventCsv(frame), "1234.567,1,frame,1 64");
    const SimEvent error{5'000, 3, "error", {"a, \"b\""}};
    EXPECT_EQ(formatEventLine(error), "0.005 L3 error a, \"b\"");
    // Only the CSV form quotes: the field holding a comma is wrapped in quotes and each inner
    // quote is doubled.
    EXPECT_EQ(formatEventCsv(error), "0.005,3,error,\"a, \"\"b\"\"\"");
    // With no args the line form ends right after the kind.
    EXPECT_EQ(formatEventLine(SimEvent{0, 2, "hangup", {}}), "0.000 L2 hangup");
}

TEST(LineSettings, FromTermiosAndByteTime)
{
    // Zeroed, put into raw mode, then set to 9600 baud with two stop bits.
    termios t{};
    cfmakeraw(&t);
    cfsetospeed(&t, B9600);
    t.c_cflag |= CSTOPB;
    LineSettings s = LineSettings::fromTermios(t);
    EXPECT_EQ(s.text(), "9600 8N2");
    // 11 bits per byte: 1 start, 8 data, no parity, 2 stop.
    EXPECT_EQ(s.bitsPerByte(), 11);
    // byteTime is in ns with integer division: 11 * 1e9 / 9600 = 1145833.
    EXPECT_EQ(s.byteTime(), 11LL * 1'000'000'000 / 9600);

    // CSIZE is cleared first because OR-ing CS7 into a mask that still holds CS8 would leave CS8.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB);
    t.c_cflag |= CS7 | PARENB | PARODD;
    cfsetospeed(&t, B115200);
    s = LineSettings::fromTermios(t);
    EXPECT_EQ(s.text(), "115200 7O1");
    // 1 start + 7 data + 1 parity + 1 stop = 10.
    EXPECT_EQ(s.bitsPerByte(), 10);

    // B0 gives a byte time of 0, which the pacer treats as no pacing at all.
    cfsetospeed(&t, B0);
    EXPECT_EQ(LineSettings::fromTermios(t).byteTime(), 0) << "no baud rate, no pacing";
}

TEST(LinePacer, BytesQueueBehindEachOther)
{
    // schedule(now, byteTime) returns the later of now and the end of the previous byte, plus
    // byteTime: 1000+100 = 1100, then 1100+100 = 1200, then 1150 is still busy so 1200+100 = 1300,
    // and at 5000 the line is idle so 5100.
    LinePacer pacer;
    EXPECT_EQ(pacer.schedule(1000, 100), 1100);
    EXPECT_EQ(pacer.schedule(1000, 100), 1200); // handed over together: one after the other
    EXPECT_EQ(pacer.schedule(1150, 100), 1300);
    EXPECT_EQ(pacer.schedule(5000, 100), 5100); // idle line: starts at once
    EXPECT_EQ(pacer.schedule(6000, 0), 6000); // no pacing
}

} // namespace
} // namespace benchsim
