#pragma once
// How far behind the operator the relay cards are: Pendrel (the real program,
// under an Xvfb of our own, operated through its window: ProgramWindow) on two
// kinds of line, behind one face:
//   - benchsim --pace: the simulator reads its pseudo-terminal at line rate;
//   - a pseudo-terminal that this process reads at line rate itself, with the
//     same model: at most 16 bytes on the wire, each arriving one byte time
//     after the one ahead of it (from the settings Pendrel set on the port).
// Both give the frames the cards took, stamped with their arrival on the
// line's own clock, and the torn frames (line errors). The e2e tests assert
// on the scenarios below; the benchmarks print their figures.

#include "benchsim/simcore/line_settings.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/program_window.h"
#include "tests/support/pty_pair.h"
#include "tests/support/xvfb_display.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace linelag {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::ProgramSetup;
using relaybench::testing::ProgramWindow;
using relaybench::testing::PtyPair;
using relaybench::testing::SimEvent;
using relaybench::testing::WindowProgram;
using relaybench::testing::XvfbDisplay;

struct LineFrame {
    double timeMs; // arrival of its first byte, on the line's clock
    int card;
    int relays;
};

using Pattern = std::array<int, 4>; // relay bytes of cards 1..4

class LineUnderTest {
public:
    virtual ~LineUnderTest() = default;
    virtual std::string devicePath() const = 0;
    // The line's clock now, in ms.
    virtual double nowMs() = 0;
    virtual std::vector<LineFrame> frames() = 0;
    // Torn frames and bytes outside frames so far.
    virtual int errors() = 0;
    // The reader stops taking bytes (a stuck adapter) or takes them again.
    virtual void stall(bool on) = 0;
    // One character's time on the line, as the program set the port.
    virtual double byteMs() = 0;
};

class BenchsimLine final : public LineUnderTest {
public:
    BenchsimLine()
        : m_sim({"--pace"})
    { }
    std::string devicePath() const override { return m_sim.slavePath(); }
    double nowMs() override
    {
        const auto state = m_sim.askState();
        return state ? state->timeMs : -1;
    }
    std::vector<LineFrame> frames() override
    {
        std::vector<LineFrame> out;
        for (const SimEvent& e : m_sim.events())
            if (eventIs("frame", {}, 1)(e) && e.args.size() == 2)
                out.push_back({e.timeMs, std::stoi(e.args[0]), std::stoi(e.args[1])});
        return out;
    }
    int errors() override
    {
        int n = 0;
        for (const SimEvent& e : m_sim.events())
            n += e.kind == "error";
        return n;
    }
    void stall(bool on) override { m_sim.command(on ? "fault stall" : "drain"); }
    // The panel's line, 9600 8N2, as benchsim paces it.
    double byteMs() override
    {
        const LineMode panel = lineModeStandard(1, 2);
        return static_cast<double>(lineByteNs(&panel)) / 1e6;
    }

private:
    BenchsimProcess m_sim;
};

// The test's own reader: a thread that every millisecond hands the bytes due
// by now to a frame decoder (by position, as the cards read: 27 starts a
// frame, bytes 3 and 5 must be 64 and 0) and takes as many new bytes off the
// pty as the wire has room for.
class LineRatePty final : public LineUnderTest {
public:
    LineRatePty()
        : m_start(Clock::now())
        , m_thread([this] { run(); })
    { }
    ~LineRatePty() override
    {
        m_running = false;
        m_thread.join();
    }
    std::string devicePath() const override { return m_pty.slavePath(); }
    double nowMs() override { return msSince(Clock::now()); }
    std::vector<LineFrame> frames() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    int errors() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    void stall(bool on) override { m_stalled = on; }
    // At the settings the program gave the line, by the rules benchsim paces with.
    double byteMs() override
    {
        return static_cast<double>(benchsim::LineSettings::fromTermios(m_pty.settings()).byteTime())
            / 1e6;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kWire = 16;

    double msSince(Clock::time_point t) const
    {
        return std::chrono::duration<double, std::milli>(t - m_start).count();
    }

    void decode(int byte, double timeMs)
    {
        if (m_frame.empty() && byte != 27) {
            ++m_errors; // a byte outside a frame
            return;
        }
        if (m_frame.empty())
            m_frameTime = timeMs;
        m_frame.push_back(byte);
        if ((m_frame.size() == 3 && byte != 64) || (m_frame.size() == 5 && byte != 0)) {
            ++m_errors;
            m_frame.clear();
            return;
        }
        if (m_frame.size() == 5) {
            m_frames.push_back({m_frameTime, m_frame[1], m_frame[3]});
            m_frame.clear();
        }
    }

    void run()
    {
        std::deque<std::pair<int, double>> wire; // byte, due (ms)
        double lineFreeMs = 0;
        while (m_running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double now = nowMs();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                while (!wire.empty() && wire.front().second <= now) {
                    decode(wire.front().first, wire.front().second);
                    wire.pop_front();
                }
            }
            if (m_stalled || wire.size() >= kWire)
                continue;
            pollfd p{m_pty.masterFd(), POLLIN, 0};
            if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN))
                continue;
            unsigned char buffer[kWire];
            const ssize_t n = ::read(m_pty.masterFd(), buffer, kWire - wire.size());
            const double perByte = byteMs();
            for (ssize_t i = 0; i < n; ++i) {
                lineFreeMs = std::max(lineFreeMs, now) + perByte;
                wire.emplace_back(buffer[i], lineFreeMs);
            }
        }
    }

    PtyPair m_pty;
    Clock::time_point m_start;
    std::mutex m_mutex;
    std::vector<LineFrame> m_frames;
    std::vector<int> m_frame;
    double m_frameTime = 0;
    int m_errors = 0;
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

