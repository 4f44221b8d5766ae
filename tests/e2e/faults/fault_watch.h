#pragma once
// What the fault tests watch while a window runs on the real serial library
// against benchsim: how long the window's thread was held (a 10 ms probe timer
// on the same event loop; its longest late start is the longest time an event
// had to wait), how much CPU the process used, and waits on the simulator that
// keep the event loop running, so the window ticks on while the test waits.

#include "tests/support/benchsim_process.h"
#include "bench/common/process_stats.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace faulttest {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::SimEvent;

// A timer every 10 ms on the window's thread; worstHoldMs() is the longest gap
// between two of its ticks beyond 10 ms. A port button the test presses is
// timed apart (timeApart), as it waits for the line by design.
class LoopProbe : public QObject {
public:
    LoopProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kPeriodMs);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_last >= 0 && now - m_last - kPeriodMs * 1'000'000LL > m_worstNs) {
                m_worstNs = now - m_last - kPeriodMs * 1'000'000LL;
                m_worstAtMs = m_last / 1'000'000;
            }
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    double worstHoldMs() const { return m_worstNs / 1e6; }
    // When the longest hold began, in ms since the probe started.
    qint64 worstAtMs() const { return m_worstAtMs; }
    // Runs what, not counting the gap it makes; gives how long it took (ms).
    template <typename F>
    double timeApart(F what)
    {
        QElapsedTimer took;
        took.start();
        what();
        const double ms = static_cast<double>(took.nsecsElapsed()) / 1e6;
        m_last = -1;
        return ms;
    }

private:
    static constexpr int kPeriodMs = 10;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    qint64 m_worstNs = 0;
    qint64 m_worstAtMs = 0;
};

// CPU share of one core this process used since construction.
class CpuMeter {
public:
    CpuMeter()
        : m_cpu(benchfig::cpuSeconds(::getpid()))
    {
        m_clock.start();
    }
    double share() const
    {
        const double wall = static_cast<double>(m_clock.nsecsElapsed()) / 1e9;
        return wall > 0 ? (benchfig::cpuSeconds(::getpid()) - m_cpu) / wall : 0.0;
    }

private:
    double m_cpu;
    QElapsedTimer m_clock;
};

// Random bytes sent to the program from a thread of its own, bytesPerTick
// every 100 ms, from construction until stop() or destruction; nothing when
// not enabled.
class Flood {
public:
    Flood(BenchsimProcess& sim, bool enabled, int bytesPerTick, unsigned seed)
    {
        if (!enabled)
            return;
        m_thread = std::thread([this, &sim, bytesPerTick, seed] {
            std::mt19937 bytes(seed);
            while (m_running) {
                std::string line = "send";
                for (int i = 0; i < bytesPerTick; ++i)
                    line += " " + std::to_string(bytes() % 256);
                sim.command(line);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

// Ends a flood: joining its thread and skipping the events it caused (no
// wait after it looks for one of them) is the test's own work on the window's
// thread, timed apart so that it is not counted as a hold of the window.
inline void endFlood(Flood& flooding, BenchsimProcess& sim, LoopProbe& probe)
{
    probe.timeApart([&] {
        flooding.stop();
        sim.consumeAll();
    });
}

// sim.waitFor with the event loop running meanwhile.
inline std::optional<SimEvent>
waitTicking(BenchsimProcess& sim, const std::function<bool(const SimEvent&)>& pred, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (auto e = sim.waitFor(pred, std::chrono::milliseconds(0)))
            return e;
        if (waited.elapsed() > timeoutMs)
            return std::nullopt;
        QTest::qWait(5);
    }
}

// The line's state (cards, inputs, errors), the event loop running meanwhile.
inline std::optional<SimEvent> stateTicking(BenchsimProcess& sim, int line = 1)
{
    sim.command("L" + std::to_string(line) + " state");
    return waitTicking(sim, eventIs("state", {}, line), 5000);
}

// Waits, the event loop running, until benchsim's clock has passed the time
// every byte it put on the line for the program was due, so that the module
// sends nothing more: event bytes and raw bytes are reported with that time,
// and an answer goes out at most latestAnswerMs after its query. False after
// 30 s.
inline bool waitUntilSent(BenchsimProcess& sim, double latestAnswerMs)
{
    // Every line benchsim wrote before this answer is read by now.
    if (!stateTicking(sim))
        return false;
    double lastDueMs = 0;
    for (const SimEvent& e : sim.events()) {
        if (eventIs("event")(e) || eventIs("sent")(e))
            lastDueMs = std::max(lastDueMs, e.timeMs);
        else if (eventIs("query")(e))
            lastDueMs = std::max(lastDueMs, e.timeMs + latestAnswerMs);
    }
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000) {
        const auto state = stateTicking(sim);
        if (state && state->timeMs > lastDueMs + 10)
            return true;
        QTest::qWait(20);
    }
    return false;
}

// Word after key in a state line ("cards" -> first card, "errors" -> count, ...).
inline std::string stateWord(const SimEvent& state, const std::string& key, int skip = 0)
{
    for (std::size_t i = 0; i + 1 + skip < state.args.size(); ++i)
        if (state.args[i] == key)
            return state.args[i + 1 + skip];
    return {};
}

// Error lines about bytes that arrived at or after sim time fromMs (a torn
// frame is stamped with the arrival of its first byte).
inline int errorsFrom(BenchsimProcess& sim, double fromMs)
{
    int count = 0;
    for (const SimEvent& e : sim.events())
        if (eventIs("error")(e) && e.timeMs >= fromMs)
            ++count;
    return count;
}

// The simulator's error lines so far, for a failure message.
inline std::string errorLines(BenchsimProcess& sim)
{
    std::string text;
    for (const SimEvent& e : sim.events())
        if (e.kind == "error" || e.kind == "hangup" || e.kind == "plug")
            text += e.raw + "\n";
    return text;
}

} // namespace faulttest
