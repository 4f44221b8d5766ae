// The words for a script step that pendrel-check lists and relayctl prints:
// each kind of step read from a small script file by the panel's own engine.

#include "relaypanel/core/step_words.h"
#include "tests/support/recording_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <unistd.h>

using relaypanel::StepOutcome;
using relaypanel::SwitchingScript;

namespace {

struct WordsCase {
    std::string name;
    std::string script;
    int step; // the step described, from 1
    std::string word; // stepWord
    std::string sentence; // stepSentence
};

void PrintTo(const WordsCase& c, std::ostream* os)
{
    *os << c.name;
}

class StepWords : public ::testing::TestWithParam<WordsCase> {
protected:
    void SetUp() override
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "stepwords-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // The outcome of step n of a run of script.
    StepOutcome stepOf(const std::string& script, int n)
    {
        const std::string path = m_dir + "/Pendrel.txt";
        std::ofstream(path, std::ios::binary) << script;
        relaybench::testing::RecordingLine line;
        SwitchingScript run(line, path);
        const SwitchingScript::Clock::time_point click{};
        EXPECT_FALSE(run.start(click));
        StepOutcome outcome;
        for (int i = 0; i < n; ++i) {
            const auto due = run.nextDue();
            if (!due) {
                ADD_FAILURE() << "no step " << i + 1 << " is due";
                break;
            }
            outcome = run.step(*due);
        }
        return outcome;
    }

    std::string m_dir;
};

TEST_P(StepWords, WordAndSentence)
{
    const WordsCase& c = GetParam();
    const StepOutcome outcome = stepOf(c.script, c.step);
    EXPECT_EQ(relaypanel::stepWord(outcome), c.word);
    EXPECT_EQ(relaypanel::stepSentence(outcome), c.sentence);
}

const std::string kPattern32 = "11110000000000000000000000000000";

INSTANTIATE_TEST_SUITE_P(
    Steps, StepWords,
    ::testing::Values(
        WordsCase{"PatternHolds", kPattern32 + ",500\nStop\n", 1, "pattern",
                  "cards R1..R4 get 240 0 0 0, holding 500 ms (interval at 1:34)"},
        WordsCase{"OtherItemIsPassedOver", "Pause\nStop\n", 1, "passed over",
                  "passed over: no pattern; the next item in 50 ms"},
        WordsCase{"Stop", "Stop\n", 1, "stopped",
                  "Stop: the run halts, the relays keep the last pattern"},
        WordsCase{"EndlStartsAgain", "1,100\nEndl\n", 2, "pattern",
                  "Endl at 2:1 starts the file again; cards R1..R4 get 128 0 0 0, holding 100 ms "
                  "(interval at 1:3)"},
        WordsCase{"IntervalZeroStalls", "1,0.4\nStop\n", 1, "stalled",
                  "cards R1..R4 get 128 0 0 0; interval \"0.4\" at 1:3 comes to 0 ms: the run "
                  "stalls"},
        WordsCase{"NegativeIntervalStalls", "1,-5\nStop\n", 1, "stalled",
                  "cards R1..R4 get 128 0 0 0; interval \"-5\" at 1:3 comes to -5 ms: the run "
                  "stalls"},
        // The one way a value beyond the step timer's 32 bits is said.
        WordsCase{"IntervalBeyond32BitsStalls", "1,1e12\nStop\n", 1, "stalled",
                  "cards R1..R4 get 128 0 0 0; interval \"1e12\" at 1:3 comes to a value beyond "
                  "the 32-bit range of milliseconds: the run stalls"},
        WordsCase{"StopAsIntervalStalls", "1\nStop\n", 1, "stalled",
                  "cards R1..R4 get 128 0 0 0; interval \"Stop\" at 2:1 comes to 0 ms: the run "
                  "stalls"},
        WordsCase{"IntervalWithAControlSequence", "1,\x1B[2J\nStop\n", 1, "stalled",
                  "cards R1..R4 get 128 0 0 0; interval \"\\x1B[2J\" at 1:3 comes to 0 ms: the "
                  "run stalls"},
        WordsCase{"PatternIsTheLastItem", "1", 1, "end of file",
                  "cards R1..R4 get 128 0 0 0; the file ends: the run halts"},
        WordsCase{"FileEndsWithoutStop", "1,100\n", 2, "end of file",
                  "the file ends: the run halts, the relays keep the last pattern"}),
    [](const auto& info) { return info.param.name; });

// relayctl's JSON carries these words ("kind", "run"); test farms branch on
// them, so they stay as its guide gives them.
TEST(StepWords, KindAndRunWordsStayAsDocumented)
{
    using relaypanel::ItemKind;
    using Run = StepOutcome::Run;
    EXPECT_STREQ(relaypanel::kindWord(ItemKind::Pattern), "pattern");
    EXPECT_STREQ(relaypanel::kindWord(ItemKind::Stop), "stop");
    EXPECT_STREQ(relaypanel::kindWord(ItemKind::Endl), "endl");
    EXPECT_STREQ(relaypanel::kindWord(ItemKind::Other), "other");
    EXPECT_STREQ(relaypanel::runWord(Run::Goes), "goes");
    EXPECT_STREQ(relaypanel::runWord(Run::Stopped), "stopped");
    EXPECT_STREQ(relaypanel::runWord(Run::Stalled), "stalled");
    EXPECT_STREQ(relaypanel::runWord(Run::EndOfFile), "end of file");
    EXPECT_STREQ(relaypanel::runWord(Run::OpenFailed), "open failed");
    EXPECT_STREQ(relaypanel::runWord(Run::LoopsDone), "loops done");
    EXPECT_STREQ(relaypanel::runWord(Run::NotDue), "not due");
}

// n times c, then tail. Built by appending: gcc 12 at -O1 warns of a copy out of
// bounds in `std::string(n, c) + tail` (-Warray-bounds, a known false warning of
// its inlined string code), which stops a -Werror build.
std::string repeatedThen(std::size_t n, char c, const char* tail)
{
    std::string s(n, c);
    s += tail;
    return s;
}

TEST(StepWords, ItemsAreShownBoundedAndEmptyOnesNamed)
{
    EXPECT_EQ(relaypanel::itemWords(""), "(empty)");
    EXPECT_EQ(relaypanel::itemWords(std::string(40, '1')), repeatedThen(34, '1', "..."));
    // The 34th character is ä: kept whole.
    EXPECT_EQ(relaypanel::itemWords(repeatedThen(33, 'x', "\xC3\xA4yz")),
              repeatedThen(33, 'x', "\xC3\xA4..."));
}

} // namespace