enum class LineKind { Benchsim, TestReadPty };

inline const char* kindName(LineKind kind)
{
    return kind == LineKind::Benchsim ? "benchsim --pace" : "pty read at line rate";
}

inline void PrintTo(LineKind kind, std::ostream* os)
{
    *os << kindName(kind);
}

inline std::unique_ptr<LineUnderTest> makeLine(LineKind kind)
{
    if (kind == LineKind::Benchsim)
        return std::make_unique<BenchsimLine>();
    return std::make_unique<LineRatePty>();
}

// The 32 characters of a script pattern for these relay bytes of cards 1..4
// (each byte's bit 7 first).
inline std::string patternText(const Pattern& bytes)
{
    std::string text;
    for (int b : bytes)
        for (int bit = 7; bit >= 0; --bit)
            text += (b >> bit) & 1 ? '1' : '0';
    return text;
}

// Two patterns that differ on every card, so a group mixed from both shows.
inline const Pattern kPatternA{1, 2, 3, 4};
inline const Pattern kPatternB{16, 32, 48, 64};
inline const Pattern kBoxesClear{0, 0, 0, 0};

// Pendrel in a scratch folder holding a looping script of kPatternA and
// kPatternB with the given holds, COM1 on the line, COM2..4 nowhere.
class PendrelRun {
public:
    PendrelRun(LineUnderTest& line, int holdMs, const std::string& pendrel)
    {
        char pattern[] = "/tmp/relaybench-line-lag-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp");
        m_dir = pattern;
        std::ofstream(m_dir + "/Pendrel.txt")
            << patternText(kPatternA) << "," << holdMs << "\n"
            << patternText(kPatternB) << "," << holdMs << "\nEndl\n";
        ProgramSetup setup;
        setup.ports[0] = line.devicePath();
        setup.directory = m_dir;
        m_program
            = std::make_unique<ProgramWindow>(m_display, WindowProgram::Pendrel, pendrel, setup);
        if (m_program->window() == 0)
            throw std::runtime_error("Pendrel's window did not show");
    }
    ~PendrelRun()
    {
        m_program.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    bool runScript() { return m_program->click("Command1"); } // "Pendrel.txt ausführen"
    bool directControl() { return m_program->click("Command2"); } // "Direkte Steuerung"
    bool tickCard1Relay1() { return m_program->click("Check1"); }
    ProgramWindow& program() { return *m_program; }

private:
    XvfbDisplay m_display;
    std::string m_dir;
    std::unique_ptr<ProgramWindow> m_program;
};

// Frames split into groups, each beginning at a card-1 frame.
inline std::vector<std::vector<LineFrame>> groups(const std::vector<LineFrame>& frames)
{
    std::vector<std::vector<LineFrame>> out;
    for (const LineFrame& f : frames) {
        if (f.card == 1 || out.empty())
            out.emplace_back();
        out.back().push_back(f);
    }
    return out;
}

inline bool isWhole(const std::vector<LineFrame>& group, const Pattern& pattern)
{
    if (group.size() != 4)
        return false;
    for (int i = 0; i < 4; ++i)
        if (group[i].card != i + 1 || group[i].relays != pattern[i])
            return false;
    return true;
}

// The first whole group carrying want that begins at or after fromMs: when
// its last frame has fully arrived (its first byte + five byte times).
inline std::optional<double> arrivalOf(const std::vector<LineFrame>& frames, double fromMs,
                                       const Pattern& want, double byteMs)
{
    for (const auto& g : groups(frames))
        if (g.front().timeMs >= fromMs && isWhole(g, want))
            return g.back().timeMs + 5 * byteMs;
    return std::nullopt;
}

