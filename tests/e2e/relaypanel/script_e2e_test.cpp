// Pendrel's switching script end to end: the program runs in a directory that
// holds Pendrel.txt, with COM1 on a benchsim line, under an Xvfb of our own;
// "Pendrel.txt ausführen" and "Direkte Steuerung" are clicked through its
// window (ProgramWindow) and the frames are read back, with their time
// stamps, from the simulator.

#include "tests/support/benchsim_process.h"
#include "tests/support/program_window.h"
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
using relaybench::testing::eventIs;
using relaybench::testing::ProgramSetup;
using relaybench::testing::ProgramWindow;
using relaybench::testing::SimEvent;
using relaybench::testing::WindowProgram;
using relaybench::testing::XvfbDisplay;

namespace {

// The example's first two holds, and how far a shared machine may move them.
// Steps fall due on a schedule that does not drift, so a step that comes late
// lengthens the hold before it and shortens the one after it by as much: the
// slack is the same on both sides. An interval read wrongly (the first step's
// 50 ms, 100 ms, the next pattern's 2000 ms, 10000 ms) lies far outside.
constexpr double kHoldMs = 1000.0;
constexpr double kHoldSlackMs = 250.0;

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

    ProgramWindow& startPendrel()
    {
        ProgramSetup setup;
        setup.ports[0] = m_sim->slavePath();
        setup.directory = m_dir;
        m_pendrel = std::make_unique<ProgramWindow>(*m_display, WindowProgram::Pendrel,
                                                    PENDREL_PATH, setup);
        return *m_pendrel;
    }

    // The next frame event, waiting up to timeout.
    std::optional<SimEvent> nextFrame(std::chrono::milliseconds timeout)
    {
        return m_sim->waitFor(eventIs("frame"), timeout);
    }

    std::string m_dir;
    std::unique_ptr<XvfbDisplay> m_display;
    std::unique_ptr<BenchsimProcess> m_sim;
    std::unique_ptr<ProgramWindow> m_pendrel;
};

TEST_F(ScriptOnBench, ExampleScriptFramesAndTimes)
{
    writeScript("11110000000000000000000000000000,1000\n"
                "00001111000000000000000000000000,1000\n"
                "00000000000000000000000011111111\n"
                "2000\n"
                "Stop\n");
    ProgramWindow& pendrel = startPendrel();
    ASSERT_NE(pendrel.window(), 0u);
    ASSERT_TRUE(nextFrame(5s)); // direct control runs

    ASSERT_TRUE(pendrel.click("Command1"));
    // Direct-control frames may still come before the first step; from the
    // first pattern on, the line carries only the script's frames.
    ASSERT_TRUE(m_sim->waitFor(eventIs("frame", {"1", "240"}), 5s));
    const std::vector<std::vector<std::string>> expected{
        {"2", "0"}, {"3", "0"}, {"4", "0"}, {"1", "15"}, {"2", "0"},  {"3", "0"},
        {"4", "0"}, {"1", "0"}, {"2", "0"}, {"3", "0"},  {"4", "255"}};
    std::vector<double> patternTimes{0.0};
    for (const SimEvent& e : m_sim->events()) {
        if (eventIs("frame", {"1", "240"})(e))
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
        EXPECT_GE(hold, kHoldMs - kHoldSlackMs) << "hold " << i;
        EXPECT_LE(hold, kHoldMs + kHoldSlackMs) << "hold " << i;
    }

    // "Stop" two seconds later sends nothing, and direct control stays off.
    EXPECT_FALSE(nextFrame(3000ms));
    const auto state = m_sim->askState();
    ASSERT_TRUE(state);
    EXPECT_NE(state->raw.find("cards 0 0 0 255 "), std::string::npos) << state->raw;

    // "Direkte Steuerung": the boxes (all clear) go out again.
    ASSERT_TRUE(pendrel.click("Command2"));
    const auto resumed = nextFrame(5s);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->args, (std::vector<std::string>{"1", "0"}));
    ASSERT_TRUE(m_sim->waitFor(eventIs("frame", {"4", "0"}), 5s));
}

// No script in the program's directory: a message box names the file; direct
// control goes on.
TEST_F(ScriptOnBench, MissingScriptIsReportedAndDirectControlGoesOn)
{
    ProgramWindow& pendrel = startPendrel();
    ASSERT_NE(pendrel.window(), 0u);
    ASSERT_TRUE(pendrel.click("Command1"));
    EXPECT_TRUE(pendrel.waitForMessage()) << "no message box";
    m_sim->consumeAll();
    EXPECT_TRUE(nextFrame(2s));
}

} // namespace
