// relayctl's command line: which words and options make which invocation,
// and which are refused as usage errors.

#include "relayctl/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace relayctl;

namespace {

// ---- set words ---------------------------------------------------------------

struct WordCase {
    // Becomes the test's name suffix through the lambda at the end of the instantiation, so it
    // must be unique in the suite and use only letters, digits and underscores.
    std::string name;
    std::string word;
    // The accepted word as card, relay and value; the relay is empty for a whole-byte word, so
    // "2=0x81" is card 2, no relay, value 129.
    std::optional<SwitchWord> expected; // nothing: refused
};

// gtest finds this overload by argument lookup and prints only the row name in failure messages,
// instead of a byte dump of the struct.
void PrintTo(const WordCase& c, std::ostream* os)
{
    *os << c.name;
}

class SetWords : public ::testing::TestWithParam<WordCase> { };

TEST_P(SetWords, Parse)
{
    std::string error;
    // The error text is an out-parameter, so one string reports why a word was refused.
    const auto got = parseSwitchWord(GetParam().word, error);
    EXPECT_EQ(got, GetParam().expected) << error;
    // The error must be empty exactly when the word is accepted: a refusal has to leave a message,
    // and a success must not.
    EXPECT_EQ(error.empty(), GetParam().expected.has_value()) << error;
}

// Accepted ranges here are card 1 to 4, relay 1 to 8 and byte 0 to 255. A byte may be decimal, 0x
// hex or 0b binary: "0b00011011" is 16+8+2+1 = 27. A single relay takes only lowercase on, off, 1
// or 0, and any blank inside the word refuses it. A 20-digit card is refused rather than wrapping
// around. A name takes no byte value, no dot and not 65 characters.
INSTANTIATE_TEST_SUITE_P(
    Words, SetWords,
    ::testing::Values(
        WordCase{"RelayOn", "2.3=on", SwitchWord{2, 3, 1}},
        WordCase{"RelayOff", "1.8=off", SwitchWord{1, 8, 0}},
        WordCase{"RelayOneZero", "4.1=1", SwitchWord{4, 1, 1}},
        WordCase{"WholeByteDecimal", "2=129", SwitchWord{2, std::nullopt, 129}},
        WordCase{"WholeByteHex", "2=0x81", SwitchWord{2, std::nullopt, 129}},
        WordCase{"WholeByteBinary", "3=0b00011011", SwitchWord{3, std::nullopt, 27}},
        WordCase{"WholeByteZero", "1=0", SwitchWord{1, std::nullopt, 0}},
        WordCase{"WholeByteMax", "4=0xFF", SwitchWord{4, std::nullopt, 255}},
        WordCase{"ByteTooLarge", "1=256", std::nullopt},
        WordCase{"ByteNegative", "1=-1", std::nullopt},
        WordCase{"ByteNotBinary", "1=0b2", std::nullopt},
        WordCase{"CardZero", "0.1=on", std::nullopt}, WordCase{"CardFive", "5.1=on", std::nullopt},
        WordCase{"RelayZero", "1.0=on", std::nullopt},
        WordCase{"RelayNine", "1.9=on", std::nullopt}, WordCase{"NoValue", "1.1", std::nullopt},
        WordCase{"EmptyValue", "1.1=", std::nullopt},
        WordCase{"WordValue", "1.1=yes", std::nullopt}, WordCase{"UpperOn", "1.1=ON", std::nullopt},
        WordCase{"EmptyRelay", "1.=on", std::nullopt}, WordCase{"Blank", "1.1 =on", std::nullopt},
        WordCase{"HugeCard", "99999999999999999999.1=on", std::nullopt},
        // A name waits for the bench file: card 0, relay 0 until resolveNames().
        WordCase{"NameOn", "dut_power=on", SwitchWord{0, 0, 1}},
        WordCase{"NameOff", "_x-2=0", SwitchWord{0, 0, 0}},
        WordCase{"NameWithAByte", "dut_power=0x81", std::nullopt},
        WordCase{"NameWithADot", "dut.power=on", std::nullopt},
        WordCase{"NameTooLong", std::string(65, 'a') + "=on", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- ports --------------------------------------------------------------------

struct PortCase {
    std::string name;
    std::string text;
    // Kind, number and target. A COM name keeps an empty target. A device path or URL keeps number
    // 1 and the text unchanged as its target.
    std::optional<PortName> expected;
};

void PrintTo(const PortCase& c, std::ostream* os)
{
    *os << c.name;
}

class Ports : public ::testing::TestWithParam<PortCase> { };

TEST_P(Ports, Parse)
{
    std::string error;
    // Only the result is compared; the error text is printed only to explain a failure.
    EXPECT_EQ(parsePortName(GetParam().text, error), GetParam().expected) << error;
}

using K = PortName::Kind;
INSTANTIATE_TEST_SUITE_P(
    Names, Ports,
    ::testing::Values(
        PortCase{"Com1", "COM1", PortName{K::Com, 1, ""}},
        PortCase{"Com4", "COM4", PortName{K::Com, 4, ""}},
        PortCase{"LowerCom2", "com2", PortName{K::Com, 2, ""}},
        PortCase{"Com5", "COM5", std::nullopt}, PortCase{"Com0", "COM0", std::nullopt},
        PortCase{"Com10", "COM10", std::nullopt},
        PortCase{"DevicePath", "/dev/ttyUSB0", PortName{K::Device, 1, "/dev/ttyUSB0"}},
        PortCase{"RelativePath", "./bench1", PortName{K::Device, 1, "./bench1"}},
        PortCase{"Rfc2217", "rfc2217://lab:4001", PortName{K::Url, 1, "rfc2217://lab:4001"}},
        PortCase{"Tcp", "tcp://10.0.0.5:2000", PortName{K::Url, 1, "tcp://10.0.0.5:2000"}},
        PortCase{"NoScheme", "://host:1", std::nullopt},
        PortCase{"BadScheme", "a b://host", std::nullopt},
        PortCase{"BareName", "ttyUSB0", std::nullopt}, PortCase{"Empty", "", std::nullopt},
        PortCase{"LineFeed", "/dev/tty\nS0", std::nullopt},
        PortCase{"TooLong", "/" + std::string(4095, 'a'), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- whole command lines ---------------------------------------------------------

struct LineCase {
    std::string name;
    std::vector<std::string> args;
    // Whether parseCommandLine must yield an invocation; if false it must instead fill the error
    // text.
    bool accepted;
    // For accepted lines: checked on the invocation.
    std::function<bool(const Invocation&)> check;
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLines : public ::testing::TestWithParam<LineCase> { };

TEST_P(CommandLines, Parse)
{
    const auto r = parseCommandLine(GetParam().args);
    // ASSERT ends the test on a mismatch, so the invocation is never dereferenced when it is
    // missing.
    ASSERT_EQ(r.invocation.has_value(), GetParam().accepted) << r.error;
    if (r.invocation) {
        EXPECT_TRUE(GetParam().check(*r.invocation));
    } else {
        // A refused line must always say why.
        EXPECT_FALSE(r.error.empty());
    }
}

// Check for refused rows. Any accepted refused row fails the ASSERT above first, so this is never
// reached.
bool any(const Invocation&)
{
    return true;
}

// Options may come before or after the verb and its words. --help and --version take over the
// whole line whatever else is on it. A repeated --on-exit takes the later value. --until,
// --strict, --on-exit and --line-timeout are refused on verbs that do not use them. An --until
// input is checked, with 31 out of range. Timeouts must be finite, non-negative numbers.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLines,
    ::testing::Values(
        LineCase{"OffDefaults",
                 {"off"},
                 true,
                 [](const Invocation& i) {
                     // Without options the port is COM1, JSON output is off and no stop-bit count
                     // is set.
                     return i.verb == Verb::Off && i.port == PortName{K::Com, 1, ""} && !i.json
                         && !i.stopBits;
                 }},
        LineCase{"OptionsAfterTheWords",
                 {"set", "1.3=on", "--port", "/dev/pts/7", "--assume-off", "--json"},
                 true,
                 [](const Invocation& i) {
                     // The options after the words still apply to a set call.
                     return i.verb == Verb::Set && i.assumeOff && i.json
                         && i.port.target == "/dev/pts/7" && i.switches.size() == 1;
                 }},
        LineCase{"SeveralWordsInOrder",
                 {"set", "2.3=on", "1.8=off", "2=0x81"},
                 true,
                 [](const Invocation& i) {
                     // Words stay separate and in the order given, even two on the same card.
                     // Merging them is left to the relay plan.
                     return i.switches
                         == std::vector<SwitchWord>{{2, 3, 1}, {1, 8, 0}, {2, std::nullopt, 129}};
                 }},
        LineCase{
            "Pattern",
            {"pattern", "01x1"},
            true,
            [](const Invocation& i) { return i.verb == Verb::Pattern && i.pattern == "01x1"; }},
        LineCase{"RunDefaultScript",
                 {"run"},
                 true,
                 [](const Invocation& i) { return i.script == "Pendrel.txt" && i.realtime; }},
        LineCase{
            "RunFileStrict",
            {"run", "other.txt", "--strict", "--no-realtime"},
            true,
            [](const Invocation& i) { return i.script == "other.txt" && i.strict && !i.realtime; }},
        LineCase{"WatchUntil",
                 {"watch", "--until", "17=on", "--timeout", "2.5"},
                 true,
                 [](const Invocation& i) {
                     // "17=on" becomes input 17 in state true; the timeout keeps its fraction.
                     return i.until == WatchUntil{17, true} && i.timeoutSeconds == 2.5;
                 }},
        LineCase{"StopBits",
                 {"--stop-bits", "1", "inputs"},
                 true,
                 [](const Invocation& i) { return i.stopBits == 1; }},
        LineCase{"Help",
                 {"--help", "nonsense"},
                 true,
                 [](const Invocation& i) { return i.verb == Verb::Help; }},
        LineCase{"BenchFileAnywhere",
                 {"off", "--bench", "lab.toml"},
                 true,
                 [](const Invocation& i) { return i.bench == "lab.toml"; }},
        LineCase{"NamesWaitForTheBenchFile",
                 {"set", "dut_power=on", "1.1=off", "--bench", "b.toml"},
                 true,
                 [](const Invocation& i) {
                     // A name gets the placeholder card 0, relay 0. switchNames runs parallel to
                     // switches, with an empty string for each numeric word, so resolveNames can
                     // tell which words to fill in.
                     return i.switches == std::vector<SwitchWord>{{0, 0, 1}, {1, 1, 0}}
                     && i.switchNames == std::vector<std::string>{"dut_power", ""};
                 }},
        LineCase{"UntilName",
                 {"watch", "--until", "dut_ready=off"},
                 true,
                 [](const Invocation& i) {
                     // The input number stays 0 until the name is resolved against the bench file.
                     return i.until == WatchUntil{0, false} && i.untilName == "dut_ready";
                 }},
        LineCase{"BenchWithoutFile", {"off", "--bench"}, false, any},
        LineCase{"BenchEmpty", {"off", "--bench", ""}, false, any},
        LineCase{"Version",
                 {"off", "--version"},
                 true,
                 [](const Invocation& i) { return i.verb == Verb::Version; }},
        LineCase{"Nothing", {}, false, any}, LineCase{"UnknownCommand", {"toggle"}, false, any},
        LineCase{"UnknownOption", {"off", "--force"}, false, any},
        LineCase{"SetWithoutWords", {"set"}, false, any},
        LineCase{"SetBadWord", {"set", "1.1=on", "2.9=on"}, false, any},
        LineCase{"OffWithArgument", {"off", "1"}, false, any},
        LineCase{"PatternTwice", {"pattern", "1", "0"}, false, any},
        LineCase{"PortWithoutValue", {"off", "--port"}, false, any},
        LineCase{"StopBitsThree", {"--stop-bits", "3", "off"}, false, any},
        LineCase{"UntilOnSet", {"set", "1=0", "--until", "1=on"}, false, any},
        LineCase{"UntilInput31", {"watch", "--until", "31=on"}, false, any},
        LineCase{"UntilNoState", {"watch", "--until", "3"}, false, any},
        LineCase{"TimeoutNegative", {"watch", "--timeout", "-1"}, false, any},
        LineCase{"TimeoutNotNumber", {"watch", "--timeout", "soon"}, false, any},
        LineCase{"TimeoutInfinite", {"watch", "--timeout", "inf"}, false, any},
        LineCase{"StrictOnSet", {"set", "1=0", "--strict"}, false, any},
        LineCase{"RunTwoFiles", {"run", "a", "b"}, false, any},
        LineCase{"OnExitDefaultKeep",
                 {"run"},
                 true,
                 [](const Invocation& i) { return i.onExit == OnExit::Keep; }},
        LineCase{"OnExitOff",
                 {"watch", "--on-exit", "off"},
                 true,
                 [](const Invocation& i) {
                     // With --on-exit off, the four exit bytes stay all zero.
                     return i.onExit == OnExit::Off && i.onExitBytes == std::array<int, 4>{};
                 }},
        LineCase{"OnExitPatternIsReadAsAScriptReadsIt",
                 {"--on-exit", "pattern", "1000000100000000000000001x1", "run", "s.txt"},
                 true,
                 [](const Invocation& i) {
                     // The 27 positions read eight per card, position 1 being card 1's relay 8.
                     // Card 1 "10000001" is 128+1 = 129, and cards 2 and 3 are all zeros. Card 4
                     // "1x1" is relay 8 (128) plus relay 6 (32) = 160, with 'x' clearing relay 7.
                     return i.onExit == OnExit::Pattern
                         && i.onExitBytes == std::array<int, 4>{129, 0, 0, 160}
                     && i.script == "s.txt";
                 }},
        LineCase{"OnExitKeepAfterOff",
                 {"run", "--on-exit", "off", "--on-exit", "keep"},
                 true,
                 [](const Invocation& i) { return i.onExit == OnExit::Keep; }},
        LineCase{
            "LineTimeout",
            {"run", "--line-timeout", "2.5"},
            true,
            [](const Invocation& i) { return i.lineTimeoutSeconds == 2.5 && !i.timeoutSeconds; }},
        LineCase{"LineTimeoutBesideTimeout",
                 {"watch", "--timeout", "30", "--line-timeout", "5"},
                 true,
                 [](const Invocation& i) {
                     return i.lineTimeoutSeconds == 5.0 && i.timeoutSeconds == 30.0;
                 }},
        LineCase{"LineTimeoutOnInputs", {"inputs", "--line-timeout", "5"}, false, any},
        LineCase{"LineTimeoutNegative", {"run", "--line-timeout", "-1"}, false, any},
        LineCase{"LineTimeoutWithoutValue", {"run", "--line-timeout"}, false, any},
        LineCase{"OnExitOnSet", {"set", "1=0", "--on-exit", "off"}, false, any},
        LineCase{"OnExitOnInputs", {"inputs", "--on-exit", "off"}, false, any},
        LineCase{"OnExitWithoutValue", {"run", "--on-exit"}, false, any},
        LineCase{"OnExitUnknown", {"run", "--on-exit", "safe"}, false, any},
        LineCase{"OnExitPatternWithoutBits", {"run", "--on-exit", "pattern"}, false, any},
        LineCase{"OnExitPatternNotAPattern", {"run", "--on-exit", "pattern", "x1"}, false, any},
        LineCase{
            "OnExitPattern33", {"run", "--on-exit", "pattern", std::string(33, '1')}, false, any}),
    [](const auto& info) { return info.param.name; });

// ---- names through the bench file -------------------------------------------------

struct NameCase {
    std::string name;
    std::vector<std::string> args;
    std::string error; // empty: resolved
    std::vector<SwitchWord> switches;
    // Expected input number after resolution; it is checked only when the invocation has an
    // --until.
    int untilInput;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

class Names : public ::testing::TestWithParam<NameCase> { };

TEST_P(Names, Resolve)
{
    const NameCase& c = GetParam();
    // The bench file maps relay dut_power to card 2, relay 3 and input dut_ready to input 7.
    // std::get throws if parse returns its other alternative, so a bad bench text ends the test
    // with an exception.
    const auto bench = std::get<benchfile::BenchFile>(benchfile::BenchFile::parse(
        "[relays]\ndut_power = \"2.3\"\n[inputs]\ndut_ready = 7\n", "lab.toml"));
    auto parsed = parseCommandLine(c.args);
    ASSERT_TRUE(parsed.invocation) << parsed.error;
    // The invocation is resolved in place: its placeholder words are rewritten, and an error comes
    // back as an optional string.
    const auto error = resolveNames(*parsed.invocation, bench);
    // value_or("") lets one comparison cover both outcomes, since an empty expected error means
    // success.
    EXPECT_EQ(error.value_or(""), c.error);
    if (!error) {
        EXPECT_EQ(parsed.invocation->switches, c.switches);
        if (parsed.invocation->until) {
            EXPECT_EQ(parsed.invocation->until->input, c.untilInput);
        }
    }
}

// Relay names are looked up only among relays and input names only among inputs, so one name is
// not valid in both places. The error quotes the name and the bench file's name, and an --until
// failure is prefixed with the option. A numeric --until input passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Bench, Names,
    ::testing::Values(
        NameCase{"RelayName", {"set", "dut_power=on", "1.1=off"}, "", {{2, 3, 1}, {1, 1, 0}}, 0},
        NameCase{"UnknownRelay",
                 {"set", "1.1=on", "dut_pwr=on"},
                 "no relay named \"dut_pwr\" in lab.toml",
                 {},
                 0},
        NameCase{"InputNameIsNoRelay",
                 {"set", "dut_ready=on"},
                 "no relay named \"dut_ready\" in lab.toml",
                 {},
                 0},
        NameCase{"UntilName", {"watch", "--until", "dut_ready=on"}, "", {}, 7},
        NameCase{"UntilNumber", {"watch", "--until", "9=on"}, "", {}, 9},
        NameCase{"UntilUnknown",
                 {"watch", "--until", "dut_power=on"},
                 "--until: no input named \"dut_power\" in lab.toml",
                 {},
                 0}),
    [](const auto& info) { return info.param.name; });

TEST(Names, WithoutABenchFileANameIsRefused)
{
    auto parsed = parseCommandLine({"set", "dut_power=on"});
    ASSERT_TRUE(parsed.invocation);
    // A default-constructed bench file holds no names, and the error then asks for a bench file
    // rather than naming one.
    EXPECT_EQ(resolveNames(*parsed.invocation, benchfile::BenchFile{}),
              "relay name \"dut_power\" needs a bench file");
}

} // namespace
