// Pendrel end to end: the program with its serial library on a benchsim line,
// operated through its real window (xdotool under an Xvfb of our own); what
// reached the relay cards is read back from the simulator.

#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"
#include "tests/support/xvfb_display.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::ChildProcess;
using relaybench::testing::runProgram;
using relaybench::testing::SimEvent;
using relaybench::testing::XvfbDisplay;

namespace {

// Place of a check box's indicator inside the window: the box for card a
// and bit k has its left edge at 3840 - 480k twips and its top at
// 120 + 360(a-1) twips; the indicator sits at the left of the 17 px square.
std::pair<int, int> boxPoint(int card, int bit)
{
    return {(3840 - 480 * bit) / 15 + 7, (120 + 360 * (card - 1)) / 15 + 8};
}

std::pair<int, int> optionPoint(int index)
{
    return {(360 + 960 * index) / 15 + 7, 1800 / 15 + 8};
}

bool isFrame(const SimEvent& e, int card, int relayByte)
{
    return e.kind == "frame" && e.args.size() == 2 && e.args[0] == std::to_string(card)
        && e.args[1] == std::to_string(relayByte);
}

// Asks the window to close, as the window manager does when the operator
// clicks the close button.
void sendCloseRequest(const std::string& display, unsigned long window)
{
    Display* dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &event);
    XFlush(dpy);
    XCloseDisplay(dpy);
}

class PendrelOnBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_display = std::make_unique<XvfbDisplay>();
        ::setenv("DISPLAY", m_display->name().c_str(), 1);
        m_sim = std::make_unique<BenchsimProcess>();
    }

    // Starts Pendrel with COM1 on the simulator's line (or nowhere) and the
    // other ports on devices that do not exist.
    void startPendrel(bool com1OnBench = true)
    {
        const std::string nowhere = "/nonexistent/relaypanel-e2e-";
        m_pendrel = std::make_unique<ChildProcess>(
            PENDREL_PATH, std::vector<std::string>{},
            std::map<std::string, std::string>{
                {"DISPLAY", m_display->name()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"RELAYBENCH_COM1", com1OnBench ? m_sim->slavePath() : nowhere + "1"},
                {"RELAYBENCH_COM2", nowhere + "2"},
                {"RELAYBENCH_COM3", nowhere + "3"},
                {"RELAYBENCH_COM4", nowhere + "4"}});
    }

    // The id of the visible window with this exact title, waiting up to 10 s.
    unsigned long waitForWindow(const std::string& title)
    {
        const auto r = runProgram(
            "xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
        unsigned long id = 0;
        std::istringstream(r.output) >> id;
        return id;
    }

    bool windowVisible(const std::string& title)
    {
        const auto r
            = runProgram("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        return r.status == 0;
    }

    void clickAt(unsigned long window, std::pair<int, int> point)
    {
        const auto r
            = runProgram("xdotool",
                         {"mousemove", "--sync", "--window", std::to_string(window),
                          std::to_string(point.first), std::to_string(point.second), "click", "1"});
        ASSERT_EQ(r.status, 0);
    }

    std::optional<SimEvent> waitForFrame(int card, int relayByte)
    {
        return m_sim->waitFor([=](const SimEvent& e) { return isFrame(e, card, relayByte); }, 5s);
    }

    std::unique_ptr<XvfbDisplay> m_display;
    std::unique_ptr<BenchsimProcess> m_sim;
    std::unique_ptr<ChildProcess> m_pendrel;
};

TEST_F(PendrelOnBench, BoxesClickedInTheWindowReachTheCards)
{
    startPendrel();
    const unsigned long window = waitForWindow("Relais Interface Out");
    ASSERT_NE(window, 0u);

    // All boxes start clear: every tick switches all relays off, cards 1..4.
    ASSERT_TRUE(waitForFrame(1, 0));
    for (int card = 2; card <= 4; ++card) {
        const auto next = m_sim->waitFor([](const SimEvent& e) { return e.kind == "frame"; }, 5s);
        ASSERT_TRUE(next);
        EXPECT_TRUE(isFrame(*next, card, 0)) << next->raw;
    }

    clickAt(window, boxPoint(1, 7)); // Check8, leftmost of R1
    ASSERT_TRUE(waitForFrame(1, 128));
    clickAt(window, boxPoint(1, 6)); // Check7
    ASSERT_TRUE(waitForFrame(1, 192));
    clickAt(window, boxPoint(4, 0)); // Check25, rightmost of R4
    ASSERT_TRUE(waitForFrame(4, 1));
    clickAt(window, boxPoint(1, 7)); // Check8 again: cleared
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
    startPendrel();
    const unsigned long window = waitForWindow("Relais Interface Out");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitForFrame(1, 0));

    clickAt(window, optionPoint(1)); // COM2: no such device
    ASSERT_NE(waitForWindow("Pendrel"), 0u) << "no message box";
    // COM1 was closed by the change: nothing reaches the cards any more.
    m_sim->consumeAll();
    std::this_thread::sleep_for(400ms);
    m_sim->consumeAll();
    EXPECT_FALSE(m_sim->waitFor([](const SimEvent& e) { return e.kind == "frame"; }, 400ms));

    ASSERT_EQ(runProgram("xdotool", {"key", "Return"}).status, 0);
    for (int i = 0; i < 50 && windowVisible("Pendrel"); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(windowVisible("Pendrel"));

    clickAt(window, optionPoint(0)); // back to COM1
    clickAt(window, boxPoint(2, 3)); // Check12
    EXPECT_TRUE(waitForFrame(2, 8));
}

TEST_F(PendrelOnBench, ClosingTheWindowClosesThePortAndSendsNothingMore)
{
    startPendrel();
    const unsigned long window = waitForWindow("Relais Interface Out");
    ASSERT_NE(window, 0u);
    clickAt(window, boxPoint(3, 2)); // Check19
    ASSERT_TRUE(waitForFrame(3, 4));

    sendCloseRequest(m_display->name(), window);
    EXPECT_EQ(m_pendrel->waitForExit(5s), std::optional<int>(0));
    m_sim->consumeAll();
    EXPECT_FALSE(m_sim->waitFor([](const SimEvent& e) { return e.kind == "frame"; }, 400ms));
    // The relays keep the last state that reached them.
    const auto state = m_sim->askState();
    ASSERT_TRUE(state);
    EXPECT_NE(state->raw.find("cards 0 0 4 0 "), std::string::npos) << state->raw;
}

} // namespace
