// A run of the switching script without a window: script files in a scratch
// directory, a recording line, and a clock that the test moves itself. Runs
// are written as traces (script_runs.h).

#include "relaypanel/core/switching_script.h"
#include "tests/support/recording_line.h"
#include "tests/unit/relaypanel/script_runs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using relaybench::testing::RecordingLine;
using relaypanel::StepOutcome;
using relaypanel::SwitchingScript;
using std::chrono::milliseconds;
using namespace scriptRuns;

namespace {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/relaypanel-script-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string path = m_path + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class ScriptRun : public ::testing::TestWithParam<RunCase> { };

TEST_P(ScriptRun, Trace)
{
    ScratchDir dir;
    RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    SwitchingScript script(line, dir.write("Pendrel.txt", GetParam().script));
    EXPECT_EQ(runTrace(script, line, GetParam().maxSteps), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptRun, ::testing::ValuesIn(scriptRuns::cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SwitchingScript, LateStepsKeepTheClicksSchedule)
{
    ScratchDir dir;
    RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    SwitchingScript script(line, dir.write("Pendrel.txt", "1,10\n0,15\nEndl"));
    // Every step begins 0.9 ms after its due time (within the tolerance):
    // the due times do not move.
    EXPECT_EQ(runTrace(script, line, 6, 0.9),
              "50:128,0,0,0 60:0,0,0,0 75:128,0,0,0 85:0,0,0,0 100:128,0,0,0 110:0,0,0,0 "
              "running 15");
}

TEST(SwitchingScript, StepsLaterThanTheToleranceHoldTheirWholeInterval)
{
    ScratchDir dir;
    RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    SwitchingScript script(line, dir.write("Pendrel.txt", "1,10\n0,15\nEndl"));
    // Every step begins 4 ms after its due time: each starts a new schedule,
    // so each pattern holds its 10 or 15 ms from when it went out.
    EXPECT_EQ(runTrace(script, line, 6, 4),
              "50:128,0,0,0 64:0,0,0,0 83:128,0,0,0 97:0,0,0,0 116:128,0,0,0 130:0,0,0,0 "
              "running 15");
}

TEST(SwitchingScript, ScriptThatDoesNotOpenChangesNothing)
{
    ScratchDir dir;
    RecordingLine line;
    SwitchingScript script(line, dir.path() + "/Pendrel.txt");
    const auto failure = script.start(kClick);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->path, dir.path() + "/Pendrel.txt");
    EXPECT_EQ(failure->reason, std::strerror(ENOENT));
    EXPECT_FALSE(script.isOpen());
    EXPECT_FALSE(script.timerEnabled());
    EXPECT_FALSE(script.nextDue());
    EXPECT_EQ(script.interval(), 100);

    fs::create_directory(dir.path() + "/Pendrel.txt");
    const auto directory = script.start(kClick);
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->reason, std::strerror(EISDIR));
    EXPECT_FALSE(script.isOpen());
}

TEST(SwitchingScript, RelativeNameIsReportedWithItsFullPath)
{
    const std::string name = "relaypanel-no-such-script.txt";
    RecordingLine line;
    SwitchingScript script(line, name);
    const auto failure = script.start(kClick);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->path, (fs::current_path() / name).string());
}

// After "Endl" the file is opened afresh: what it holds then counts.
TEST(SwitchingScript, EndlReadsTheFileAsItIsNow)
{
    ScratchDir dir;
    RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    const std::string path = dir.write("Pendrel.txt", "1,10\nEndl\n");
    SwitchingScript script(line, path);
    ASSERT_FALSE(script.start(kClick));
    ASSERT_EQ(script.step(*script.nextDue()).run, StepOutcome::Run::Goes);
    dir.write("Pendrel.txt", "");
    const auto empty = script.step(*script.nextDue()); // "Endl", then an empty file: halted
    EXPECT_EQ(empty.run, StepOutcome::Run::EndOfFile);
    EXPECT_TRUE(empty.loops());
    EXPECT_FALSE(empty.item);
    EXPECT_FALSE(script.isOpen());
    EXPECT_FALSE(script.timerEnabled());

    dir.write("Pendrel.txt", "1,10\nEndl\n");
    ASSERT_FALSE(script.start(kClick));
    ASSERT_EQ(script.step(*script.nextDue()).run, StepOutcome::Run::Goes);
    fs::remove(path);
    const auto gone = script.step(*script.nextDue());
    EXPECT_EQ(gone.run, StepOutcome::Run::OpenFailed);
    ASSERT_TRUE(gone.openFailure);
    EXPECT_EQ(gone.openFailure->path, path);
    EXPECT_EQ(gone.openFailure->reason, std::strerror(ENOENT));
    EXPECT_FALSE(script.isOpen());
    EXPECT_FALSE(script.timerEnabled());
}

