// pendrel-check's core: the run it works out for a script (steps, times, loop
// period) and the warnings it gives for each trap, on small script files.

#include "scriptcheck/listing.h"
#include "scriptcheck/script_check.h"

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
    ScriptFolder()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "scriptcheck-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~ScriptFolder() { std::filesystem::remove_all(m_path); }

    std::string write(const std::string& content, const std::string& name = "Pendrel.txt") const
    {
        const auto file = (std::filesystem::path(m_path) / name).string();
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string m_path;
};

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

std::string timesAndKinds(const CheckResult& result)
{
    std::string out;
    for (const Step& step : result.steps)
        out += std::to_string(step.timeMs) + (step.loops ? " loop+" : " ")
            + scriptcheck::describe(step.does) + "; ";
    return out;
}

TEST(ScriptCheck, ExampleScriptStepsAndBytes)
{
    const auto result = check(kExample + "Stop\n");
    EXPECT_EQ(timesAndKinds(result), "50 pattern; 1050 pattern; 2050 pattern; 4050 stop; ");
    ASSERT_EQ(result.steps.size(), 4u);
    EXPECT_EQ(result.steps[0].bytes, (std::array<int, 4>{240, 0, 0, 0}));
    EXPECT_EQ(result.steps[1].bytes, (std::array<int, 4>{15, 0, 0, 0}));
    EXPECT_EQ(result.steps[2].bytes, (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(result.steps[2].intervalMs, 2000);
    EXPECT_EQ(result.steps[2].interval->place.line, 4u);
    EXPECT_EQ(result.steps[3].item->place.line, 5u);
    EXPECT_TRUE(result.warnings.empty()) << scriptcheck::warningLines(result, "Pendrel.txt");
    EXPECT_FALSE(result.loopPeriodMs);
}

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
    EXPECT_EQ(result.steps[3].bytes, (std::array<int, 4>{240, 0, 0, 0}));
    EXPECT_EQ(result.steps[3].endl->place.line, 5u);
    const std::string text = scriptcheck::listing(result, "Pendrel.txt");
    EXPECT_NE(text.find("loop period: 4000 ms"), std::string::npos) << text;
}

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

const std::string k32 = "11110000000000000000000000000000";

INSTANTIATE_TEST_SUITE_P(
    ScriptCheck, Traps,
    ::testing::Values(
        TrapCase{"PatternFollowedByStopStalls", k32 + "\nStop\n", "run stalls instead of ending", 2,
                 1},
        TrapCase{"PatternFollowedByPatternIsSwallowed",
                 k32 + "\n" + std::string(31, '0') + "1\n500\nStop\n",
                 "read as an interval of 1 ms and never sent", 2, 1},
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
                 "other than 0 and 1 at position 3", 1, 1}),
    [](const auto& info) { return info.param.name; });

TEST(ScriptCheck, TwentyThreeMillisecondsIsLongEnoughForTheFrames)
{
    const auto result = check(k32 + ",23\nStop\n");
    EXPECT_TRUE(result.warnings.empty()) << scriptcheck::warningLines(result, "Pendrel.txt");
}

TEST(ScriptCheck, WarningsOfALoopAreGivenOnce)
{
    const auto result = check(k32 + ",500\nstop\nEndl\n");
    ASSERT_EQ(result.warnings.size(), 1u) << scriptcheck::warningLines(result, "Pendrel.txt");
    EXPECT_EQ(result.warnings[0].timeMs, 550);
    EXPECT_EQ(*result.loopPeriodMs, 1000);
}

TEST(ScriptCheck, WarningLinesHaveTheCompilerForm)
{
    const auto result = check(k32 + "\nStop\n");
    EXPECT_EQ(
        scriptcheck::warningLines(result, "Pendrel.txt").rfind("Pendrel.txt:2:1: warning: ", 0),
        0u);
}

TEST(ScriptCheck, StalledRunEndsTheListing)
{
    const auto result = check(k32 + ",0\n" + k32 + ",500\nStop\n");
    EXPECT_EQ(timesAndKinds(result), "50 stall; ");
}

TEST(ScriptCheck, ALoopWithoutPatternsStillEnds)
{
    const auto result = check("x\nEndl\n");
    ASSERT_TRUE(result.loopPeriodMs);
    EXPECT_EQ(*result.loopPeriodMs, 50); // "x" is passed over after every "Endl"
}

TEST(ScriptCheck, MissingFileGivesTheReason)
{
    ScriptFolder folder;
    std::string reason;
    EXPECT_FALSE(scriptcheck::checkScript(folder.write("x", "other.txt") + ".missing", &reason));
    EXPECT_NE(reason.find("No such file"), std::string::npos) << reason;
}

} // namespace