// Polls the line until pred(frames) holds or timeout passes.
template <typename Pred>
bool waitForFrames(LineUnderTest& line, Pred pred, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred(line.frames()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred(line.frames());
}

// Waits until the line has taken no frame for quiet, at most limit in all;
// true once it was quiet. What a program left in the pty arrives at line
// rate without a gap, so the quiet comes only after its last frame.
inline bool waitForQuiet(LineUnderTest& line, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    std::size_t seen = line.frames().size();
    auto lastChange = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const std::size_t count = line.frames().size();
        if (count != seen) {
            seen = count;
            lastChange = now;
        }
        if (now - lastChange >= quiet)
            return true;
        if (now - start >= limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// How far the line's reader (benchsim, or our own thread) fell behind while
// bytes waited for it, from fromMs on: a script with 1 ms holds keeps the line
// busy by the library's clock, so frames follow each other a frame's time
// apart, and a longer gap is time the reader lost (it did not run while bytes
// waited in the pty; it cannot tell when they came, so its clock goes on from
// when it woke). Each such gap moves every later frame, the last ones after
// the exit included, later on the line's clock. A loaded machine makes it;
// nothing the program does can.
inline double readerLagMs(const std::vector<LineFrame>& frames, double fromMs, double byteMs)
{
    double lag = 0;
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i - 1].timeMs >= fromMs)
            lag += std::max(0.0, frames[i].timeMs - frames[i - 1].timeMs - 5 * byteMs - 0.01);
    return lag;
}

struct FastScriptResult {
    bool ran = false;
    std::string failure;
    double lagMs = -1; // "Direkte Steuerung" clicked -> the boxes' state on all cards
    double readerLagMs = 0; // how far the line's reader fell behind before the click
    int errors = -1;
};

// A script with holdMs holds runs for scriptMs, then "Direkte Steuerung": how
// long until the cards carry the boxes (all clear) again.
inline FastScriptResult fastScriptThenDirectControl(LineUnderTest& line, const std::string& pendrel,
                                                    int holdMs, int scriptMs)
{
    FastScriptResult result;
    PendrelRun run(line, holdMs, pendrel);
    const auto any = [](const std::vector<LineFrame>& f) { return !f.empty(); };
    if (!waitForFrames(line, any, std::chrono::seconds(5))) {
        result.failure = "no frame from direct control";
        return result;
    }
    if (!run.runScript()) {
        result.failure = "click on \"Pendrel.txt ausführen\" failed";
        return result;
    }
    const double scriptMs0 = line.nowMs();
    // The stimulus: the fast script runs this long, piling up a backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(scriptMs));
    const double clickedMs = line.nowMs();
    if (!run.directControl()) {
        result.failure = "click on \"Direkte Steuerung\" failed";
        return result;
    }
    const double byteMs = line.byteMs();
    const auto arrived = [&](const std::vector<LineFrame>& f) {
        return arrivalOf(f, clickedMs, kBoxesClear, byteMs).has_value();
    };
    if (!waitForFrames(line, arrived, std::chrono::seconds(30))) {
        result.failure = "the boxes' state never reached the cards";
        return result;
    }
    result.ran = true;
    const std::vector<LineFrame> frames = line.frames();
    result.lagMs = *arrivalOf(frames, clickedMs, kBoxesClear, byteMs) - clickedMs;
    std::vector<LineFrame> beforeClick;
    for (const LineFrame& f : frames)
        if (f.timeMs <= clickedMs)
            beforeClick.push_back(f);
    result.readerLagMs = readerLagMs(beforeClick, scriptMs0 + 100, byteMs);
    result.errors = line.errors();
    return result;
}

struct TailResult {
    bool ran = false;
    std::string failure;
    int exitStatus = -1;
    double exitMs = -1; // SIGTERM -> the program seen gone
    int framesAfterSignal = 0;
    int framesAfterExit = 0;
    double tailAfterExitMs = 0; // exit seen -> the last byte on the line
    double tailAfterSignalMs = 0; // SIGTERM -> the last byte on the line
    // How far the line's reader fell behind the program while the script kept
    // the line busy (see readerLagMs).
    double readerLagMs = 0;
    int mixedGroups = 0; // groups after the signal that are not one whole pattern
    int errorsAfterSignal = 0;
    std::string firstMixed;
};

// A script with holdMs holds runs for scriptMs, so the library holds a
// backlog; then SIGTERM: what reaches the cards after it.
inline TailResult sigtermWithBacklog(LineUnderTest& line, const std::string& pendrel, int holdMs,
                                     int scriptMs)
{
    TailResult result;
    PendrelRun run(line, holdMs, pendrel);
    const auto any = [](const std::vector<LineFrame>& f) { return !f.empty(); };
    if (!waitForFrames(line, any, std::chrono::seconds(5)) || !run.runScript()) {
        result.failure = "direct control or the script did not start";
        return result;
    }
    const double scriptMs0 = line.nowMs();
    // The stimulus: the fast script runs this long, piling up a backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(scriptMs));
    const int errorsBefore = line.errors();
    // The port's settings as Pendrel set them: once it has closed the port,
    // the device has its own back (our own pty's are 38400 8N1).
    const double byteMs = line.byteMs();
    const double signalMs = line.nowMs();
    const auto signalled = std::chrono::steady_clock::now();
    run.program().signal(SIGTERM);
    const auto status = run.program().waitForExit(std::chrono::seconds(10));
    const double exitMs = line.nowMs();
    if (!status) {
        result.failure = "Pendrel did not end within 10 s of SIGTERM";
        return result;
    }
    result.exitStatus = *status;
    result.exitMs
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled)
              .count();
    // Whatever still comes, comes within a few seconds (it came for 4.3 s once).
    if (!waitForQuiet(line, std::chrono::seconds(1), std::chrono::seconds(20))) {
        result.failure = "frames still coming 20 s after SIGTERM";
        return result;
    }
    const std::vector<LineFrame> frames = line.frames();
    for (const auto& g : groups(frames)) {
        if (g.back().timeMs < signalMs)
            continue;
        if (!isWhole(g, kPatternA) && !isWhole(g, kPatternB) && !isWhole(g, kBoxesClear)) {
            if (result.mixedGroups++ == 0) {
                for (const LineFrame& f : g)
                    result.firstMixed
                        += std::to_string(f.card) + ":" + std::to_string(f.relays) + " ";
            }
        }
    }
    for (const LineFrame& f : frames) {
        if (f.timeMs >= signalMs) {
            ++result.framesAfterSignal;
            result.tailAfterSignalMs
                = std::max(result.tailAfterSignalMs, f.timeMs + 5 * byteMs - signalMs);
        }
        if (f.timeMs >= exitMs) {
            ++result.framesAfterExit;
            result.tailAfterExitMs
                = std::max(result.tailAfterExitMs, f.timeMs + 5 * byteMs - exitMs);
        }
    }
    // From 100 ms after the click on: by then direct control's last tick has
    // gone and the script fills the line.
    result.readerLagMs = readerLagMs(frames, scriptMs0 + 100, byteMs);
    result.errorsAfterSignal = line.errors() - errorsBefore;
    result.ran = true;
    return result;
}

