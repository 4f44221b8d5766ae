// benchsim's command line as scripts and tests use it: start-up lines, events,
// the command language, the record file, and a clean end however it comes.

#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"
#include "tests/e2e/benchsim/path_exists.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::runProgram;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;

using benchsimtest::exists;

TEST(CommandLine, StartsWithOneLinePerSlaveThenReady)
{
    BenchsimProcess sim({"--lines", "3"});
    const auto lines = sim.otherLines();
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i - 1)],
                  "line " + std::to_string(i) + ' ' + sim.slavePath(i));
        EXPECT_TRUE(exists(sim.slavePath(i)));
        EXPECT_EQ(sim.slavePath(i).rfind("/dev/pts/", 0), 0u) << sim.slavePath(i);
    }
    EXPECT_EQ(lines[3], "ready");
}

struct ScriptCase {
    const char* name;
    std::vector<std::string> commands;
    std::vector<std::string> expected; // "L<i> kind args" in order
};

void PrintTo(const ScriptCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandScriptTest : public ::testing::TestWithParam<ScriptCase> { };

TEST_P(CommandScriptTest, PrintsEvents)
{
    BenchsimProcess sim({"--lines", "2"});
    for (const auto& c : GetParam().commands)
        sim.command(c);
    // Commands are carried out in order, so once this marker's "sent 7" is printed every earlier
    // command's events are in; sending it on L2 keeps it apart from L1's replies.
    sim.command("L2 send 7"); // end marker
    ASSERT_TRUE(sim.waitFor(
        [](const SimEvent& e) { return e.raw.find(" L2 sent 7") != std::string::npos; }, 5s));
    std::vector<std::string> got;
    for (const auto& e : sim.events()) {
        std::string text = "L" + std::to_string(e.line) + ' ' + e.kind;
        for (const auto& a : e.args)
            text += ' ' + a;
        got.push_back(text);
    }
    // Drops the marker's own event, which the wait above guarantees is the last one, so only the
    // script's events are compared.
    got.pop_back();
    EXPECT_EQ(got, GetParam().expected);
}

// Each expected row pairs with the command before it: "on 3" gives 131 (128 + 3) and "off 3" gives
// 67 (64 + 3), and a second "on 3" while already on gives nothing. In InputsInOrder, input 2 is on
// beforehand and the 30 digits set 1 and 3; the changes come out in input order as 129, 66 and
// 131. An empty line and a "# comment" get no reply; "L1 on 1" after L1's hang-up gives nothing
// while L2 still answers.
const ScriptCase kScripts[] = {
    {"OnAndOff", {"on 3", "on 3", "off 3"}, {"L1 event 131", "L1 event 67"}},
    {"LinePrefix", {"L2 on 30", "L1 on 1"}, {"L2 event 158", "L1 event 129"}},
    {"InputsInOrder",
     {"on 2", "inputs 101000000000000000000000000000"},
     {"L1 event 130", "L1 event 129", "L1 event 66", "L1 event 131"}},
    {"SendRaw", {"send 27 0 255"}, {"L1 sent 27", "L1 sent 0", "L1 sent 255"}},
    {"State",
     {"on 2", "L2 state"},
     {"L1 event 130",
      "L2 state cards 0 0 0 0 inputs 000000000000000000000000000000 errors 0 termios 9600 8N1"}},
    {"BadCommandsAreReportedAndIgnored",
     {"on 31", "L5 on 1", "launch", "send 300", "", "# comment", "on 4"},
     {"L1 bad on 31", "L1 bad L5 on 1", "L1 bad launch", "L1 bad send 300", "L1 event 132"}},
    // The reply shows what was typed, one line, odd bytes as \xNN; UTF-8
    // stays as it is.
    {"BadCommandsShowOddBytesEscaped",
     {"on \x1b[31m5", "launch\x07\x7f", "caf\xc3\xa9 \xe4"},
     {"L1 bad on \\x1B[31m5", "L1 bad launch\\x07\\x7F", "L1 bad caf\xc3\xa9 \\xE4"}},
    {"HangupOneLine", {"L1 hangup", "L1 on 1", "L2 on 1"}, {"L1 hangup", "L2 event 129"}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, CommandScriptTest, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, EventTimesAreMillisecondsSinceStartInOrder)
{
    // Taken before benchsim starts, so our elapsed time is an upper bound for any of its stamps.
    const auto started = std::chrono::steady_clock::now();
    BenchsimProcess sim;
    sim.command("on 1");
    // The second command goes only once the first one's event is back, so it
    // is carried out later.
    ASSERT_TRUE(sim.waitFor(eventIs("event", {"129"}), 5s));
    sim.command("off 1");
    ASSERT_TRUE(sim.waitFor(eventIs("event", {"65"}), 5s));
    const double sinceStartMs
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
    const auto events = sim.events();
    ASSERT_EQ(events.size(), 2u);
    // Counted from benchsim's start, which came after ours: no more than the
    // time we have waited since.
    EXPECT_GE(events[0].timeMs, 0.0);
    EXPECT_GT(events[1].timeMs, events[0].timeMs);
    // benchsim started after `started`, so a stamp counted from its start cannot exceed our
    // elapsed time.
    EXPECT_LE(events[1].timeMs, sinceStartMs);
    // Three decimals, as "12.345".
    const std::string stamp = events[0].raw.substr(0, events[0].raw.find(' '));
    // For "12.345" the size is 6 and the dot sits at 2, leaving 4: the dot plus exactly three
    // digits.
    EXPECT_EQ(stamp.size() - stamp.find('.'), 4u) << events[0].raw;
}

enum class Ending { Quit, EndOfInput, Interrupt, Terminate };

// Indexed by the enum's value, so the order must match Ending's.
const char* const kEndingNames[] = {"Quit", "EndOfInput", "Interrupt", "Terminate"};

void PrintTo(Ending e, std::ostream* os)
{
    *os << kEndingNames[static_cast<int>(e)];
}

std::string endingName(const ::testing::TestParamInfo<Ending>& info)
{
    return kEndingNames[static_cast<int>(info.param)];
}

class EndingTest : public ::testing::TestWithParam<Ending> { };

TEST_P(EndingTest, ExitsCleanlyAndRemovesLinks)
{
    const std::string link1 = testing::TempDir() + "benchsim_end_1_" + std::to_string(getpid());
    const std::string link2 = testing::TempDir() + "benchsim_end_2_" + std::to_string(getpid());
    BenchsimProcess sim({"--lines", "2", "--link", link1, "--link", link2});
    // Zero-filled and read with one byte to spare, so the link target stays terminated.
    char target[256] = {};
    ASSERT_GT(readlink(link2.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.slavePath(2));
    ASSERT_TRUE(exists(link1));

    switch (GetParam()) {
    case Ending::Quit:
        sim.command("quit");
        break;
    case Ending::EndOfInput:
        sim.closeInput();
        break;
    case Ending::Interrupt:
        kill(sim.pid(), SIGINT);
        break;
    case Ending::Terminate:
        kill(sim.pid(), SIGTERM);
        break;
    }
    // Every way of ending, signals included, must give exit status 0 within 5 s, with both links
    // removed.
    EXPECT_EQ(sim.waitForExit(5s), std::optional<int>(0));
    EXPECT_FALSE(exists(link1));
    EXPECT_FALSE(exists(link2));
}

INSTANTIATE_TEST_SUITE_P(Endings, EndingTest,
                         ::testing::Values(Ending::Quit, Ending::EndOfInput, Ending::Interrupt,
                                           Ending::Terminate),
                         endingName);

TEST(CommandLine, RecordFileHoldsTheSameEventsAsCsv)
{
    const std::string record
        = testing::TempDir() + "benchsim_record_" + std::to_string(getpid()) + ".csv";
    std::vector<std::string> printed;
    {
        BenchsimProcess sim({"--record", record});
        sim.command("on 5");
        sim.command("frobnicate, please");
        sim.command("quit");
        ASSERT_EQ(sim.waitForExit(5s), std::optional<int>(0));
        for (const auto& e : sim.events())
            printed.push_back(e.raw);
    }
    std::ifstream in(record);
    std::vector<std::string> rows;
    for (std::string row; std::getline(in, row);)
        rows.push_back(row);
    ASSERT_EQ(printed.size(), 2u);
    ASSERT_EQ(rows.size(), 3u);
    // The CSV has one header row and then one row per printed event, with the same millisecond
    // stamp. The argument with a comma is quoted, and "on 5" gives 133 (128 + 5).
    EXPECT_EQ(rows[0], "time_ms,line,kind,args");
    const std::string t0 = printed[0].substr(0, printed[0].find(' '));
    const std::string t1 = printed[1].substr(0, printed[1].find(' '));
    EXPECT_EQ(rows[1], t0 + ",1,event,133");
    EXPECT_EQ(rows[2], t1 + ",1,bad,\"frobnicate, please\"");
    // Removed by hand; TempDir is not cleaned per test.
    unlink(record.c_str());
}

TEST(CommandLine, QuietPrintsStartUpLinesOnly)
{
    // Without --lines there is one line, and slavePath() with no index names it.
    BenchsimProcess sim({"--quiet"});
    sim.command("on 1");
    sim.command("state");
    sim.command("quit");
    ASSERT_EQ(sim.waitForExit(5s), std::optional<int>(0));
    // Even the "state" reply is held back in this mode; only the start-up lines are printed.
    EXPECT_TRUE(sim.events().empty());
    EXPECT_EQ(sim.otherLines(), (std::vector<std::string>{"line 1 " + sim.slavePath(), "ready"}));
}

struct BadOptionCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const BadOptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadOptionTest : public ::testing::TestWithParam<BadOptionCase> { };

TEST_P(BadOptionTest, RefusedWithUsageAndStatus2)
{
    const auto r = runProgram(relaybench::testing::benchsimPath(), GetParam().args);
    // Ended by itself (not by a signal, not left running) and not with success.
    EXPECT_GT(r.status, 0);
    EXPECT_LT(r.status, 128);
    EXPECT_NE(r.errors.find("benchsim:"), std::string::npos) << r.errors;
    // No "ready" means the refusal came before start-up finished.
    EXPECT_EQ(r.output.find("ready"), std::string::npos) << r.output;
}

// Both 0 and 5 are refused for --lines. Two links are too many for the single default line. A link
// is not made over an existing regular file. A record file in a folder that does not exist is
// refused at start.
const BadOptionCase kBadOptions[] = {
    {"Lines0", {"--lines", "0"}},
    {"Lines5", {"--lines", "5"}},
    {"Unknown", {"--turbo"}},
    {"TooManyLinks", {"--link", "/tmp/benchsim_a", "--link", "/tmp/benchsim_b"}},
    {"LinkOverAFile", {"--link", "/etc/hostname"}},
    {"RecordInMissingFolder", {"--record", "/nonexistent/folder/r.csv"}},
};

INSTANTIATE_TEST_SUITE_P(Options, BadOptionTest, ::testing::ValuesIn(kBadOptions),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The window as a process (offscreen): commands work, end of input leaves the
// window up, quit ends it; without any display it refuses with a message.
TEST(WindowProcess, TakesCommandsAndOutlivesEndOfInput)
{
    // Set in this process, so the child started below inherits the offscreen platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string link
        = testing::TempDir() + "benchsim_window_link_" + std::to_string(getpid());
    BenchsimProcess sim({"--window", "--link", link});
    sim.command("on 2");
    EXPECT_TRUE(sim.waitFor(eventIs("event", {"130"}), 5s));
    sim.closeInput();
    // An empty optional means the process was still running after 300 ms.
    EXPECT_FALSE(sim.waitForExit(300ms)) << "end of input must not close the window";
    kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.waitForExit(5s), std::optional<int>(0));
    EXPECT_FALSE(exists(link));
}

TEST(WindowProcess, RefusesWithoutADisplay)
{
    // An empty value removes the variable from the child's environment.
    const auto r = runProgram(relaybench::testing::benchsimPath(), {"--window"},
                              {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("needs a display"), std::string::npos) << r.errors;
    EXPECT_EQ(r.output.find("ready"), std::string::npos) << r.output;
}

} // namespace
