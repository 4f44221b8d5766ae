#pragma once
// Pendrel running a switching script on `benchsim --pace` (every byte takes
// its line time at 9600 8N2), seen from both ends: what the program handed to
// the serial library (the library's trace, RELAYBENCH_TRACE, stamped on the
// monotonic clock when SENDBYTE took each byte) and what the relay cards took
// (benchsim's frames, stamped on its line clock). Shared by the e2e tests of
// the script on a paced line and by the script benchmark.
//
// Every pattern of these scripts is told apart by its four relay bytes: card 1
// and card 2 carry an index (card 1 the low byte), cards 3 and 4 carry the
// same bytes with bits flipped, so a group mixed from two steps never reads
// as a pattern of the script.

#include "tests/support/benchsim_process.h"
#include "tests/support/program_window.h"
#include "tests/support/xvfb_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pacedscript {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::ProgramSetup;
using relaybench::testing::ProgramWindow;
using relaybench::testing::SimEvent;
using relaybench::testing::WindowProgram;
using relaybench::testing::XvfbDisplay;

using Pattern = std::array<int, 4>; // relay bytes of cards 1..4

// One character on the panel's line, 9600 baud, 8N2: 11 bits.
inline constexpr double kByteMs = 11.0 / 9.6;
// One step: four frames of five bytes.
inline constexpr double kStepLineMs = 20 * kByteMs;

// Pattern number index (1 .. 4095).
inline Pattern indexedPattern(int index)
{
    const int low = index & 0xff;
    const int high = (index >> 8) & 0x0f;
    return {low, high, low ^ 0x5a, high ^ 0xa5};
}

// The index a group of relay bytes carries, or nothing when it is no pattern
// of indexedPattern (direct control's clear boxes, a mixed group).
inline std::optional<int> indexOf(const Pattern& bytes)
{
    const int index = bytes[0] | (bytes[1] << 8);
    if (index < 1 || indexedPattern(index) != bytes)
        return std::nullopt;
    return index;
}

// The 32 characters of a script pattern for these relay bytes.
inline std::string patternText(const Pattern& bytes)
{
    std::string text;
    for (int b : bytes)
        for (int bit = 7; bit >= 0; --bit)
            text += (b >> bit) & 1 ? '1' : '0';
    return text;
}

// Patterns first .. last, each held holdMs, then `ending` ("Stop", "Endl").
inline std::string indexedScript(int first, int last, int holdMs, const std::string& ending)
{
    std::string text;
    for (int i = first; i <= last; ++i)
        text += patternText(indexedPattern(i)) + "," + std::to_string(holdMs) + "\n";
    return text + ending + "\n";
}

// Waits (in benchsim's event order) for a card-1 frame carrying the pattern's
// byte and then a card-4 frame carrying its byte: the step has arrived whole
// when it is one of the script's.
inline bool waitForPattern(BenchsimProcess& sim, const Pattern& p,
                           std::chrono::milliseconds timeout)
{
    return sim.waitFor(eventIs("frame", {"1", std::to_string(p[0])}), timeout)
        && sim.waitFor(eventIs("frame", {"4", std::to_string(p[3])}), timeout);
}

// Four frames in a row for cards 1..4 as the cards took them, or the frames
// from one card-1 frame to the next when they are not that.
struct Group {
    double startMs = 0; // first byte of its card-1 frame, benchsim's clock
    double endMs = 0; // last byte of its last frame has arrived
    Pattern bytes{-1, -1, -1, -1};
    bool whole = false;
};

// The line's frames in groups, each from a card-1 frame on.
inline std::vector<Group> groupsOf(const std::vector<SimEvent>& events)
{
    std::vector<Group> out;
    int expectedCard = 0;
    for (const SimEvent& e : events) {
        if (e.kind != "frame" || e.line != 1 || e.args.size() != 2)
            continue;
        const int card = std::atoi(e.args[0].c_str());
        const int bytes = std::atoi(e.args[1].c_str());
        if (card == 1 || out.empty()) {
            out.push_back({e.timeMs, e.timeMs + 5 * kByteMs, {-1, -1, -1, -1}, false});
            expectedCard = 1;
        }
        Group& g = out.back();
        g.endMs = e.timeMs + 5 * kByteMs;
        if (card == expectedCard && card >= 1 && card <= 4)
            g.bytes[card - 1] = bytes;
        else
            expectedCard = -100; // out of order: never whole
        ++expectedCard;
        g.whole = expectedCard == 5;
    }
    return out;
}