struct StallResult {
    bool ran = false;
    std::string failure;
    double stalenessMs = -1; // stall over -> card 1 carries the box ticked at its end
};

// Direct control; the line stalls for stallMs; half a second before it ends,
// the operator ticks Check1 (card 1, relay 1). How long after the stall the
// card has it: the time the line spends on ticks from the stall, which is how
// stale the first frames after a stall are.
inline StallResult stallThenBox(LineUnderTest& line, const std::string& pendrel, int stallMs)
{
    StallResult result;
    PendrelRun run(line, 1, pendrel);
    const auto any = [](const std::vector<LineFrame>& f) { return !f.empty(); };
    if (!waitForFrames(line, any, std::chrono::seconds(5))) {
        result.failure = "no frame from direct control";
        return result;
    }
    const int tickAtMs = std::max(0, stallMs - 500);
    line.stall(true);
    // The stimulus: the stall lasts stallMs, the box is ticked near its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(tickAtMs));
    if (!run.tickCard1Relay1()) {
        result.failure = "click on Check1 failed";
        return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stallMs - tickAtMs));
    const double endMs = line.nowMs();
    line.stall(false);
    const Pattern ticked{1, 0, 0, 0};
    const double byteMs = line.byteMs();
    const auto arrived = [&](const std::vector<LineFrame>& f) {
        return arrivalOf(f, endMs, ticked, byteMs).has_value();
    };
    if (!waitForFrames(line, arrived, std::chrono::seconds(60))) {
        result.failure = "the ticked box never reached card 1";
        return result;
    }
    result.stalenessMs = *arrivalOf(line.frames(), endMs, ticked, byteMs) - endMs;
    result.ran = true;
    return result;
}

} // namespace linelag
