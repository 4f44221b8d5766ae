// Pendrel's switching script end to end: the program runs in a directory that
// holds Pendrel.txt, with COM1 on a benchsim line, under an Xvfb of our own;
// "Pendrel.txt ausführen" and "Direkte Steuerung" are clicked with xdotool and
// the frames are read back, with their time stamps, from the simulator.

#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"
#include "tests/support/xvfb_display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace std::chrono_literals;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::ChildProcess;
using relaybench::testing::ChildStreams;
using relaybench::testing::runProgram;
using relaybench::testing::SimEvent;
using relaybench::testing::XvfbDisplay;

namespace {

// Middle of a push button: left, top, width, height in twips.
std::pair<int, int> buttonMiddle(int left, int top, int width, int height)
{
    return {(left + width / 2) / 15, (top + height / 2) / 15};
}
const auto kCommand1 = buttonMiddle(600, 2760, 3015, 495);
const auto kCommand2 = buttonMiddle(600, 2160, 3015, 495);

// The example's first two holds, and how far a shared machine may move them:
// a step may come late (the machine is busy) by far more than early.
constexpr double kHoldMs = 1000.0;
constexpr double kHoldSlackBelowMs = 100.0;
constexpr double kHoldSlackAboveMs = 250.0;

bool isFrame(const SimEvent& e)
{
    return e.kind == "frame" && e.args.size() == 2;
}

class ScriptOnBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/relaypanel-e2e-script-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_display = std::make_unique<XvfbDisplay>();
        m_sim = std::make_unique<BenchsimProcess>();
    }

    void TearDown() override
    {
        m_pendrel.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    void writeScript(const std::string& content)
    {
        std::ofstream(m_dir + "/Pendrel.txt", std::ios::binary) << content;
    }

    unsigned long startPendrel()
    {
        const std::string nowhere = "/nonexistent/relaypanel-e2e-";
        ChildStreams streams;
        streams.directory = m_dir;
        m_pendrel = std::make_unique<ChildProcess>(
            PENDREL_PATH, std::vector<std::string>{},
            std::map<std::string, std::string>{{"DISPLAY", m_display->name()},
                                               {"QT_QPA_PLATFORM", "xcb"},
                                               {"RELAYBENCH_COM1", m_sim->slavePath()},
                                               {"RELAYBENCH_COM2", nowhere + "2"},
                                               {"RELAYBENCH_COM3", nowhere + "3"},
                                               {"RELAYBENCH_COM4", nowhere + "4"}},
            streams);
        const auto r = runProgram(
            "xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Relais Interface Out$"},
            {{"DISPLAY", m_display->name()}});
        unsigned long id = 0;
        std::istringstream(r.output) >> id;
        return id;
    }

    void click(unsigned long window, std::pair<int, int> point)
    {
        const auto r
            = runProgram("xdotool",
                         {"mousemove", "--sync", "--window", std::to_string(window),
                          std::to_string(point.first), std::to_string(point.second), "click", "1"},
                         {{"DISPLAY", m_display->name()}});
        ASSERT_EQ(r.status, 0);
    }

    // The next frame event, waiting up to timeout.
    std::optional<SimEvent> nextFrame(std::chrono::milliseconds timeout)
    {
        return m_sim->waitFor(isFrame, timeout);
    }

    std::string m_dir;
    std::unique_ptr<XvfbDisplay> m_display;
    std::unique_ptr<BenchsimProcess> m_sim;
    std::unique_ptr<ChildProcess> m_pendrel;
};

TEST_F(ScriptOnBench, ExampleScriptFramesAndTimes)
{
    writeScript("11110000000000000000000000000000,1000\n"
                "00001111000000000000000000000000,1000\n"
                "00000000000000000000000011111111\n"
                "2000\n"
                "Stop\n");
    const unsigned long window = startPendrel();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(nextFrame(5s)); // direct control runs

    click(window, kCommand1);
    // Direct-control frames may still come before the first step; from the
    // first pattern on, the line carries only the script's frames.
    ASSERT_TRUE(m_sim->waitFor(
        [](const SimEvent& e) { return isFrame(e) && e.args[0] == "1" && e.args[1] == "240"; },
        5s));
    const std::vector<std::vector<std::string>> expected{
        {"2", "0"}, {"3", "0"}, {"4", "0"}, {"1", "15"}, {"2", "0"},  {"3", "0"},
        {"4", "0"}, {"1", "0"}, {"2", "0"}, {"3", "0"},  {"4", "255"}};
    std::vector<double> patternTimes{0.0};
    for (const SimEvent& e : m_sim->events()) {
        if (isFrame(e) && e.args[0] == "1" && e.args[1] == "240")
            patternTimes[0] = e.timeMs;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto frame = nextFrame(5s);
        ASSERT_TRUE(frame) << "frame " << i;
        EXPECT_EQ(frame->args, expected[i]) << frame->raw;
        if (frame->args[0] == "1")
            patternTimes.push_back(frame->timeMs);
    }
    ASSERT_EQ(patternTimes.size(), 3u);
    std::printf("pattern onsets after the first: %.3f ms, %.3f ms\n",
                patternTimes[1] - patternTimes[0], patternTimes[2] - patternTimes[0]);
    // The patterns hold for their intervals (1000 ms, then 1000 ms): an
    // interval read too short (50, 100 ms) or too long (10000 ms) shows here.
    // The bounds leave room for a shared machine; precision is measured by
    // make bench.
    for (std::size_t i = 1; i < patternTimes.size(); ++i) {
        const double hold = patternTimes[i] - patternTimes[i - 1];
        EXPECT_GE(hold, kHoldMs - kHoldSlackBelowMs) << "hold " << i;
        EXPECT_LE(hold, kHoldMs + kHoldSlackAboveMs) << "hold " << i;
    }

    // "Stop" two seconds later sends nothing, and direct control stays off.
    EXPECT_FALSE(nextFrame(3000ms));
    m_sim->command("state");
    const auto state = m_sim->waitFor([](const SimEvent& e) { return e.kind == "state"; }, 5s);
    ASSERT_TRUE(state);
    EXPECT_NE(state->raw.find("cards 0 0 0 255 "), std::string::npos) << state->raw;

    // "Direkte Steuerung": the boxes (all clear) go out again.
    click(window, kCommand2);
    const auto resumed = nextFrame(5s);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->args, (std::vector<std::string>{"1", "0"}));
    ASSERT_TRUE(m_sim->waitFor(
        [](const SimEvent& e) { return isFrame(e) && e.args[0] == "4" && e.args[1] == "0"; }, 5s));
}

// No script in the program's directory: a message box names the file; direct
// control goes on.
TEST_F(ScriptOnBench, MissingScriptIsReportedAndDirectControlGoesOn)
{
    const unsigned long window = startPendrel();
    ASSERT_NE(window, 0u);
    click(window, kCommand1);
    const auto box
        = runProgram("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Pendrel$"},
                     {{"DISPLAY", m_display->name()}});
    EXPECT_EQ(box.status, 0) << "no message box";
    m_sim->consumeAll();
    EXPECT_TRUE(nextFrame(2s));
}

} // namespace