// The groups from the first one that carries a pattern of the script.
inline std::vector<Group> scriptGroups(const std::vector<SimEvent>& events)
{
    std::vector<Group> all = groupsOf(events);
    const auto first = std::find_if(all.begin(), all.end(), [](const Group& g) {
        return g.whole && indexOf(g.bytes).has_value();
    });
    return std::vector<Group>(first, all.end());
}

inline int lineErrors(const std::vector<SimEvent>& events)
{
    return static_cast<int>(std::count_if(events.begin(), events.end(), [](const SimEvent& e) {
        return e.kind == "error" && e.line == 1;
    }));
}

// How far benchsim's stamps fell behind the line while the script kept it
// busy, from the first of these groups on: the library keeps the line busy,
// so each group should begin a step's line time after the one before it. A
// longer gap is either a moment the program had nothing to send or one the
// reader did not run while bytes waited (it then stamps from when it woke, and
// every later frame comes that much later on its clock). Used as an allowance
// on top of a bound: it can only loosen it.
inline double gapsBeyondTheLine(const std::vector<Group>& groups)
{
    double lag = 0;
    for (std::size_t i = 1; i < groups.size(); ++i)
        lag += std::max(0.0, groups[i].startMs - groups[i - 1].startMs - kStepLineMs - 0.01);
    return lag;
}

inline double steadyMs()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// benchsim's clock less ours (both the monotonic clock; benchsim counts from
// its start), and by how much that may be off: the best of a few `state`
// round trips.
struct ClockOffset {
    double simMinusOursMs = 0;
    double errorMs = 1e9;
    double toSim(double oursMs) const { return oursMs + simMinusOursMs; }
};

inline ClockOffset simClockOffset(BenchsimProcess& sim)
{
    ClockOffset best;
    for (int i = 0; i < 7; ++i) {
        const double before = steadyMs();
        const auto state = sim.askState();
        const double after = steadyMs();
        if (state && (after - before) / 2 < best.errorMs) {
            best.errorMs = (after - before) / 2;
            best.simMinusOursMs = state->timeMs - (before + after) / 2;
        }
    }
    return best;
}

// A step as the program handed it to the library: its four frames' bytes
// and when SENDBYTE took its first and last byte (monotonic clock, ms).
struct HandedStep {
    double firstMs = 0;
    double lastMs = 0;
    Pattern bytes{};
};

struct TraceSummary {
    std::vector<HandedStep> steps; // every four frames the library took, in order
    // Those of them that are patterns of an indexed script (no direct control).
    std::size_t scriptSteps() const
    {
        return static_cast<std::size_t>(
            std::count_if(steps.begin(), steps.end(),
                          [](const HandedStep& s) { return indexOf(s.bytes).has_value(); }));
    }
    long droppedBytes = 0; // whole bursts the library dropped
    int txBytes = 0;
};

// Reads a trace of one run: the bytes sent, cut into frames of five and four
// frames to a step (the panel sends nothing else), and the drops.
inline TraceSummary readTrace(const std::string& path)
{
    TraceSummary out;
    std::ifstream in(path);
    std::string line;
    std::vector<int> frame;
    HandedStep step;
    int framesInStep = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string wall, mono, port, event, arg;
        if (!(words >> wall >> mono >> port >> event))
            continue;
        words >> arg;
        const double monoMs = std::strtod(mono.c_str(), nullptr) * 1000.0;
        if (event == "drop") {
            out.droppedBytes += std::atol(arg.c_str());
            continue;
        }
        if (event != "tx")
            continue;
        ++out.txBytes;
        if (frame.empty() && framesInStep == 0)
            step.firstMs = monoMs;
        frame.push_back(static_cast<int>(std::strtol(arg.c_str(), nullptr, 16)));
        if (frame.size() < 5)
            continue;
        const int card = frame[1];
        if (frame[0] == 27 && card == framesInStep + 1)
            step.bytes[card - 1] = frame[3];
        frame.clear();
        if (++framesInStep == 4) {
            step.lastMs = monoMs;
            out.steps.push_back(step);
            framesInStep = 0;
        }
    }
    return out;
}

