// pendrel-check's core: the run it works out for a script (steps, times, loop
// period) and the warnings it gives for each trap, on small script files.

#include "relaypanel/core/step_words.h"
#include "scriptcheck/listing.h"
#include "scriptcheck/script_check.h"
#include "tests/support/recording_line.h"
#include "tests/unit/relaypanel/script_runs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using scriptcheck::CheckResult;
using scriptcheck::Step;

namespace {

// A folder of its own for each test's script file, removed afterwards.
class ScriptFolder {
public:
    // mkdtemp fills in the six X's inside pattern's own buffer and returns a pointer into it,
    // which is why pattern is a writable string passed through data(). Its text is copied into
    // m_path before pattern goes out of scope, so each test gets a fresh directory of its own.
    ScriptFolder()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "scriptcheck-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    // Removes the folder together with every file written into it, so a test leaves nothing behind
    // in the temp directory.
    ~ScriptFolder() { std::filesystem::remove_all(m_path); }

    // Writes in binary mode so the script's bytes reach the file unchanged, with no newline
    // translation. The trap cases depend on that for their exact lines, columns and odd bytes.
    // Returns the full path to hand to checkScript.
    std::string write(const std::string& content, const std::string& name = "Pendrel.txt") const
    {
        const auto file = (std::filesystem::path(m_path) / name).string();
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string m_path;
};

// Runs the checker on a fresh file. If the check yields no result, the test records a failure and
// goes on with an empty CheckResult, so its own expectations fail rather than crash. The folder is
// already removed by the time the result is used.
CheckResult check(const std::string& content)
{
    ScriptFolder folder;
    auto result = scriptcheck::checkScript(folder.write(content));
    EXPECT_TRUE(result.has_value());
    return result.value_or(CheckResult{});
}

const std::string kExample = "11110000000000000000000000000000,1000\n"
                             "00001111000000000000000000000000,1000\n"
                             "00000000000000000000000011111111\n"
                             "2000\n";

// Renders a whole run as one comparable string of "<ms> <word>; " per step, with "loop+" before
// the word where outcome.loops() holds, e.g. "4050 loop+pattern; ".
std::string timesAndKinds(const CheckResult& result)
{
    std::string out;
    for (const Step& step : result.steps)
        out += std::to_string(step.timeMs) + (step.outcome.loops() ? " loop+" : " ")
            + relaypanel::stepWord(step.outcome) + "; ";
    return out;
}

// A step without a pattern records a failure naming its time and yields four zeros, so the byte
// comparison fails instead of dereferencing an empty optional.
std::array<int, 4> bytesOf(const Step& step)
{
    EXPECT_TRUE(step.outcome.pattern) << step.timeMs << " ms";
    return step.outcome.pattern ? step.outcome.pattern->relayBytes : std::array<int, 4>{};
}

// Times: 50, then +1000 to 1050, then +1000 to 2050, then the third pattern holds 2000 ms, so Stop
// falls at 4050. Bytes: the first character is card 1's high bit, so "11110000" gives 240 and
// "00001111" gives 15, and the last eight ones fill card 4 with 255.
TEST(ScriptCheck, ExampleScriptStepsAndBytes)
{
    const auto result = check(kExample + "Stop\n");
    EXPECT_EQ(timesAndKinds(result), "50 pattern; 1050 pattern; 2050 pattern; 4050 stopped; ");
    ASSERT_EQ(result.steps.size(), 4u);
    EXPECT_EQ(bytesOf(result.steps[0]), (std::array<int, 4>{240, 0, 0, 0}));
    EXPECT_EQ(bytesOf(result.steps[1]), (std::array<int, 4>{15, 0, 0, 0}));
    EXPECT_EQ(bytesOf(result.steps[2]), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(result.steps[2].outcome.intervalMs, 2000);
    EXPECT_EQ(result.steps[2].outcome.intervalItem->line, 4u);
    EXPECT_EQ(result.steps[3].outcome.item->line, 5u);
    EXPECT_TRUE(result.warnings.empty()) << scriptcheck::warningLines(result, "Pendrel.txt");
    EXPECT_FALSE(result.loopPeriodMs);
}

// Each pass holds 1000 + 1000 + 2000 = 4000 ms. The Endl step at 4050 starts the loop again, and
// the listing ends at the next loop step, 4050 + 4000 = 8050.
TEST(ScriptCheck, ExampleScriptWithEndlLoopsEvery4000Ms)
{
    const auto result = check(kExample + "Endl\n");
    EXPECT_TRUE(result.warnings.empty()) << scriptcheck::warningLines(result, "Pendrel.txt");
    ASSERT_TRUE(result.loopPeriodMs);
    EXPECT_EQ(*result.loopPeriodMs, 4000);
    EXPECT_EQ(*result.loopStartMs, 4050);
    EXPECT_EQ(timesAndKinds(result),
              "50 pattern; 1050 pattern; 2050 pattern; 4050 loop+pattern; "
              "5050 pattern; 6050 pattern; 8050 loop+pattern; ");
    // The step that reads "Endl" also sends the first pattern.
    EXPECT_EQ(bytesOf(result.steps[3]), (std::array<int, 4>{240, 0, 0, 0}));
    EXPECT_EQ(result.steps[3].outcome.endl->line, 5u);
    const std::string text = scriptcheck::listing(result, "Pendrel.txt");
    EXPECT_NE(text.find("loop period: 4000 ms"), std::string::npos) << text;
}

// line and column are the 1-based place where the warning must stand. warning only needs to be
// part of the message.
struct TrapCase {
    std::string name;
    std::string script;
    std::string warning; // a part of the expected warning's text
    std::size_t line;
    std::size_t column;
};

void PrintTo(const TrapCase& c, std::ostream* os)
{
    *os << c.name;
}

class Traps : public ::testing::TestWithParam<TrapCase> { };

// The case passes if any one warning matches text, line and column together, so other warnings the
// script also raises do not fail it. On failure every warning is printed with its place.
TEST_P(Traps, AreWarnedAboutWhereTheyStand)
{
    const TrapCase& c = GetParam();
    const auto result = check(c.script);
    const std::string all = scriptcheck::warningLines(result, "Pendrel.txt");
    bool found = false;
    for (const auto& w : result.warnings)
        found = found
            || (w.message.find(c.warning) != std::string::npos && w.place.line == c.line
                && w.place.column == c.column);
    EXPECT_TRUE(found) << "expected at " << c.line << ":" << c.column << " \"" << c.warning
                       << "\"; got:\n"
                       << all;
}

// Card 1's relays 1–4 on. It is used bare, so the next line may be read as its interval, or with
// ",ms", where the interval text starts at column 34 (32 characters, the comma at 33).
const std::string k32 = "11110000000000000000000000000000";

INSTANTIATE_TEST_SUITE_P(
    ScriptCheck, Traps,
    ::testing::Values(
        TrapCase{"PatternFollowedByStopStalls", k32 + "\nStop\n", "run stalls instead of ending", 2,
                 1},
        TrapCase{"PatternFollowedByPatternIsSwallowed",
                 k32 + "\n" + std::string(31, '0') + "1\n500\nStop\n",
                 "read as an interval, comes to 1 ms and is never sent", 2, 1},
        TrapCase{"SwallowedPatternBeyond32Bits",
                 k32 + "\n" + std::string(31, '1') + "\n500\nStop\n",
                 "read as an interval, comes to a value beyond the 32-bit range of "
                 "milliseconds and is never sent",
                 2, 1},
        TrapCase{"LowerCaseStopIsPassedOver", k32 + ",500\nstop\n" + k32 + ",500\nStop\n",
                 "is not the keyword Stop", 2, 1},
        TrapCase{"UpperCaseStopIsPassedOver", k32 + ",500\nSTOP\nStop\n", "is not the keyword Stop",
                 2, 1},
        TrapCase{"LowerCaseEndlIsPassedOver", k32 + ",500\nendl\nStop\n", "is not the keyword Endl",
                 2, 1},
        TrapCase{"OtherItemDelaysTheNextPattern", k32 + ",500\nPause\nStop\n",
                 "delays the next pattern by one interval (500 ms)", 2, 1},
        TrapCase{"IntervalBelowHalfStalls", k32 + ",0.4\nStop\n", "comes to 0 ms", 1, 34},
        TrapCase{"IntervalThatIsNoNumberStalls", k32 + ",abc\nStop\n", "comes to 0 ms", 1, 34},
        TrapCase{"NegativeIntervalStalls", k32 + ",-5\nStop\n", "is negative", 1, 34},
        TrapCase{"HugeIntervalStalls", k32 + ",1e12\nStop\n", "beyond the 32-bit range", 1, 34},
        TrapCase{"ScriptStartingWithEndl", "Endl\n" + k32 + ",500\nEndl\n", "begins with \"Endl\"",
                 1, 1},
        TrapCase{"NoStopOrEndlAtTheEnd", k32 + ",500\n" + k32 + ",500\n", "ends without", 2, 34},
        TrapCase{"EmptyFile", "", "ends without", 1, 1},
        TrapCase{"IntervalShorterThanTheFrames", k32 + ",10\nStop\n", "shorter than the 22.9 ms", 1,
                 34},
        TrapCase{"ShortPattern", "0101,500\nStop\n", "has 4 characters, not 32", 1, 1},
        TrapCase{"LongPattern", k32 + "00000000,500\nStop\n", "has 40 characters, not 32", 1, 1},
        TrapCase{"PatternWithOtherCharacters", "01x1" + std::string(28, '0') + ",500\nStop\n",
                 "other than 0 and 1 at position 3", 1, 1},
        // 0, a lone continuation byte, 30 zeros and 1: the panel counts the
        // stray byte as position 2, so the final 1 is position 33.
        TrapCase{"LoneContinuationByteMakesThePatternTooLong",
                 "0\xB0" + std::string(30, '0') + "1,100\nStop\n",
                 "pattern has 33 characters, not 32: the characters after position 32 are ignored",
                 1, 1},
        TrapCase{"LoneContinuationByteIsAnOtherCharacter",
                 "0\xB0" + std::string(30, '0') + "1,100\nStop\n",
                 "other than 0 and 1 at position 2", 1, 1},
        TrapCase{"Latin1UmlautIsOnePosition", "1\xE4" + std::string(30, '0') + ",100\nStop\n",
                 "other than 0 and 1 at position 2", 1, 1},
        TrapCase{"QuotedPatternOverTwoLines", "\"1\n0\",100\nStop\n",
                 "other than 0 and 1 at position 2", 1, 1},
        TrapCase{"ItemAfterAQuoteOverTwoLines", "\"1\n0\",100\nstop\nStop\n",
                 "is not the keyword Stop", 3, 1}),
    [](const auto& info) { return info.param.name; });

TEST(ScriptCheck, TwentyThreeMillisecondsIsLongEnoughForTheFrames)
{
    const auto result = check(k32 + ",23\nStop\n");
    EXPECT_TRUE(result.warnings.empty()) << scriptcheck::warningLines(result, "Pendrel.txt");
}

// The warning about intervals shorter than a step's four frames follows the
// line the script is checked for (pendrel-check --mode, relayctl's own line).
struct LineTimeCase {
    std::string name;
    std::string mode; // port mode text
    int intervalMs;
    std::string warning; // a part of the expected warning; empty: no warning
};

void PrintTo(const LineTimeCase& c, std::ostream* os)
{
    *os << c.name;
}

class LineTime : public ::testing::TestWithParam<LineTimeCase> { };

// Parses the port mode the way relayctl does and checks one pattern with the given interval under
// it. An empty expected warning means no warning at all.
TEST_P(LineTime, FollowsTheMode)
{
    const LineTimeCase& c = GetParam();
    LineMode mode{};
    ASSERT_TRUE(lineModeParse(c.mode.c_str(), &mode)) << c.mode;
    ScriptFolder folder;
    const auto result = scriptcheck::checkScript(
        folder.write(k32 + "," + std::to_string(c.intervalMs) + "\nStop\n"), nullptr, mode);
    ASSERT_TRUE(result);
    const std::string all = scriptcheck::warningLines(*result, "Pendrel.txt");
    if (c.warning.empty())
        EXPECT_TRUE(result->warnings.empty()) << all;
    else
        EXPECT_NE(all.find(c.warning), std::string::npos) << all;
}

// Worked numbers: 7E1 is 10 bits per byte, so 200 / 4800 s ≈ 41.7 ms. 8N2 at 115200 is 220 /
// 115200 s ≈ 1.9 ms, so 2 ms is enough.
INSTANTIATE_TEST_SUITE_P(
    ScriptCheck, LineTime,
    ::testing::Values(
        LineTimeCase{"Panel22Ms", "COM1:9600,N,8,2", 22,
                     "shorter than the 22.9 ms that a step's four frames take on the line at "
                     "9600 8N2"},
        LineTimeCase{"Panel23Ms", "COM1:9600,N,8,2", 23, ""},
        // One stop bit: 20 bytes of 10 bits, 20.8 ms.
        LineTimeCase{"OneStopBit20Ms", "COM1:9600,N,8,1", 20, "shorter than the 20.8 ms"},
        LineTimeCase{"OneStopBit21Ms", "COM1:9600,N,8,1", 21, ""},
        LineTimeCase{"SevenBitsEvenParityAt4800", "COM2:4800,E,7,1", 41,
                     "shorter than the 41.7 ms that a step's four frames take on the line at "
                     "4800 7E1"},
        LineTimeCase{"Fast115200", "COM1:115200,N,8,2", 1, "shorter than the 1.9 ms"},
        LineTimeCase{"Fast115200TwoMs", "COM1:115200,N,8,2", 2, ""}),
    [](const auto& info) { return info.param.name; });

// The lower-case "stop" is met on every pass of the loop but warned about once, at its first time,
// 50 + 500 = 550. Each pass takes the 500 ms pattern plus the 500 ms delay the passed-over item
// adds, hence 1000.
TEST(ScriptCheck, WarningsOfALoopAreGivenOnce)
{
    const auto result = check(k32 + ",500\nstop\nEndl\n");
    ASSERT_EQ(result.warnings.size(), 1u) << scriptcheck::warningLines(result, "Pendrel.txt");
    EXPECT_EQ(result.warnings[0].timeMs, 550);
    EXPECT_EQ(*result.loopPeriodMs, 1000);
}

// rfind(…, 0) == 0 is a starts-with test on the first warning line.
TEST(ScriptCheck, WarningLinesHaveTheCompilerForm)
{
    const auto result = check(k32 + "\nStop\n");
    EXPECT_EQ(
        scriptcheck::warningLines(result, "Pendrel.txt").rfind("Pendrel.txt:2:1: warning: ", 0),
        0u);
}

// A zero interval stalls the run at its first step, so the second pattern and Stop never appear in
// the steps.
TEST(ScriptCheck, StalledRunEndsTheListing)
{
    const auto result = check(k32 + ",0\n" + k32 + ",500\nStop\n");
    EXPECT_EQ(timesAndKinds(result), "50 stalled; ");
}

TEST(ScriptCheck, ALoopWithoutPatternsStillEnds)
{
    const auto result = check("x\nEndl\n");
    ASSERT_TRUE(result.loopPeriodMs);
    EXPECT_EQ(*result.loopPeriodMs, 50); // "x" is passed over after every "Endl"
}

// The checker and the panel on every row of the panel's run table: the same
// steps at the same times, the same relay bytes, the same interval after each
// step, and the same end.
class AgreesWithThePanel : public ::testing::TestWithParam<scriptRuns::RunCase> { };

// Renders the first steps steps as "time:b0,b1,b2,b3/interval " ("-" for a step with no pattern),
// then the last rendered step's end state: "running <interval>", "stalled 0" or "halted". The
// output is compared with scriptRuns::runTrace's rendering of the panel. It needs 1 ≤ steps ≤
// result.steps.size(), which the caller's assertion and min ensure.
std::string checkerTrace(const CheckResult& result, std::size_t steps)
{
    using relaypanel::StepOutcome;
    std::string trace;
    for (std::size_t i = 0; i < steps; ++i) {
        const StepOutcome& o = result.steps[i].outcome;
        trace += std::to_string(result.steps[i].timeMs) + ":";
        if (o.pattern) {
            const auto& b = o.pattern->relayBytes;
            trace += std::to_string(b[0]) + "," + std::to_string(b[1]) + "," + std::to_string(b[2])
                + "," + std::to_string(b[3]);
        } else {
            trace += "-";
        }
        trace += "/" + std::to_string(o.intervalMs) + " ";
    }
    const StepOutcome& last = result.steps[steps - 1].outcome;
    switch (last.run) {
    case StepOutcome::Run::Goes:
        return trace + "running " + std::to_string(last.intervalMs);
    case StepOutcome::Run::Stalled:
        return trace + "stalled 0";
    default:
        return trace + "halted";
    }
}

TEST_P(AgreesWithThePanel, StepsBytesAndIntervals)
{
    const scriptRuns::RunCase& c = GetParam();
    ScriptFolder folder;
    const std::string path = folder.write(c.script);
    const auto result = scriptcheck::checkScript(path);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->steps.empty());
    // As many steps as the row runs, or as the check saw (it ends a looping
    // script after one loop).
    const std::size_t steps = std::min(result->steps.size(), static_cast<std::size_t>(c.maxSteps));

    // The panel reads the same file and sends over a recording line opened at 9600 8N2, so its
    // sends can be traced step by step.
    relaybench::testing::RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    relaypanel::SwitchingScript panel(line, path);
    EXPECT_EQ(checkerTrace(*result, steps),
              scriptRuns::runTrace(panel, line, static_cast<int>(steps), 0, true));
}

INSTANTIATE_TEST_SUITE_P(ScriptCheck, AgreesWithThePanel, ::testing::ValuesIn(scriptRuns::cases()),
                         [](const auto& info) { return info.param.name; });

// 0, a lone continuation byte, 30 zeros, 1: the listing gives card 4 the 0 the
// panel sends, and the check warns.
TEST(ScriptCheck, LoneContinuationByteIsListedAsThePanelSendsIt)
{
    // "0", the stray byte and 30 zeros fill 32 positions, so the final 1 is position 33 and is
    // ignored. Card 4 thus gets 0, and the stray byte sets no bit. The two warnings are the
    // too-long pattern and the other character.
    const auto result = check("0\xB0" + std::string(30, '0') + "1,100\nStop\n");
    const std::string text = scriptcheck::listing(result, "Pendrel.txt");
    EXPECT_NE(text.find("0\\xB0" + std::string(30, '0') + "1"), std::string::npos) << text;
    EXPECT_NE(text.find("cards R1..R4 get 0 0 0 0, holding 100 ms"), std::string::npos) << text;
    EXPECT_EQ(result.warnings.size(), 2u) << scriptcheck::warningLines(result, "Pendrel.txt");
}

// What an interval comes to is said in the same words by the listing (a
// stalled step) and the warning.
struct IntervalWordsCase {
    std::string name;
    std::string interval;
    std::string words;
};

void PrintTo(const IntervalWordsCase& c, std::ostream* os)
{
    *os << c.name;
}

class IntervalWords : public ::testing::TestWithParam<IntervalWordsCase> { };

// Both texts must contain "comes to <words>:" for the same interval.
TEST_P(IntervalWords, ListingAndWarningAgree)
{
    const auto result = check(k32 + "," + GetParam().interval + "\nStop\n");
    const std::string said = "comes to " + GetParam().words + ":";
    const std::string text = scriptcheck::listing(result, "Pendrel.txt");
    const std::string warnings = scriptcheck::warningLines(result, "Pendrel.txt");
    EXPECT_NE(text.find(said), std::string::npos) << text;
    EXPECT_NE(warnings.find(said), std::string::npos) << warnings;
}

// "abc", "NaN" and 0.4 all come to 0 ms. 1e400 exceeds a double's range and is reported like 1e12,
// beyond 32 bits.
INSTANTIATE_TEST_SUITE_P(
    ScriptCheck, IntervalWords,
    ::testing::Values(IntervalWordsCase{"Zero", "0.4", "0 ms"},
                      IntervalWordsCase{"Word", "abc", "0 ms"},
                      IntervalWordsCase{"Beyond32Bits", "1e12",
                                        "a value beyond the 32-bit range of milliseconds"},
                      IntervalWordsCase{"NotANumberWord", "NaN", "0 ms"},
                      IntervalWordsCase{"Infinite", "1e400",
                                        "a value beyond the 32-bit range of milliseconds"}),
    [](const auto& info) { return info.param.name; });

// The negative interval has its own clause but the same value.
TEST(ScriptCheck, NegativeIntervalIsNamedAlikeInListingAndWarning)
{
    // The listing says the run stalls while the warning says the value is negative, but both give
    // -5 ms.
    const auto result = check(k32 + ",-5\nStop\n");
    EXPECT_NE(scriptcheck::listing(result, "P").find("comes to -5 ms: the run stalls"),
              std::string::npos);
    EXPECT_NE(scriptcheck::warningLines(result, "P").find("comes to -5 ms, which is negative"),
              std::string::npos);
}

// However long the line:column of an item, the listing keeps two blanks
// between it and the item's text.
TEST(ScriptCheck, LongPlacesNeverTouchTheItem)
{
    const auto result = check(std::string(100000, '\n') + std::string(100000, ' ') + "1,100\nStop");
    const std::string text = scriptcheck::listing(result, "Pendrel.txt");
    EXPECT_NE(text.find("100001:100001  1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("100002:1      Stop\n"), std::string::npos) << text;
}

// Item texts in the listing and the warnings are valid UTF-8 whatever the file
// holds: bytes that are not are shown as \xNN.
TEST(ScriptCheck, OddBytesAreShownAsEscapes)
{
    // The literal is split after "\xFC" because a C++ hex escape would otherwise take the
    // following "f" as one more hex digit. \xC3\xA4 is a well-formed UTF-8 pair, while \xFC alone
    // and \x01 are not shown raw.
    const auto result = check("Pr\xFC"
                              "fung\x01,\xC3\xA4x\nStop\n");
    const std::string all = scriptcheck::listing(result, "Pendrel.txt")
        + scriptcheck::warningLines(result, "Pendrel.txt");
    EXPECT_NE(all.find("Pr\\xFCfung\\x01"), std::string::npos) << all;
    EXPECT_NE(all.find("\xC3\xA4x"), std::string::npos) << all; // well-formed: kept as it is
    EXPECT_EQ(all.find("\xFC"), std::string::npos);
}

// ---- the bench file's interlocks ------------------------------------------------

// Relays 1.1 (position 8) and 2.1 (position 16) may not be on together.
const benchfile::BenchFile& loadsBench()
{
    // Parsed once and kept for every case. std::get throws if parse returns its other alternative.
    // load_a and load_b form the one interlock group "loads".
    static const benchfile::BenchFile bench = std::get<benchfile::BenchFile>(
        benchfile::BenchFile::parse("[relays]\nload_a = \"1.1\"\nload_b = \"2.1\"\n"
                                    "[interlocks]\nloads = [\"load_a\", \"load_b\"]\n",
                                    "bench.toml"));
    return bench;
}

// Only position 8 (relay 1.1) on. kLoadB has only position 16 (2.1), and kBoth has both.
const std::string kLoadA = "00000001000000000000000000000000";
const std::string kLoadB = "00000000000000010000000000000000";
const std::string kBoth = "00000001000000010000000000000000";

struct InterlockCase {
    std::string name;
    std::string script;
    // Per warning: "line:column", and how its message begins.
    std::vector<std::pair<std::string, std::string>> warnings;
};

void PrintTo(const InterlockCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScriptInterlocks : public ::testing::TestWithParam<InterlockCase> { };

// Warnings are compared in order. Each must be an interlock warning at the expected "line:column",
// and its message must begin with the expected text (rfind at 0 is a starts-with test).
TEST_P(ScriptInterlocks, Warn)
{
    ScriptFolder folder;
    const auto result = scriptcheck::checkScript(folder.write(GetParam().script), nullptr,
                                                 scriptcheck::panelLine(), &loadsBench());
    ASSERT_TRUE(result);
    const auto& expected = GetParam().warnings;
    ASSERT_EQ(result->warnings.size(), expected.size()) << scriptcheck::warningLines(*result, "");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& w = result->warnings[i];
        EXPECT_TRUE(w.interlock) << w.message << ": the scripts have no other trap";
        EXPECT_EQ(std::to_string(w.place.line) + ":" + std::to_string(w.place.column),
                  expected[i].first);
        EXPECT_EQ(w.message.rfind(expected[i].second, 0), 0u) << w.message;
    }
}

// How the two kinds of interlock message begin: both relays on for a moment between card frames,
// or both on in the pattern itself.
const std::string kBetween = "between the frames of card 1 and card 2 ";
const std::string kBreaks = "pattern breaks the bench file's interlock \"loads\"";

INSTANTIATE_TEST_SUITE_P(
    Bench, ScriptInterlocks,
    ::testing::Values(
        InterlockCase{"OneLoadAtATime", kLoadA + ",100\n" + kLoadB + ",100\nStop\n", {}},
        InterlockCase{"BothLoads", kLoadA + ",100\n" + kBoth + ",100\nStop\n", {{"2:1", kBreaks}}},
        // From load_b to load_a: card 1's frame goes first and puts load_a on
        // while card 2 still holds load_b.
        InterlockCase{"CardOrderPassesBothOn",
                      kLoadB + ",100\n" + kLoadA + ",100\nStop\n",
                      {{"2:1", kBetween}}},
        // The loop back from the last pattern to the first is checked too.
        InterlockCase{"LoopBackPassesBothOn",
                      kLoadA + ",100\n" + kLoadB + ",100\nEndl\n",
                      {{"1:1", kBetween}}},
        // The first pattern of a run meets relays in an unknown state: only the
        // pattern itself counts.
        InterlockCase{"FirstPatternAlone", kLoadA + ",100\nStop\n", {}}),
    [](const auto& info) { return info.param.name; });

// The same both-loads pattern raises no warning when no bench file is given.
TEST(ScriptCheck, WithoutABenchFileNoInterlockIsKnown)
{
    const auto result = check(kBoth + ",100\nStop\n");
    EXPECT_TRUE(result.warnings.empty());
}

// The file is written as other.txt, and ".missing" is appended to its path, so the checked path
// does not exist. The check returns nothing, and the reason carries the system's "No such file"
// wording.
TEST(ScriptCheck, MissingFileGivesTheReason)
{
    ScriptFolder folder;
    std::string reason;
    EXPECT_FALSE(scriptcheck::checkScript(folder.write("x", "other.txt") + ".missing", &reason));
    EXPECT_NE(reason.find("No such file"), std::string::npos) << reason;
}

} // namespace
