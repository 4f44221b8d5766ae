// Pendrel end to end: the program with its serial library on a benchsim line,
// operated through its real window under an Xvfb of our own (ProgramWindow);
// what reached the relay cards is read back from the simulator.

#include "tests/support/benchsim_process.h"
#include "tests/support/program_window.h"
#include "tests/support/xvfb_display.h"

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::ProgramWindow;
using relaybench::testing::SimEvent;
using relaybench::testing::WindowProgram;
using relaybench::testing::XvfbDisplay;

namespace {

class PendrelOnBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_display = std::make_unique<XvfbDisplay>();
        m_sim = std::make_unique<BenchsimProcess>();
    }

    // Starts Pendrel with COM1 on the simulator's line (or nowhere) and the
    // other ports on devices that do not exist.
    ProgramWindow& startPendrel(bool com1OnBench = true)
    {
        relaybench::testing::ProgramSetup setup;
        if (com1OnBench)
            setup.ports[0] = m_sim->slavePath();
        m_pendrel = std::make_unique<ProgramWindow>(*m_display, WindowProgram::Pendrel,
                                                    PENDREL_PATH, setup);
        return *m_pendrel;
    }

    std::optional<SimEvent> waitForFrame(int card, int relayByte)
    {
        return m_sim->waitFor(eventIs("frame", {std::to_string(card), std::to_string(relayByte)}),
                              5s);
    }

    std::unique_ptr<XvfbDisplay> m_display;
    std::unique_ptr<BenchsimProcess> m_sim;
    std::unique_ptr<ProgramWindow> m_pendrel;
};

TEST_F(PendrelOnBench, BoxesClickedInTheWindowReachTheCards)
{
    ProgramWindow& pendrel = startPendrel();
    ASSERT_NE(pendrel.window(), 0u);

    // All boxes start clear: every tick switches all relays off, cards 1..4.
    ASSERT_TRUE(waitForFrame(1, 0));
    for (int card = 2; card <= 4; ++card) {
        const auto next = m_sim->waitFor(eventIs("frame"), 5s);
        ASSERT_TRUE(next);
        EXPECT_TRUE(eventIs("frame", {std::to_string(card), "0"})(*next)) << next->raw;
    }

    ASSERT_TRUE(pendrel.click("Check8")); // leftmost of R1
    ASSERT_TRUE(waitForFrame(1, 128));
    ASSERT_TRUE(pendrel.click("Check7"));
    ASSERT_TRUE(waitForFrame(1, 192));
    ASSERT_TRUE(pendrel.click("Check25")); // rightmost of R4
    ASSERT_TRUE(waitForFrame(4, 1));
    ASSERT_TRUE(pendrel.click("Check8")); // again: cleared
    ASSERT_TRUE(waitForFrame(1, 64));

    // The cards hold what the boxes say, and the port was set up as 9600 8N2.
    const auto state = m_sim->askState();
    ASSERT_TRUE(state);
    EXPECT_NE(state->raw.find("cards 64 0 0 1 "), std::string::npos) << state->raw;
    EXPECT_NE(state->raw.find("termios 9600 8N2"), std::string::npos) << state->raw;
    EXPECT_NE(state->raw.find("errors 0 "), std::string::npos) << state->raw;
}

TEST_F(PendrelOnBench, AFailingPortButtonStopsTheFramesUntilTheNextChange)
{
    ProgramWindow& pendrel = startPendrel();
    ASSERT_NE(pendrel.window(), 0u);
    ASSERT_TRUE(waitForFrame(1, 0));

    ASSERT_TRUE(pendrel.click("Option2")); // COM2: no such device
    ASSERT_TRUE(pendrel.waitForMessage()) << "no message box";
    // COM1 was closed by the change: frames sent before it may still be on
    // their way, then nothing more reaches the cards. Four ticks without a
    // frame (ticks come every 100 ms) show the line is shut; frames that keep
    // coming for 5 s show it is not.
    EXPECT_TRUE(m_sim->quietFor(eventIs("frame"), 400ms, 5s)) << "frames after the port closed";

    ASSERT_TRUE(pendrel.pressKeys("Return"));
    EXPECT_TRUE(pendrel.waitUntilNoMessage(5s));

    ASSERT_TRUE(pendrel.click("Option1")); // back to COM1
    ASSERT_TRUE(pendrel.click("Check12"));
    EXPECT_TRUE(waitForFrame(2, 8));
}

TEST_F(PendrelOnBench, ClosingTheWindowClosesThePortAndSendsNothingMore)
{
    ProgramWindow& pendrel = startPendrel();
    ASSERT_NE(pendrel.window(), 0u);
    ASSERT_TRUE(pendrel.click("Check19"));
    ASSERT_TRUE(waitForFrame(3, 4));

    ASSERT_TRUE(pendrel.requestClose());
    EXPECT_EQ(pendrel.waitForExit(5s), std::optional<int>(0));
    // The program has ended: whatever it sent is in the pty, and the quiet
    // afterwards shows that nothing follows.
    EXPECT_TRUE(m_sim->quietFor(eventIs("frame"), 400ms, 5s));
    // The relays keep the last state that reached them.
    const auto state = m_sim->askState();
    ASSERT_TRUE(state);
    EXPECT_NE(state->raw.find("cards 0 0 4 0 "), std::string::npos) << state->raw;
}

} // namespace