// The pixels of a small square of a window, as the X server shows them: a
// control that the window repainted looks different. No window manager and no
// compositing: the server holds what the program drew.
class WindowPixels {
public:
    explicit WindowPixels(const XvfbDisplay& display)
        : m_display(XOpenDisplay(display.name().c_str()))
    { }
    ~WindowPixels()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    WindowPixels(const WindowPixels&) = delete;
    WindowPixels& operator=(const WindowPixels&) = delete;

    // The 16 x 16 pixels around (x, y) of window; empty when they cannot be read.
    std::vector<unsigned long> around(unsigned long window, int x, int y)
    {
        std::vector<unsigned long> out;
        if (!m_display)
            return out;
        XImage* image = XGetImage(m_display, window, x - 8, y - 8, 16, 16, AllPlanes, ZPixmap);
        if (!image)
            return out;
        for (int row = 0; row < 16; ++row)
            for (int column = 0; column < 16; ++column)
                out.push_back(XGetPixel(image, column, row));
        XDestroyImage(image);
        return out;
    }

private:
    Display* m_display;
};

// Pendrel in a scratch folder on a paced benchsim line, its trace and its
// standard error in files there; clicks through its window.
class PacedPendrel {
public:
    // environment: further settings for the program; {"RELAYBENCH_TRACE", ""}
    // runs it without its trace.
    PacedPendrel(const XvfbDisplay& display, const std::string& pendrelPath,
                 const std::string& script,
                 const std::map<std::string, std::string>& environment = {})
        : m_sim(std::vector<std::string>{"--pace"})
    {
        char pattern[] = "/tmp/relaypanel-paced-script-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp");
        m_dir = pattern;
        std::ofstream(m_dir + "/Pendrel.txt", std::ios::binary) << script;
        m_stderr = ::open((m_dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0600);
        ProgramSetup setup;
        setup.ports[0] = m_sim.slavePath();
        setup.directory = m_dir;
        setup.environment["RELAYBENCH_TRACE"] = tracePath();
        for (const auto& [name, value] : environment)
            setup.environment[name] = value;
        setup.standardError = m_stderr;
        m_pendrel
            = std::make_unique<ProgramWindow>(display, WindowProgram::Pendrel, pendrelPath, setup);
    }
    ~PacedPendrel()
    {
        m_pendrel.reset();
        if (m_stderr >= 0)
            ::close(m_stderr);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    PacedPendrel(const PacedPendrel&) = delete;
    PacedPendrel& operator=(const PacedPendrel&) = delete;

    BenchsimProcess& sim() { return m_sim; }
    ProgramWindow& window() { return *m_pendrel; }
    std::string tracePath() const { return m_dir + "/run.trace"; }
    const std::string& directory() const { return m_dir; }
    std::string standardError() const
    {
        std::ifstream in(m_dir + "/stderr.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The window shown and direct control on the line; false otherwise.
    bool ready()
    {
        return m_pendrel->window() != 0
            && m_sim.waitFor(eventIs("frame"), std::chrono::seconds(10));
    }
    // Closes the window and waits for the exit, so the trace is complete.
    bool close()
    {
        return m_pendrel->requestClose()
            && m_pendrel->waitForExit(std::chrono::seconds(10)).value_or(-1) == 0;
    }

private:
    BenchsimProcess m_sim;
    std::string m_dir;
    int m_stderr = -1;
    std::unique_ptr<ProgramWindow> m_pendrel;
};

} // namespace pacedscript
