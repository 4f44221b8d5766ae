// Pendrel's direct control measured against the bench simulator: the program
// runs offscreen with COM1 on a benchsim line for a while; the simulator stamps
// the first byte of every relay card frame. Figures:
//   - tick period: from one card-1 frame to the next (median), and the 95th
//     percentile of its deviation from 100 ms;
//   - CPU use per second of running, from /proc/<pid>/stat;
//   - peak resident memory (VmHWM);
//   - time from the program's start to its window shown (the program reports
//     that moment on standard error when RELAYBENCH_REPORT_SHOWN is set).
//
// Usage: relaypanel_bench [seconds of running, default 30]

#include "benchsim_process.h"
#include "child_process.h"
#include "figure_table.h"
#include "process_stats.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::SimEvent;
using relaypanel::testing::ChildProcess;

namespace {

// Waits up to timeout for a line containing text on fd; true when it came.
bool waitForLine(int fd, const std::string& text, std::chrono::milliseconds timeout)
{
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find(text) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;

    BenchsimProcess sim;
    int errPipe[2];
    if (::pipe(errPipe) != 0)
        return 1;

    const std::string nowhere = "/nonexistent/relaypanel-bench-";
    const auto start = std::chrono::steady_clock::now();
    ChildProcess pendrel(PENDREL_PATH, {},
                         {{"QT_QPA_PLATFORM", "offscreen"},
                          {"RELAYBENCH_REPORT_SHOWN", "1"},
                          {"RELAYBENCH_COM1", sim.slavePath()},
                          {"RELAYBENCH_COM2", nowhere + "2"},
                          {"RELAYBENCH_COM3", nowhere + "3"},
                          {"RELAYBENCH_COM4", nowhere + "4"}},
                         -1, errPipe[1]);
    ::close(errPipe[1]);
    if (!waitForLine(errPipe[0], "Pendrel: window shown", 20s)) {
        std::fprintf(stderr, "relaypanel_bench: Pendrel did not show its window\n");
        return 1;
    }
    const double shownMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    // Running: from the window shown for the given time.
    const double cpuAtShown = benchfig::cpuSeconds(pendrel.pid());
    const auto runStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpuUsed = benchfig::cpuSeconds(pendrel.pid()) - cpuAtShown;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
    const double peakMb = benchfig::statusMegabytes(pendrel.pid(), "VmHWM");
    pendrel.signal(SIGTERM);
    const auto status = pendrel.waitForExit(5s);
    ::close(errPipe[0]);

    std::vector<double> card1Times;
    for (const SimEvent& e : sim.events()) {
        if (e.kind == "frame" && !e.args.empty() && e.args[0] == "1")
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
