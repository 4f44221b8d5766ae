// Pendrel's direct control measured against the bench simulator: the program
// runs under an Xvfb display of the benchmark's own, with COM1 on a benchsim
// line, for a while; the simulator stamps the first byte of every relay card
// frame. Figures:
//   - tick period: from one card-1 frame to the next (median), and the 95th
//     percentile of its deviation from 100 ms;
//   - CPU use per second of running, from /proc/<pid>/stat;
//   - peak resident memory (VmHWM);
//   - time from the program's start to its window shown: the X server tells
//     the benchmark (MapNotify on the root window) when a window titled
//     "Relais Interface Out" is mapped, so the program needs no hook of its own.
//
// Usage: relaypanel_bench [seconds of running, default 30]

#include "bench/common/figure_table.h"
#include "bench/common/process_stats.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/program_window.h"
#include "tests/support/xvfb_display.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::ProgramSetup;
using relaybench::testing::ProgramWindow;
using relaybench::testing::SimEvent;
using relaybench::testing::WindowProgram;
using relaybench::testing::XvfbDisplay;

namespace {

// Watches the display for top-level windows being mapped (shown).
class MapWatch {
public:
    explicit MapWatch(const std::string& display)
        : m_dpy(XOpenDisplay(display.c_str()))
    {
        if (!m_dpy)
            return;
        XSelectInput(m_dpy, DefaultRootWindow(m_dpy), SubstructureNotifyMask);
        XSync(m_dpy, False);
    }
    ~MapWatch()
    {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    bool connected() const { return m_dpy != nullptr; }

    // Waits up to timeout for a window titled title to be mapped; true when it was.
    bool waitForMapped(const std::string& title, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(m_dpy) > 0) {
                XEvent event;
                XNextEvent(m_dpy, &event);
                if (event.type == MapNotify && hasTitle(event.xmap.window, title))
                    return true;
            }
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        return false;
    }

private:
    bool hasTitle(Window window, const std::string& title)
    {
        char* name = nullptr;
        const bool same = XFetchName(m_dpy, window, &name) && name && title == name;
        if (name)
            XFree(name);
        return same;
    }

    Display* m_dpy;
};

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;

    XvfbDisplay display;
    MapWatch watch(display.name());
    if (!watch.connected()) {
        std::fprintf(stderr, "relaypanel_bench: cannot connect to Xvfb on %s\n",
                     display.name().c_str());
        return 1;
    }
    BenchsimProcess sim;

    ProgramSetup setup;
    setup.ports[0] = sim.slavePath();
    const auto start = std::chrono::steady_clock::now();
    ProgramWindow pendrel(display, WindowProgram::Pendrel, PENDREL_PATH, setup);
    if (!watch.waitForMapped(pendrel.look().windowTitle, 20s)) {
        std::fprintf(stderr, "relaypanel_bench: Pendrel did not show its window\n");
        return 1;
    }
    const double shownMs
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();

    // Running: from the window shown for the given time.
    const double cpuAtShown = benchfig::cpuSeconds(pendrel.pid());
    const auto runStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpuUsed = benchfig::cpuSeconds(pendrel.pid()) - cpuAtShown;
    const double wall
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
    const double peakMb = benchfig::statusMegabytes(pendrel.pid(), "VmHWM");
    pendrel.signal(SIGTERM);
    const auto status = pendrel.waitForExit(5s);

    std::vector<double> card1Times;
    for (const SimEvent& e : sim.events()) {
        if (eventIs("frame", {"1"})(e))
            card1Times.push_back(e.timeMs);
    }
    std::vector<double> periods, deviations;
    // The first tick is left out: it comes after the window's creation, before
    // the event loop has settled.
    for (std::size_t i = 2; i < card1Times.size(); ++i) {
        const double period = card1Times[i] - card1Times[i - 1];
        periods.push_back(period);
        deviations.push_back(std::fabs(period - 100.0));
    }
    if (periods.size() < 10) {
        std::fprintf(stderr, "relaypanel_bench: only %zu tick periods seen\n", periods.size());
        return 1;
    }
    if (std::getenv("RELAYBENCH_BENCH_VERBOSE")) {
        for (double p : periods)
            std::printf("period %.3f\n", p);
    }
    std::printf("relaypanel_bench: %zu tick periods over %d s; Pendrel exit status %d\n",
                periods.size(), seconds, status.value_or(-1));

    benchfig::printFigure("pendrel.tick_period_median", benchfig::quantile(periods, 0.5), "ms",
                          "100 +- 0.2");
    benchfig::printFigure("pendrel.tick_period_mean",
                          (card1Times.back() - card1Times[1]) / static_cast<double>(periods.size()),
                          "ms", "100");
    benchfig::printFigure("pendrel.tick_deviation_p95", benchfig::quantile(deviations, 0.95), "ms",
                          "< 1");
    benchfig::printFigure("pendrel.tick_deviation_max", benchfig::quantile(deviations, 1.0), "ms");
    benchfig::printFigure("pendrel.cpu_per_second", 100.0 * cpuUsed / wall, "% of a core", "< 1");
    benchfig::printFigure("pendrel.peak_memory", peakMb, "MB", "< 60");
    benchfig::printFigure("pendrel.start_to_window_shown", shownMs, "ms");
    return 0;
}
