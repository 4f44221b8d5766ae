// Pendrel's switching script after the program was held up: a looping script
// of 30 ms patterns runs on an unpaced benchsim line; after 50 steps the
// program is stopped (SIGSTOP) for 300 ms, as a busy machine may hold it, and
// then continued. The holds of the steps after the pause show whether the
// missed steps are caught up back to back (holds of 0 ms) or the schedule
// starts afresh. 30 ms, not 20: the serial library keeps pace with the line,
// and one step's four frames take 22.9 ms at 9600 8N2, so holds of 20 ms would
// be set by the line, not by the program's schedule.
//
// Figures: the shortest hold among the 20 steps after the pause, the number of
// steps sent within 5 ms of the first step after the pause, and the longest
// onset error of those 20 steps against a schedule restarted at the first of
// them. Timing is measured, never asserted.
//
// Usage: relaypanel_script_pause_bench [pause in ms, default 300]

#include "bench/common/figure_table.h"
#include "bench/relaypanel/script_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

using namespace scriptbench;

int main(int argc, char** argv)
{
    const int pauseMs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    constexpr int kIntervalMs = 30;
    constexpr std::size_t kBefore = 50;
    constexpr std::size_t kAfter = 20;

    char folder[] = "/tmp/relaypanel-pause-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    const std::string dir = folder;
    XvfbDisplay display;
    int status = 0;

    const std::map<int, int> intervals{{1, kIntervalMs}, {2, kIntervalMs}};
    std::ofstream(dir + "/Pendrel.txt") << pattern(1) << ',' << kIntervalMs << '\n'
                                        << pattern(2) << ',' << kIntervalMs << "\nEndl\n";
    Run run;
    if (!startScript(display, dir, false, run) || !waitForSteps(run, intervals, kBefore)) {
        std::fprintf(stderr, "relaypanel_script_pause_bench: the run did not reach %zu steps\n",
                     kBefore);
        status = 1;
    } else {
        run.pendrel->signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs)); // the pause measured
        run.pendrel->signal(SIGCONT);
        const std::size_t sentBefore = stepOnsets(*run.sim, intervals).timesMs.size();
        if (!waitForSteps(run, intervals, sentBefore + kAfter + 1)) {
            std::fprintf(stderr, "relaypanel_script_pause_bench: no steps after the pause\n");
            status = 1;
        } else {
            const std::vector<double> t = stepOnsets(*run.sim, intervals).timesMs;
            // The pause is the longest gap between two onsets.
            std::size_t gap = 1;
            for (std::size_t k = 1; k < t.size(); ++k)
                if (t[k] - t[k - 1] > t[gap] - t[gap - 1])
                    gap = k;
            double minHold = 1e9;
            double worstError = 0;
            int burst = 0;
            for (std::size_t k = gap; k < gap + kAfter && k + 1 < t.size(); ++k) {
                minHold = std::min(minHold, t[k + 1] - t[k]);
                worstError
                    = std::max(worstError, std::abs(t[k] - t[gap] - double(k - gap) * kIntervalMs));
                if (t[k] - t[gap] < 5.0)
                    ++burst;
            }
            std::printf("relaypanel_script_pause_bench: %d ms pause after %zu steps of %d ms; gap "
                        "seen %.1f ms; holds after it:",
                        pauseMs, gap, kIntervalMs, t[gap] - t[gap - 1]);
            for (std::size_t k = gap; k < gap + kAfter && k + 1 < t.size(); ++k)
                std::printf(" %.1f", t[k + 1] - t[k]);
            std::printf("\n");
            benchfig::printFigure("pendrel.script_pause_min_hold", minHold, "ms",
                                  ">= 15 (half of 30)");
            benchfig::printFigure("pendrel.script_pause_burst_steps", burst, "steps in 5 ms", "1");
            benchfig::printFigure("pendrel.script_pause_onset_error_max", worstError, "ms", "< 2");
        }
    }
    run.pendrel.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