// Asked to halt at "Endl", a step that reads it sends nothing and ends the
// run there; until then "Endl" starts the file again as always.
TEST(SwitchingScript, HaltAtEndlEndsTheRunWithoutSending)
{
    ScratchDir dir;
    RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    SwitchingScript script(line, dir.write("Pendrel.txt", "1,10\n01,10\nEndl\n"));
    ASSERT_FALSE(script.start(kClick));
    ASSERT_EQ(script.step(*script.nextDue()).run, StepOutcome::Run::Goes);
    ASSERT_EQ(script.step(*script.nextDue()).run, StepOutcome::Run::Goes);
    const auto again = script.step(*script.nextDue()); // Endl: the first pattern again
    ASSERT_EQ(again.run, StepOutcome::Run::Goes);
    EXPECT_TRUE(again.loops());
    ASSERT_TRUE(again.pattern);
    EXPECT_EQ(again.pattern->relayBytes[0], 128);
    ASSERT_EQ(script.step(*script.nextDue()).run, StepOutcome::Run::Goes);
    script.haltAtEndl(true);
    line.clearSent();
    const auto last = script.step(*script.nextDue());
    EXPECT_EQ(last.run, StepOutcome::Run::LoopsDone);
    EXPECT_TRUE(last.loops());
    EXPECT_FALSE(last.pattern);
    EXPECT_TRUE(line.sentBytes().empty());
    EXPECT_FALSE(script.isOpen());
    EXPECT_FALSE(script.nextDue());
}

TEST(SwitchingScript, StallAndHaltIgnoreStrayTicks)
{
    ScratchDir dir;
    RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    SwitchingScript script(line, dir.write("Pendrel.txt", "1,0\n0,10\nStop"));
    EXPECT_EQ(runTrace(script, line, 5), "50:128,0,0,0 stalled 0");
    line.clearSent();
    const auto stalled = script.step(kClick + milliseconds(5000));
    EXPECT_EQ(stalled.run, StepOutcome::Run::NotDue);
    EXPECT_FALSE(stalled.item);
    EXPECT_TRUE(line.sentBytes().empty());
    EXPECT_TRUE(script.stalled());
    script.stopTimer();
    script.close();
    EXPECT_EQ(script.step(kClick + milliseconds(6000)).run, StepOutcome::Run::NotDue);
    EXPECT_TRUE(line.sentBytes().empty());
    // A new run starts again at the first item, 50 ms after its click.
    EXPECT_EQ(runTrace(script, line, 1), "50:128,0,0,0 stalled 0");
}

// ScriptItem holds the item read last as the file has it: a short pattern
// that is the last item of the file stays as written (its missing positions
// are clear without anything appended to it).
TEST(SwitchingScript, ScriptItemHoldsTheItemReadLastAsWritten)
{
    ScratchDir dir;
    RecordingLine line;
    SwitchingScript script(line, dir.write("Pendrel.txt", "hello,01x1,250\n01,0"));
    ASSERT_FALSE(script.start(kClick));
    EXPECT_EQ(script.scriptItem(), "");
    script.step(*script.nextDue());
    EXPECT_EQ(script.scriptItem(), "hello");
    script.step(*script.nextDue());
    EXPECT_EQ(script.scriptItem(), "250"); // the interval item is the item read last
    EXPECT_EQ(script.interval(), 250);
    const auto last = script.step(*script.nextDue());
    EXPECT_EQ(last.item->text, "01");
    EXPECT_EQ(script.scriptItem(), "0");
}

