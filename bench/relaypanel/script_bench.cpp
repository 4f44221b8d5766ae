// Pendrel's switching script against the bench simulator: how closely the
// steps of a long looping run keep their schedule, and what a script asks of
// a paced line that cannot carry it.
//
// The program runs under an Xvfb of its own (the button "Pendrel.txt
// ausführen" is clicked through its window, ProgramWindow), in a scratch
// directory holding the script. benchsim stamps the first byte of every frame; a step's onset is
// the stamp of its card-1 frame.
//
// 1. Schedule: a looping script of three patterns with intervals of 25, 30 and
//    35 ms, run for at least 1000 steps on an unpaced line. The serial library
//    keeps pace with the line it opened (9600 8N2: 22.9 ms a step) whatever
//    the simulator does, so every interval is longer than a step's line time
//    and every step goes out when it is due. Onset error of
//    step k = its onset - (onset of step 0 + the sum of the intervals before
//    it); figures: 95th percentile and maximum of |error|, and the error of
//    the last step (drift over the run). Also CPU use while running.
// 2. Paced line: a looping script with 10 ms intervals on `benchsim --pace`,
//    where a step's four frames take 22.9 ms on the line at 9600 8N2: the step
//    rate that reaches the cards, and the "lag" of the 300th step to arrive
//    behind the schedule of 300 steps. The library drops the oldest steps
//    whole when the line cannot carry them, so the 300th to arrive is a later
//    step of the script: this figure is 300 x (22.9 - 10) ms by construction,
//    not how far the cards trail the program (for that, see line_lag_bench).
//
// Usage: relaypanel_script_bench [steps of the schedule run, default 1200]

#include "bench/common/figure_table.h"
#include "bench/common/process_stats.h"
#include "bench/relaypanel/script_run.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

using namespace scriptbench;

namespace {

struct TimedRun : Run {
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

// Starts the script in dir and waits until `steps` card-1 frames of the
// script have come (or the limit), measuring Pendrel's CPU time meanwhile.
bool runScript(const XvfbDisplay& display, const std::string& dir, bool pace,
               const std::map<int, int>& intervals, std::size_t steps, TimedRun& run)
{
    if (!startScript(display, dir, pace, run))
        return false;
    const double cpuStart = benchfig::cpuSeconds(run.pendrel->pid());
    const auto start = std::chrono::steady_clock::now();
    const bool reached = waitForSteps(run, intervals, steps);
    run.cpuSeconds = benchfig::cpuSeconds(run.pendrel->pid()) - cpuStart;
    run.wallSeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return reached;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t steps = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1200;

    char pattern_[] = "/tmp/relaypanel-script-bench-XXXXXX";
    if (!::mkdtemp(pattern_))
        return 1;
    const std::string dir = pattern_;
    XvfbDisplay display;
    int status = 0;

    // 1. Schedule on an unpaced line.
    {
        const std::map<int, int> intervals{{1, 25}, {2, 30}, {3, 35}};
        std::ofstream(dir + "/Pendrel.txt") << pattern(1) << ",25\n"
                                            << pattern(2) << ",30\n"
                                            << pattern(3) << ",35\nEndl\n";
        TimedRun run;
        if (!runScript(display, dir, false, intervals, steps, run)) {
            std::fprintf(stderr,
                         "relaypanel_script_bench: the schedule run did not reach %zu steps\n",
                         steps);
            status = 1;
        } else {
            const Onsets onsets = stepOnsets(*run.sim, intervals);
            const std::vector<double> errors = scheduleErrors(onsets, intervals);
            std::vector<double> magnitudes;
            for (double e : errors)
                magnitudes.push_back(std::fabs(e));
            if (std::getenv("RELAYBENCH_BENCH_VERBOSE")) {
                for (double e : errors)
                    std::printf("error %.3f\n", e);
            }
            std::printf("relaypanel_script_bench: %zu steps over %.1f s (intervals 25/30/35 ms)\n",
                        errors.size(), (onsets.timesMs.back() - onsets.timesMs.front()) / 1000.0);
            benchfig::printFigure("pendrel.script_steps", double(errors.size()), "steps",
                                  ">= 1000");
            benchfig::printFigure("pendrel.script_onset_error_p95",
                                  benchfig::quantile(magnitudes, 0.95), "ms", "< 1");
            benchfig::printFigure("pendrel.script_onset_error_max",
                                  benchfig::quantile(magnitudes, 1.0), "ms");
            benchfig::printFigure("pendrel.script_drift_last_step", errors.back(), "ms", "< 2");
            benchfig::printFigure("pendrel.script_cpu_per_second",
                                  100.0 * run.cpuSeconds / run.wallSeconds, "% of a core");
        }
    }

    // 2. A script faster than the paced line.
    {
        const std::map<int, int> intervals{{5, 10}, {6, 10}};
        std::ofstream(dir + "/Pendrel.txt") << pattern(5) << ",10\n" << pattern(6) << ",10\nEndl\n";
        const std::size_t pacedSteps = 300;
        TimedRun run;
        if (!runScript(display, dir, true, intervals, pacedSteps, run)) {
            std::fprintf(stderr, "relaypanel_script_bench: the paced run did not reach %zu steps\n",
                         pacedSteps);
            status = 1;
        } else {
            Onsets onsets = stepOnsets(*run.sim, intervals);
            onsets.timesMs.resize(pacedSteps);
            onsets.card1Bytes.resize(pacedSteps);
            const std::vector<double> errors = scheduleErrors(onsets, intervals);
            const double span = onsets.timesMs.back() - onsets.timesMs.front();
            benchfig::printFigure("pendrel.script_paced_lag_after_300_steps", errors.back(), "ms",
                                  "(10 ms asked, 22.9 ms carried)");
            benchfig::printFigure("pendrel.script_paced_step_period", span / double(pacedSteps - 1),
                                  "ms", "22.9 (line)");
        }
    }

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
