// Pendrel's switching script on a line that carries bytes at their real line
// time (benchsim --pace, 9600 8N2: a step's four frames take 22.9 ms), through
// the program's window under an Xvfb of our own: scripts whose holds are
// shorter than the line time lose no pattern; a program held up before a due
// step keeps the next hold whole; the example's holds and period; a reader
// that stops in the middle of a run freezes nothing, costs whole steps only
// and the run goes on after it. What the program handed over comes from the
// serial library's trace, what the cards took from benchsim (paced_script.h).
//
// Bounds on times are loose on the side a loaded machine moves them and as
// close as a wrong behaviour allows on the other; the sleeps below are the
// stimulus (a pause of the program), each says so.

#include "tests/e2e/relaypanel/paced_script.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <ostream>
#include <thread>

using namespace std::chrono_literals;
using namespace pacedscript;

namespace {

// How far the library's stamp of a step's first byte may trail the moment the
// program took as the step's start: the step reads its script line between
// the two, and a loaded machine may preempt the program there. It shortens
// the hold before the next step by as much.
constexpr double kHandOverSlackMs = 40.0;

// How long a step may take from the hand-over to benchsim's stamp of its
// first byte at the cards on a loaded machine: the library's writer thread,
// the pseudo-terminal and benchsim's paced reader all have to run.
constexpr double kDeliveryMaxMs = 300.0;

// The first count steps of a run as the program handed them over (the
// library's trace), of those for which keep() holds, in order; fewer when the
// trace does not show count of them within 5 s. The library's trace thread
// writes a little after the bytes went out, so a step that reached the cards
// may not be in the file yet.
template <typename Keep>
std::vector<HandedStep> handedSteps(const std::string& tracePath, std::size_t count, Keep keep)
{
    std::vector<HandedStep> out;
    relaybench::testing::waitUntil(
        [&] {
            out.clear();
            for (const HandedStep& s : readTrace(tracePath).steps)
                if (keep(s))
                    out.push_back(s);
            return out.size() >= count;
        },
        5s);
    if (out.size() > count)
        out.resize(count);
    return out;
}

// Each step reached the cards after it was handed over and soon enough:
// groups and handed in the same order, benchsim's clock against ours.
void expectDeliveredInTime(const std::vector<Group>& groups, const std::vector<HandedStep>& handed,
                           const ClockOffset& offset)
{
    ASSERT_LE(handed.size(), groups.size());
    for (std::size_t i = 0; i < handed.size(); ++i) {
        const double lagMs = groups[i].startMs - offset.toSim(handed[i].firstMs);
        EXPECT_GE(lagMs, -offset.errorMs) << "step " << i << " arrived before it was handed over";
        EXPECT_LE(lagMs, kDeliveryMaxMs + offset.errorMs) << "step " << i << " lingered";
    }
}

class PacedScript : public ::testing::Test {
protected:
    XvfbDisplay m_display;
};

struct FastScriptCase {
    const char* name;
    int holdMs;
};

void PrintTo(const FastScriptCase& c, std::ostream* os)
{
    *os << c.name;
}

class FastScripts : public PacedScript, public ::testing::WithParamInterface<FastScriptCase> { };

// 40 patterns held shorter than a step's line time, then Stop: every one
// reaches the cards, whole and in order, none twice, and the last arrives
// within the line time of what the library lets wait ahead of a step after the
// program handed it over.
TEST_P(FastScripts, EveryPatternReachesTheCardsInOrder)
{
    constexpr int kPatterns = 40;
    PacedPendrel run(m_display, PENDREL_PATH,
                     indexedScript(1, kPatterns, GetParam().holdMs, "Stop"));
    ASSERT_TRUE(run.ready());
    const ClockOffset offset = simClockOffset(run.sim());
    ASSERT_LT(offset.errorMs, 50.0) << "benchsim did not answer state promptly";
    ASSERT_TRUE(run.window().click("Command1"));
    ASSERT_TRUE(waitForPattern(run.sim(), indexedPattern(kPatterns), 30s))
        << "the last pattern never reached the cards";
    // Stop: nothing follows the last pattern.
    EXPECT_TRUE(run.sim().quietFor(eventIs("frame"), 500ms, 5s));
    ASSERT_TRUE(run.close());

    const std::vector<SimEvent> events = run.sim().events();
    const std::vector<Group> groups = scriptGroups(events);
    std::vector<int> arrived;
    for (const Group& g : groups) {
        EXPECT_TRUE(g.whole) << "a step arrived torn at " << g.startMs << " ms";
        arrived.push_back(indexOf(g.bytes).value_or(-1));
    }
    std::vector<int> all(kPatterns);
    for (int i = 0; i < kPatterns; ++i)
        all[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(arrived, all) << "patterns lost, repeated or out of order";
    EXPECT_EQ(lineErrors(events), 0);

    const TraceSummary trace = readTrace(run.tracePath());
    EXPECT_EQ(trace.droppedBytes, 0) << "the library dropped steps of a moving line";
    ASSERT_FALSE(trace.steps.empty());
    ASSERT_EQ(indexOf(trace.steps.back().bytes), kPatterns)
        << "the run's last step was not handed over last";
    ASSERT_FALSE(groups.empty());

    // The run ends with the last step handed over. Ahead of it the library
    // lets at most 64 bytes wait in the driver (24 bytes' line time, then 40
    // more at once); behind them its own 20 bytes.
    const double handedMs = offset.toSim(trace.steps.back().lastMs);
    const double lagMs = groups.back().endMs - handedMs;
    const double gapsMs = gapsBeyondTheLine(groups);
    double shortest = 1e9;
    for (std::size_t i = 1; i < groups.size(); ++i)
        shortest = std::min(shortest, groups[i].startMs - groups[i - 1].startMs);
    std::printf("[ figure   ] %d ms holds: %zu steps handed over, %zu reached the cards; "
                "shortest hold %.2f ms; last step whole %.1f ms after it was handed over "
                "(clock +-%.2f ms; stamps fell %.1f ms behind the line)\n",
                GetParam().holdMs, trace.scriptSteps(), groups.size(), shortest, lagMs,
                offset.errorMs, gapsMs);
    EXPECT_GE(lagMs, kByteMs - offset.errorMs) << "arrived before it was sent";
    EXPECT_LE(lagMs, (64 + 20) * kByteMs + 2 * kByteMs + offset.errorMs + gapsMs)
        << "old steps kept the line busy after the run had ended";
}

INSTANTIATE_TEST_SUITE_P(Holds, FastScripts,
                         ::testing::Values(FastScriptCase{"hold_10ms", 10},
                                           FastScriptCase{"hold_1ms", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pendrel stopped for 400 ms just before a step falls due: that step comes
// late and starts a new schedule, so every pattern still holds its whole
// 1000 ms (the grid kept at any price would cut the next hold by the delay).
// The holds are the program's: when it handed each step to the library. What
// benchsim stamps at the cards trails that by the delivery, which a loaded
// machine stretches for one step and not the next (seen: 46 ms), so the
// cards' side is held to its order and a bounded delivery instead.
TEST_F(PacedScript, APauseBeforeADueStepLeavesEveryHoldWhole)
{
    constexpr int kPatterns = 5;
    constexpr double kHoldMs = 1000.0;
    PacedPendrel run(m_display, PENDREL_PATH, indexedScript(1, kPatterns, 1000, "Stop"));
    ASSERT_TRUE(run.ready());
    const ClockOffset offset = simClockOffset(run.sim());
    ASSERT_TRUE(run.window().click("Command1"));
    const Pattern first = indexedPattern(1);
    const auto onset = run.sim().waitFor(eventIs("frame", {"1", std::to_string(first[0])}), 10s);
    ASSERT_TRUE(onset);
    // The stimulus: the program is stopped 750 ms into the first hold, for
    // 400 ms, so the second step falls due while it cannot run.
    const double stopAtOurs = onset->timeMs - offset.simMinusOursMs + 750.0;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(stopAtOurs - steadyMs()));
    run.window().signal(SIGSTOP);
    std::this_thread::sleep_for(400ms);
    run.window().signal(SIGCONT);

    ASSERT_TRUE(waitForPattern(run.sim(), indexedPattern(kPatterns), 15s));
    const std::vector<Group> groups = scriptGroups(run.sim().events());
    ASSERT_EQ(groups.size(), std::size_t(kPatterns));
    const std::vector<HandedStep> handed
        = handedSteps(run.tracePath(), kPatterns,
                      [](const HandedStep& s) { return indexOf(s.bytes).has_value(); });
    ASSERT_EQ(handed.size(), std::size_t(kPatterns));
    for (std::size_t i = 0; i < groups.size(); ++i)
        EXPECT_EQ(indexOf(groups[i].bytes), indexOf(handed[i].bytes)) << "step " << i;
    expectDeliveredInTime(groups, handed, offset);
    double latest = 0;
    for (std::size_t i = 1; i < handed.size(); ++i) {
        const double hold = handed[i].firstMs - handed[i - 1].firstMs;
        std::printf("[ figure   ] hold %zu: %.1f ms handed over, %.1f ms at the cards\n", i, hold,
                    groups[i].startMs - groups[i - 1].startMs);
        latest = std::max(latest, hold - kHoldMs);
        // Whole: at most the 1 ms tolerance short, and what the library's
        // stamp may trail. Cut by the delay it would be 850 ms or less.
        EXPECT_GE(hold, kHoldMs - 1.0 - kHandOverSlackMs) << "hold " << i;
        // Longer by the pause at most, and what the machine's load adds.
        EXPECT_LE(hold, kHoldMs + 400.0 + 250.0) << "hold " << i;
    }
    // The pause must have made a step late, or the test tried nothing.
    EXPECT_GE(latest, 50.0) << "the pause fell where no step was due";
}

// The example with "Endl": the first frames about 50 ms after the click, each
// pattern holding its interval, and a period of 4000 ms over two loops. The
// exact figures (4000 ms +- 1 ms over 10 loops) are relaypanel_script_bench's.
TEST_F(PacedScript, TheExampleKeepsItsHoldsAndPeriod)
{
    const std::string script = "11110000000000000000000000000000,1000\n"
                               "00001111000000000000000000000000,1000\n"
                               "00000000000000000000000011111111\n"
                               "2000\n"
                               "Endl\n";
    PacedPendrel run(m_display, PENDREL_PATH, script);
    ASSERT_TRUE(run.ready());
    const ClockOffset offset = simClockOffset(run.sim());
    run.sim().consumeAll();
    const double clickStart = offset.toSim(steadyMs());
    ASSERT_TRUE(run.window().click("Command1"));
    const double clickEnd = offset.toSim(steadyMs());
    const auto first = run.sim().waitFor(eventIs("frame", {"1", "240"}), 10s);
    ASSERT_TRUE(first);
    // Two more loops: the first pattern three times in all.
    ASSERT_TRUE(run.sim().waitFor(eventIs("frame", {"1", "240"}), 15s));
    ASSERT_TRUE(waitForPattern(run.sim(), {240, 0, 0, 0}, 15s));

    const std::map<int, double> holdOf{{240, 1000.0}, {15, 1000.0}, {0, 2000.0}};
    const std::vector<int> expected{240, 15, 0, 240, 15, 0, 240};
    std::vector<Group> groups;
    for (const Group& g : groupsOf(run.sim().events()))
        if (g.startMs >= first->timeMs && g.whole)
            groups.push_back(g);
    // The next step is a whole hold away from the last one waited for.
    if (groups.size() > expected.size())
        groups.resize(expected.size());
    std::vector<int> arrived;
    for (const Group& g : groups)
        arrived.push_back(g.bytes[0]);
    EXPECT_EQ(arrived, expected);
    // The holds and periods are the program's, from its hand-over: before the
    // click direct control sends all relays off, every step of the script
    // switches one on.
    const std::vector<HandedStep> handed
        = handedSteps(run.tracePath(), expected.size(), [](const HandedStep& s) {
              return std::any_of(s.bytes.begin(), s.bytes.end(), [](int b) { return b != 0; });
          });
    ASSERT_EQ(handed.size(), expected.size());
    std::vector<double> onsets;
    for (std::size_t i = 0; i < handed.size(); ++i) {
        EXPECT_EQ(handed[i].bytes[0], expected[i]) << "step " << i << " handed over";
        onsets.push_back(handed[i].firstMs);
    }
    expectDeliveredInTime(groups, handed, offset);
    std::printf(
        "[ figure   ] first frames %.1f to %.1f ms after the click; periods %.1f, %.1f ms\n",
        first->timeMs - clickEnd, first->timeMs - clickStart, onsets[3] - onsets[0],
        onsets[6] - onsets[3]);
    // The step is due 50 ms after the handler ran, which was after the click
    // began; the upper side allows for a loaded machine (the click itself
    // starts a process).
    EXPECT_GE(first->timeMs - clickStart, 49.0 - offset.errorMs);
    EXPECT_LE(first->timeMs - clickEnd, 50.0 + 300.0 + offset.errorMs);
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        const double hold = onsets[i] - onsets[i - 1];
        const double asked = holdOf.at(expected[i - 1]);
        EXPECT_GE(hold, asked - 1.0 - kHandOverSlackMs) << "hold " << i;
        EXPECT_LE(hold, asked + 250.0) << "hold " << i;
    }
    for (std::size_t loop : {3u, 6u}) {
        const double period = onsets[loop] - onsets[loop - 3];
        EXPECT_GE(period, 4000.0 - 3.0 - kHandOverSlackMs) << "loop ending at " << loop;
        EXPECT_LE(period, 4000.0 + 300.0) << "loop ending at " << loop;
    }
}

// The reader stops in the middle of a run of 10 ms holds until the
// pseudo-terminal is full and the library has to drop: the window still
// answers a click at once (the box Check1 repaints), what the cards get is whole steps of the script in order
// with gaps only, the library says so on standard error, and once the reader
// reads again the run goes on: steps handed over after the stall reach the
// cards.
TEST_F(PacedScript, AStallInTheMiddleFreezesNothingAndTheRunGoesOn)
{
    constexpr int kPatterns = 4000;
    PacedPendrel run(m_display, PENDREL_PATH, indexedScript(1, kPatterns, 10, "Stop"));
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(run.window().click("Command1"));
    ASSERT_TRUE(waitForPattern(run.sim(), indexedPattern(10), 10s));

    run.sim().command("fault stall");
    // The pseudo-terminal takes about 20 KB (23 s of line) before the
    // library sees the stall and drops.
    const auto reported
        = [&run] { return run.standardError().find("does not keep up") != std::string::npos; };
    const auto reportDeadline = std::chrono::steady_clock::now() + 90s;
    while (!reported() && std::chrono::steady_clock::now() < reportDeadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(reported()) << "no drop was reported: " << run.standardError();

    // A click during the stall: the box Check1 (which a run does not send)
    // shows its tick once the window's thread has handled the click and
    // repainted it.
    const auto point = relaybench::testing::clickPoint(WindowProgram::Pendrel, "Check1");
    ASSERT_TRUE(point);
    WindowPixels pixels(m_display);
    const unsigned long window = run.window().window();
    const std::vector<unsigned long> before = pixels.around(window, point->x, point->y);
    ASSERT_FALSE(before.empty());
    const double clickStart = steadyMs();
    ASSERT_TRUE(run.window().click("Check1"));
    const double clickEnd = steadyMs();
    double shownAt = -1;
    while (shownAt < 0 && steadyMs() - clickStart < 10000) {
        if (pixels.around(window, point->x, point->y) != before)
            shownAt = steadyMs();
        else
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(shownAt, 0) << "the click on Check1 was not answered within 10 s";
    // Watched from when xdotool returned (it lingers after the release).
    std::printf("[ figure   ] click on Check1 during the stall: shown within %.0f ms of the "
                "click's start, xdotool's own %.0f ms included\n",
                shownAt - clickStart, clickEnd - clickStart);
    // Upper bound only loose enough for a loaded machine: a window held by
    // the stall would not answer for seconds.
    EXPECT_LE(shownAt - clickEnd, 2000.0) << "the window was held";

    const double drainOurs = steadyMs();
    run.sim().command("drain");
    // The run goes on: wait for 20 steps handed over after the drain to reach
    // the cards (the pseudo-terminal's backlog comes first, at line rate).
    std::optional<int> firstAfter;
    const auto goneOn = [&] {
        if (!firstAfter) {
            for (const HandedStep& s : readTrace(run.tracePath()).steps)
                if (s.firstMs > drainOurs && indexOf(s.bytes)) {
                    firstAfter = indexOf(s.bytes);
                    break;
                }
        }
        if (!firstAfter)
            return false;
        // The furthest whole step so far: the newest group may still be
        // arriving, and a part of a step names no index.
        int furthest = 0;
        for (const Group& g : scriptGroups(run.sim().events()))
            if (g.whole)
                furthest = std::max(furthest, indexOf(g.bytes).value_or(0));
        return furthest >= *firstAfter + 20;
    };
    const auto goDeadline = std::chrono::steady_clock::now() + 90s;
    bool wentOn = false;
    while (!(wentOn = goneOn()) && std::chrono::steady_clock::now() < goDeadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(wentOn) << "the run did not go on after the stall";
    ASSERT_TRUE(run.close());

    // The pseudo-terminal stays full after the stall (it counts nothing it
    // holds, so the library cannot see its backlog): its 23 s arrive after the
    // exit too. The steps so far are judged; the last may be on its way.
    const std::vector<SimEvent> events = run.sim().events();
    std::vector<Group> groups = scriptGroups(events);
    if (!groups.empty() && !groups.back().whole)
        groups.pop_back();
    EXPECT_EQ(lineErrors(events), 0) << "torn frames";
    int previous = 0;
    int gaps = 0;
    for (const Group& g : groups) {
        const std::optional<int> index = indexOf(g.bytes);
        ASSERT_TRUE(g.whole && index) << "not a whole step of the script at " << g.startMs;
        ASSERT_GT(*index, previous) << "out of order or twice at " << g.startMs;
        gaps += *index != previous + 1 && previous != 0;
        previous = *index;
    }
    const TraceSummary trace = readTrace(run.tracePath());
    std::printf("[ figure   ] stall: %zu steps handed over, %zu reached the cards, %ld bytes "
                "dropped, %d gaps\n",
                trace.scriptSteps(), groups.size(), trace.droppedBytes, gaps);
    EXPECT_GT(trace.droppedBytes, 0) << "the library dropped nothing";
    EXPECT_EQ(trace.droppedBytes % 20, 0) << "a step was cut";
    EXPECT_GE(gaps, 1);
}

} // namespace