// What a step's outcome says, field by field:
//   run, kind, the items as text@line:column (endl, item, interval), the relay
//   bytes, the interval value and the step timer's interval after the step.
std::string described(const StepOutcome& o)
{
    static const char* const kRuns[]
        = {"not due", "goes", "stopped", "stalled", "end of file", "open failed"};
    static const char* const kKinds[] = {"Stop", "Endl", "Pattern", "Other"};
    const auto item = [](const std::optional<relaypanel::ScriptItemText>& i) {
        return i ? i->text + "@" + std::to_string(i->line) + ":" + std::to_string(i->column)
                 : std::string("none");
    };
    std::string out
        = std::string(kRuns[static_cast<int>(o.run)]) + " " + kKinds[static_cast<int>(o.kind)];
    if (o.endl)
        out += " endl=" + item(o.endl);
    out += " item=" + item(o.item);
    if (o.pattern) {
        const auto& b = o.pattern->relayBytes;
        out += " bytes=" + std::to_string(b[0]) + "," + std::to_string(b[1]) + ","
            + std::to_string(b[2]) + "," + std::to_string(b[3]);
    }
    if (o.intervalItem)
        out += " interval=" + item(o.intervalItem) + " value="
            + (o.intervalValue ? std::to_string(*o.intervalValue) : std::string("none"));
    return out + " ms=" + std::to_string(o.intervalMs);
}

struct OutcomeCase {
    std::string name;
    std::string script;
    int stepsBefore; // steps run before the one whose outcome is read
    std::string expected;
};

void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.name;
}

class StepOutcomes : public ::testing::TestWithParam<OutcomeCase> { };

TEST_P(StepOutcomes, SayWhatTheStepDid)
{
    const OutcomeCase& c = GetParam();
    ScratchDir dir;
    RecordingLine line;
    SwitchingScript script(line, dir.write("Pendrel.txt", c.script));
    ASSERT_FALSE(script.start(kClick));
    for (int i = 0; i < c.stepsBefore; ++i) {
        ASSERT_TRUE(script.nextDue()) << "step " << i;
        script.step(*script.nextDue());
    }
    ASSERT_TRUE(script.nextDue());
    EXPECT_EQ(described(script.step(*script.nextDue())), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepOutcomes,
    ::testing::Values(
        OutcomeCase{"Pattern", "hello,01x1,250\nStop", 1,
                    "goes Pattern item=01x1@1:7 bytes=80,0,0,0 interval=250@1:12 value=250 "
                    "ms=250"},
        OutcomeCase{"PassedOverKeepsTheInterval", "1,30\nhello\nStop", 1,
                    "goes Other item=hello@2:1 ms=30"},
        OutcomeCase{"Stop", "Stop", 0, "stopped Stop item=Stop@1:1 ms=50"},
        OutcomeCase{"EndlSendsTheFirstPattern", "1,10\nEndl", 1,
                    "goes Pattern endl=Endl@2:1 item=1@1:1 bytes=128,0,0,0 interval=10@1:3 "
                    "value=10 ms=10"},
        // After "Endl" the first item is never "Endl" again: it is passed over.
        OutcomeCase{"EndlAfterEndlIsOther", "Endl\n1,10", 0,
                    "goes Other endl=Endl@1:1 item=Endl@1:1 ms=50"},
        OutcomeCase{"StallAtZero", "1,0.4", 0,
                    "stalled Pattern item=1@1:1 bytes=128,0,0,0 interval=0.4@1:3 value=0 ms=0"},
        OutcomeCase{"StallBeyond32Bits", "1,1e12", 0,
                    "stalled Pattern item=1@1:1 bytes=128,0,0,0 interval=1e12@1:3 value=none "
                    "ms=0"},
        OutcomeCase{"StallNegative", "1,-5", 0,
                    "stalled Pattern item=1@1:1 bytes=128,0,0,0 interval=-5@1:3 value=-5 ms=0"},
        OutcomeCase{"EndOfFileAtTheInterval", "1,10\n0", 1,
                    "end of file Pattern item=0@2:1 bytes=0,0,0,0 ms=10"},
        OutcomeCase{"EndOfFileAtTheStepsItem", "1,10", 1, "end of file Other item=none ms=10"},
        OutcomeCase{"QuotedAcrossLines", "x\n  \"1\n1\"\n,7", 1,
                    "stalled Pattern item=1\n1@2:3 bytes=160,0,0,0 interval=@4:1 value=0 ms=0"}),
    [](const auto& info) { return info.param.name; });

} // namespace
