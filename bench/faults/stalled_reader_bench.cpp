// The relay panel window (RelaisWindow, offscreen) on the real serial library
// libTALVO.so, against a paced benchsim line whose reader stalls for 2 s every
// 10 s, the panel ticking all the while. One second into each stall the
// operator's box for card 1, relay 1 flips, so the panel's state changes while
// its frames cannot leave. Figures:
//   - the longest time the window's thread was held by one tick of Timer1
//     (and the 99th percentile): from the timer event to the end of the tick
//     handler, the tick's own pacing wait of up to 2.5 ms included;
//   - frames torn: the simulator's error count at the end;
//   - recovery: from the end of each stall (simulator time) to the arrival of
//     the first frame that carries the flipped box to card 1; the longest of
//     the stalls and the median.
//
// Usage: faults_bench [seconds of running, default 60]

#include "tests/support/benchsim_process.h"
#include "bench/common/figure_table.h"
#include "relaylink/library_binding.h"
#include "relaypanel/window/relais_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using relaybench::testing::BenchsimProcess;
using relaybench::testing::SimEvent;

namespace {

constexpr int kStallMs = 2000;
constexpr int kStallEveryMs = 10000;
constexpr int kFirstStallMs = 3000;

// Times each tick of one timer: the event filter sees the timer event before
// the timer handles it; a slot connected after the window's own ends it.
class TickClock : public QObject {
public:
    explicit TickClock(QTimer* timer)
    {
        m_clock.start();
        timer->installEventFilter(this);
        connect(timer, &QTimer::timeout, this, [this] {
            if (m_start >= 0) {
                m_holdsMs.push_back(static_cast<double>(m_clock.nsecsElapsed() - m_start) / 1e6);
                m_startsMs.push_back(static_cast<double>(m_start) / 1e6);
            }
            m_start = -1;
        });
    }
    const std::vector<double>& holdsMs() const { return m_holdsMs; }
    // When each tick began, in ms since the clock started (with the event loop).
    const std::vector<double>& startsMs() const { return m_startsMs; }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Timer)
            m_start = m_clock.nsecsElapsed();
        return false;
    }

private:
    QElapsedTimer m_clock;
    qint64 m_start = -1;
    std::vector<double> m_holdsMs;
    std::vector<double> m_startsMs;
};

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const std::string link = "/tmp/relaybench-faults-bench-" + std::to_string(::getpid());
    BenchsimProcess sim({"--pace", "--link", link});
    qputenv("RELAYBENCH_COM1", QByteArray::fromStdString(link));
    for (int n = 2; n <= 4; ++n)
        qputenv(("RELAYBENCH_COM" + std::to_string(n)).c_str(), "/nonexistent/relaybench");

    relaylink::LibraryBinding line("TALVO");
    relaypanel::RelaisWindow window(
        line, [](const QString& text) { std::fprintf(stderr, "message: %s\n", qPrintable(text)); });
    window.Form_Load();
    TickClock ticks(window.findChild<QTimer*>(QStringLiteral("Timer1")));
    QCheckBox* box = window.findChild<QCheckBox*>(QStringLiteral("Check1"));

    // card 1's relay byte the panel wants after each flip
    std::vector<int> wanted;
    for (int at = kFirstStallMs; at + kStallMs + 1000 < seconds * 1000; at += kStallEveryMs) {
        QTimer::singleShot(at, &app,
                           [&sim] { sim.command("fault stall " + std::to_string(kStallMs)); });
        QTimer::singleShot(at + 1000, &app, [box, &wanted] {
            box->setChecked(!box->isChecked());
            wanted.push_back(box->isChecked() ? 1 : 0);
        });
    }
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();

    const auto state = sim.askState();
    const std::vector<SimEvent> events = sim.events();
    // Each stall's end, then the first change of card 1 to the wanted byte after it.
    std::vector<double> recoveriesMs;
    std::size_t stall = 0;
    double stallEnd = -1;
    for (const SimEvent& e : events) {
        if (relaybench::testing::eventIs("stall", {}, 1)(e) && stall < wanted.size()) {
            stallEnd = e.timeMs + kStallMs;
        } else if (stallEnd >= 0 && relaybench::testing::eventIs("card", {"1"}, 1)(e)
                   && e.args.size() == 3 && e.args[2] == std::to_string(wanted[stall])) {
            recoveriesMs.push_back(e.timeMs - stallEnd);
            stallEnd = -1;
            ++stall;
        }
    }
    int errors = -1;
    if (state) {
        for (std::size_t i = 0; i + 1 < state->args.size(); ++i)
            if (state->args[i] == "errors")
                errors = std::stoi(state->args[i + 1]);
    }
    double worstRecovery = 0;
    for (double r : recoveriesMs)
        worstRecovery = std::max(worstRecovery, r);
    const auto& holds = ticks.holdsMs();
    double worstHold = 0;
    for (double h : holds)
        worstHold = std::max(worstHold, h);
    // Ticks while the reader stalled (by the schedule, from the event loop's
    // start) and the others: the stall must not lengthen a tick.
    std::vector<double> stalledHolds, freeHolds;
    for (std::size_t i = 0; i < holds.size(); ++i) {
        const double t = ticks.startsMs()[i];
        const double sinceFirst = t - kFirstStallMs;
        const double intoPeriod
            = sinceFirst - kStallEveryMs * std::floor(sinceFirst / kStallEveryMs);
        (sinceFirst >= 0 && intoPeriod < kStallMs ? stalledHolds : freeHolds).push_back(holds[i]);
    }

    std::printf("%zu ticks, %zu stalls, %zu recoveries seen\n", holds.size(), wanted.size(),
                recoveriesMs.size());
    benchfig::printFigure("stalled reader: longest tick hold", worstHold, "ms", "< 5");
    benchfig::printFigure("stalled reader: tick hold p99", benchfig::quantile(holds, 0.99), "ms");
    benchfig::printFigure("stalled reader: tick hold p99 while stalled",
                          benchfig::quantile(stalledHolds, 0.99), "ms");
    benchfig::printFigure("stalled reader: tick hold p99 while not stalled",
                          benchfig::quantile(freeHolds, 0.99), "ms");
    benchfig::printFigure("stalled reader: frames torn", errors, "frames", "0");
    benchfig::printFigure("stalled reader: recovery after 2 s stall, worst", worstRecovery, "ms",
                          "< 600");
    benchfig::printFigure("stalled reader: recovery after 2 s stall, median",
                          benchfig::quantile(recoveriesMs, 0.5), "ms");
    window.close();
    const bool complete = recoveriesMs.size() == wanted.size() && errors >= 0;
    return complete ? 0 : 1;
}
