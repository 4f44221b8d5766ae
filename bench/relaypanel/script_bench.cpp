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
//    the last step (drift over the run). Also CPU use while running. The
//    library's trace is on: the same errors as the program handed the steps
//    over, apart from what benchsim's stamps add.
// 2. Paced line: scripts of 200 patterns held 10 ms and 1 ms, then Stop, on
//    `benchsim --pace`, where a step's four frames take 22.9 ms at 9600 8N2:
//    steps handed to the library (its trace) against steps whole at the
//    cards, the shortest hold at the cards, the step period there, and how
//    long after the program handed over its last step that step was whole at
//    the cards (the lag behind the run's end).
// 3. The example with "Endl" for 10 loops on the paced line: the loop period
//    (4000 ms asked) and when the first frames came after the click.
// 4. The window under a 1 ms script (paced line), Pendrel loading a stand-in
//    libTALVO.so that times every SENDBYTE (bench/calltiming): how long a
//    script step's sending holds the window's thread; how long a click on a
//    box takes to show, idle and under the script (from the start of the
//    xdotool click, which itself takes part of it); "Direkte Steuerung" under
//    the script until the first tick is handed over and until its frame is
//    at the cards; then direct control at 100 ms: how long each tick's
//    sending holds the thread and the longest single SENDBYTE.
//
// Usage: relaypanel_script_bench [steps of the schedule run, default 1200]
//        relaypanel_script_bench example   (part 3 alone)

#include "bench/calltiming/call_timing.h"
#include "bench/common/figure_table.h"
#include "bench/common/process_stats.h"
#include "bench/relaypanel/script_run.h"
#include "tests/e2e/relaypanel/paced_script.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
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
               const std::map<int, int>& intervals, std::size_t steps, TimedRun& run,
               const std::string& tracePath)
{
    if (!startScript(display, dir, pace, run, tracePath))
        return false;
    const double cpuStart = benchfig::cpuSeconds(run.pendrel->pid());
    const auto start = std::chrono::steady_clock::now();
    const bool reached = waitForSteps(run, intervals, steps);
    run.cpuSeconds = benchfig::cpuSeconds(run.pendrel->pid()) - cpuStart;
    run.wallSeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return reached;
}

namespace ps = pacedscript;

// 200 patterns held holdMs, then Stop, on the paced line.
int pacedFastScript(const XvfbDisplay& display, int holdMs)
{
    constexpr int kPatterns = 200;
    const std::string tag = "pendrel.paced_" + std::to_string(holdMs) + "ms_";
    ps::PacedPendrel run(display, PENDREL_PATH, ps::indexedScript(1, kPatterns, holdMs, "Stop"));
    if (!run.ready()) {
        std::fprintf(stderr, "relaypanel_script_bench: Pendrel did not start\n");
        return 1;
    }
    const ps::ClockOffset offset = ps::simClockOffset(run.sim());
    if (!run.window().click("Command1")
        || !ps::waitForPattern(run.sim(), ps::indexedPattern(kPatterns),
                               std::chrono::seconds(60))) {
        std::fprintf(stderr, "relaypanel_script_bench: the %d ms script did not end\n", holdMs);
        return 1;
    }
    run.sim().quietFor(eventIs("frame"), std::chrono::milliseconds(500), std::chrono::seconds(5));
    run.close();
    const std::vector<ps::Group> groups = ps::scriptGroups(run.sim().events());
    const ps::TraceSummary trace = ps::readTrace(run.tracePath());
    int whole = 0;
    int previous = 0;
    bool inOrder = true;
    double shortest = 1e9;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto index = ps::indexOf(groups[i].bytes);
        whole += groups[i].whole && index;
        inOrder = inOrder && index && *index == previous + 1;
        previous = index.value_or(previous);
        if (i > 0)
            shortest = std::min(shortest, groups[i].startMs - groups[i - 1].startMs);
    }
    if (groups.empty() || trace.steps.empty()) {
        std::fprintf(stderr, "relaypanel_script_bench: no steps of the %d ms script\n", holdMs);
        return 1;
    }
    const double lag = groups.back().endMs - offset.toSim(trace.steps.back().lastMs);
    std::printf("relaypanel_script_bench: %d ms holds: %zu steps handed over, %d whole at the "
                "cards, in order: %s, %ld bytes dropped; clock offset +-%.2f ms\n",
                holdMs, trace.scriptSteps(), whole, inOrder ? "yes" : "no", trace.droppedBytes,
                offset.errorMs);
    benchfig::printFigure(tag + "steps_handed_over", double(trace.scriptSteps()), "steps",
                          std::to_string(kPatterns));
    benchfig::printFigure(tag + "steps_at_the_cards", whole, "steps", std::to_string(kPatterns));
    benchfig::printFigure(tag + "shortest_hold", shortest, "ms", "22.9 (the line's)");
    benchfig::printFigure(tag + "step_period",
                          (groups.back().startMs - groups.front().startMs)
                              / double(groups.size() - 1),
                          "ms", "22.9 (the line's)");
    benchfig::printFigure(tag + "last_step_after_the_run", lag, "ms", "< 96 (84 bytes' line time)");
    return whole == kPatterns && inOrder ? 0 : 1;
}

// The example with "Endl" for `loops` loops.
int exampleLoops(const XvfbDisplay& display, int loops)
{
    const std::string script = "11110000000000000000000000000000,1000\n"
                               "00001111000000000000000000000000,1000\n"
                               "00000000000000000000000011111111\n"
                               "2000\n"
                               "Endl\n";
    // With the library's trace, which stamps each byte when SENDBYTE took it:
    // the period at the program, apart from what benchsim's stamps add.
    ps::PacedPendrel run(display, PENDREL_PATH, script);
    if (!run.ready())
        return 1;
    const ps::ClockOffset offset = ps::simClockOffset(run.sim());
    run.sim().consumeAll();
    const double clickStart = offset.toSim(ps::steadyMs());
    run.window().click("Command1");
    const double clickEnd = offset.toSim(ps::steadyMs());
    std::vector<double> onsets;
    for (int i = 0; i <= loops; ++i) {
        const auto frame
            = run.sim().waitFor(eventIs("frame", {"1", "240"}), std::chrono::seconds(10));
        if (!frame) {
            std::fprintf(stderr, "relaypanel_script_bench: loop %d of the example missing\n", i);
            return 1;
        }
        onsets.push_back(frame->timeMs);
    }
    std::vector<double> deviations;
    for (std::size_t i = 1; i < onsets.size(); ++i)
        deviations.push_back(onsets[i] - onsets[i - 1] - 4000.0);
    const double whole = (onsets.back() - onsets.front()) / double(loops);
    std::printf("relaypanel_script_bench: example, %d loops; periods less 4000 ms:", loops);
    for (double d : deviations)
        std::printf(" %+.2f", d);
    std::printf("\n");
    benchfig::printFigure("pendrel.example_period_mean", whole, "ms", "4000 +- 1");
    benchfig::printFigure(
        "pendrel.example_period_deviation_max",
        std::max(-benchfig::quantile(deviations, 0.0), benchfig::quantile(deviations, 1.0)), "ms",
        "< 1");
    // The same loops as the program handed them over.
    std::vector<double> handed;
    const std::vector<ps::HandedStep> steps = ps::readTrace(run.tracePath()).steps;
    if (std::getenv("RELAYBENCH_BENCH_VERBOSE")) {
        for (std::size_t i = 1; i < steps.size(); ++i)
            std::printf("hold %zu %d %.3f\n", i, steps[i - 1].bytes[0],
                        steps[i].firstMs - steps[i - 1].firstMs);
    }
    for (const ps::HandedStep& step : steps) {
        if (step.bytes == ps::Pattern{240, 0, 0, 0})
            handed.push_back(step.firstMs);
    }
    if (handed.size() >= 2) {
        std::vector<double> handedDeviations;
        std::printf("relaypanel_script_bench: example, handed over; periods less 4000 ms:");
        for (std::size_t i = 1; i < handed.size(); ++i) {
            handedDeviations.push_back(handed[i] - handed[i - 1] - 4000.0);
            std::printf(" %+.2f", handedDeviations.back());
        }
        std::printf("\n");
        benchfig::printFigure("pendrel.example_period_deviation_max_handed_over",
                              std::max(-benchfig::quantile(handedDeviations, 0.0),
                                       benchfig::quantile(handedDeviations, 1.0)),
                              "ms", "< 1");
    }
    benchfig::printFigure("pendrel.example_first_frames_after_click_began",
                          onsets.front() - clickStart, "ms", "50 + the click's own time");
    benchfig::printFigure("pendrel.example_first_frames_after_click_returned",
                          onsets.front() - clickEnd, "ms", "<= 50");
    return 0;
}

// Clicks the box (the click on a thread of its own) and watches it meanwhile
// until it shows the change; ms from the start of the click, or -1 when it did
// not show within 5 s. The click's own part, starting xdotool and moving the
// pointer, is in it: compare with the same on an idle window.
double clickUntilShown(ps::PacedPendrel& run, ps::WindowPixels& pixels, const char* box)
{
    const auto point = relaybench::testing::clickPoint(WindowProgram::Pendrel, box);
    const unsigned long window = run.window().window();
    const std::vector<unsigned long> before = pixels.around(window, point->x, point->y);
    if (before.empty())
        return -1;
    const double start = ps::steadyMs();
    std::thread clicking([&run, box] { run.window().click(box); });
    double shown = -1;
    while (shown < 0 && ps::steadyMs() - start < 5000) {
        if (pixels.around(window, point->x, point->y) != before)
            shown = ps::steadyMs() - start;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    clicking.join();
    return shown;
}

// Clicks Check1 and Check2 by turns (the pointer moves for every click; a
// click where it already stands would wait for a move that never comes).
std::vector<double> clicksUntilShown(ps::PacedPendrel& run, ps::WindowPixels& pixels, int clicks)
{
    std::vector<double> out;
    for (int i = 0; i < clicks; ++i) {
        const double ms = clickUntilShown(run, pixels, i % 2 ? "Check2" : "Check1");
        if (ms >= 0)
            out.push_back(ms);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(150)); // spaced like an operator's clicks
    }
    return out;
}

// Each burst of SENDBYTE calls cut into the panel's 20-byte sends (a tick or
// a step), with the first call's hold-back in its span.
std::vector<calltiming::Burst> sends(const std::vector<calltiming::CallRecord>& calls)
{
    std::vector<calltiming::Burst> out;
    for (std::size_t at = 0; at < calls.size(); at += 20) {
        const std::size_t end = std::min(calls.size(), at + 20);
        const auto piece
            = calltiming::burstsOf(std::vector<calltiming::CallRecord>(calls.begin() + long(at),
                                                                       calls.begin() + long(end)),
                                   std::int64_t{1} << 62);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

ps::Pattern patternOf(const calltiming::Burst& b)
{
    if (b.bytes.size() != 20)
        return {-1, -1, -1, -1};
    return {b.bytes[3], b.bytes[8], b.bytes[13], b.bytes[18]};
}

int windowUnderAFastScript(const XvfbDisplay& display)
{
    char folder[] = "/tmp/relaypanel-call-times-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    const std::string callFile = std::string(folder) + "/calls";
    ps::PacedPendrel run(display, PENDREL_PATH, ps::indexedScript(1, 400, 1, "Endl"),
                         {{"RELAYBENCH_TRACE", ""},
                          {"LD_LIBRARY_PATH", CALL_TIMING_DIR},
                          {"RELAYBENCH_BENCH_REAL_LIBRARY", TALVO_PATH},
                          {"RELAYBENCH_BENCH_CALL_TIMES", callFile}});
    if (!run.ready())
        return 1;
    ps::WindowPixels pixels(display);
    const ps::ClockOffset offset = ps::simClockOffset(run.sim());
    const std::vector<double> idle = clicksUntilShown(run, pixels, 10);

    run.window().click("Command1");
    const double scriptStart = ps::steadyMs();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the script runs: the load measured
    const std::vector<double> underScript = clicksUntilShown(run, pixels, 10);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the script runs

    run.sim().consumeAll();
    const double command2Start = ps::steadyMs();
    run.window().click("Command2");
    const double command2End = ps::steadyMs();
    // The first group on the line that is none of the script's: direct control.
    std::optional<double> directAtCards;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!directAtCards && std::chrono::steady_clock::now() < until) {
        for (const ps::Group& g : ps::groupsOf(run.sim().events()))
            if (g.startMs > offset.toSim(command2Start) && g.whole && !ps::indexOf(g.bytes)) {
                directAtCards = g.endMs;
                break;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(5)); // direct control runs: its ticks measured
    const double end = ps::steadyMs();
    std::vector<ps::Group> scriptOnLine;
    for (const ps::Group& g : ps::scriptGroups(run.sim().events()))
        if (g.whole && ps::indexOf(g.bytes) && g.startMs < offset.toSim(command2Start))
            scriptOnLine.push_back(g);
    run.close();

    const auto bursts = sends(calltiming::readCallRecords(callFile));
    std::vector<double> stepSpans, tickSpans, tickCallsUs;
    std::optional<double> firstTickHanded, firstTickSpan;
    for (const calltiming::Burst& b : bursts) {
        const double began = double(b.beganNs) / 1e6;
        const bool script = ps::indexOf(patternOf(b)).has_value();
        if (script && began > scriptStart && began < command2Start)
            stepSpans.push_back(b.spanMs());
        if (!script && began > command2Start && began < end) {
            if (!firstTickHanded) {
                firstTickHanded = began - command2Start;
                firstTickSpan = b.spanMs();
            } else {
                tickSpans.push_back(b.spanMs());
                tickCallsUs.push_back(double(b.longestCallNs) / 1e3);
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::printf("relaypanel_script_bench: clicks shown: %zu of 10 idle, %zu of 10 under the "
                "script\n",
                idle.size(), underScript.size());
    if (stepSpans.empty() || tickSpans.empty() || !firstTickHanded || !directAtCards || idle.empty()
        || underScript.empty()) {
        std::fprintf(stderr,
                     "relaypanel_script_bench: the window run measured nothing (%zu "
                     "steps, %zu ticks, %zu/%zu clicks)\n",
                     stepSpans.size(), tickSpans.size(), idle.size(), underScript.size());
        return 1;
    }
    std::printf("relaypanel_script_bench: window under a 1 ms script: %zu steps, %zu ticks after; "
                "Command2's click took %.1f ms; benchsim's stamps fell %.1f ms behind the line "
                "during the script\n",
                stepSpans.size(), tickSpans.size(), command2End - command2Start,
                ps::gapsBeyondTheLine(scriptOnLine));
    benchfig::printFigure("pendrel.1ms_script_step_holds_the_window, median",
                          benchfig::quantile(stepSpans, 0.5), "ms", "<= 23 (a step's line time)");
    benchfig::printFigure("pendrel.1ms_script_step_holds_the_window, p99",
                          benchfig::quantile(stepSpans, 0.99), "ms", "<= 23 (a step's line time)");
    benchfig::printFigure("pendrel.1ms_script_step_holds_the_window, max",
                          benchfig::quantile(stepSpans, 1.0), "ms", "<= 23 (a step's line time)");
    benchfig::printFigure("pendrel.click_to_shown_idle, median", benchfig::quantile(idle, 0.5),
                          "ms", "- (xdotool's own time)");
    benchfig::printFigure("pendrel.click_to_shown_under_1ms_script, median",
                          benchfig::quantile(underScript, 0.5), "ms", "idle + <= 30");
    benchfig::printFigure("pendrel.click_to_shown_under_1ms_script, max",
                          benchfig::quantile(underScript, 1.0), "ms", "idle + <= 30");
    benchfig::printFigure("pendrel.command2_under_1ms_script_to_first_tick_handed_over",
                          *firstTickHanded, "ms", "from the click's start");
    benchfig::printFigure("pendrel.command2_first_tick_holds_the_window", *firstTickSpan, "ms",
                          "<= 23");
    benchfig::printFigure("pendrel.command2_under_1ms_script_to_frames_at_the_cards",
                          *directAtCards - offset.toSim(command2Start), "ms",
                          "from the click's start");
    benchfig::printFigure("pendrel.timer1_tick_holds_the_window_after_the_script, median",
                          benchfig::quantile(tickSpans, 0.5), "ms", "<= 5");
    benchfig::printFigure("pendrel.timer1_tick_holds_the_window_after_the_script, max",
                          benchfig::quantile(tickSpans, 1.0), "ms", "<= 5");
    benchfig::printFigure("pendrel.timer1_longest_sendbyte_of_a_tick, median",
                          benchfig::quantile(tickCallsUs, 0.5), "us", "never waits (< 1000)");
    benchfig::printFigure("pendrel.timer1_longest_sendbyte_of_a_tick, max",
                          benchfig::quantile(tickCallsUs, 1.0), "us", "never waits (< 1000)");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool exampleOnly = argc > 1 && std::string(argv[1]) == "example";
    const std::size_t steps = argc > 1 && !exampleOnly ? std::max(10, std::atoi(argv[1])) : 1200;

    char pattern_[] = "/tmp/relaypanel-script-bench-XXXXXX";
    if (!::mkdtemp(pattern_))
        return 1;
    const std::string dir = pattern_;
    XvfbDisplay display;
    int status = 0;

    if (exampleOnly) {
        status = exampleLoops(display, 10);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return status;
    }
    // 1. Schedule on an unpaced line.
    {
        const std::map<int, int> intervals{{1, 25}, {2, 30}, {3, 35}};
        std::ofstream(dir + "/Pendrel.txt") << pattern(1) << ",25\n"
                                            << pattern(2) << ",30\n"
                                            << pattern(3) << ",35\nEndl\n";
        TimedRun run;
        const std::string tracePath = dir + "/schedule.trace";
        if (!runScript(display, dir, false, intervals, steps, run, tracePath)) {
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
            // The same steps as the program handed them over (the library's
            // trace), apart from what benchsim's stamps add.
            run.pendrel.reset();
            Onsets handed;
            for (const pacedscript::HandedStep& step : pacedscript::readTrace(tracePath).steps) {
                const bool scripted = intervals.count(step.bytes[0]) && step.bytes[1] == 0
                    && step.bytes[2] == 0 && step.bytes[3] == 0;
                if (!scripted) {
                    if (!handed.timesMs.empty())
                        break; // direct control again
                    continue;
                }
                handed.timesMs.push_back(step.firstMs);
                handed.card1Bytes.push_back(step.bytes[0]);
            }
            if (!handed.timesMs.empty()) {
                std::vector<double> handedMagnitudes;
                const std::vector<double> handedErrors = scheduleErrors(handed, intervals);
                for (double e : handedErrors)
                    handedMagnitudes.push_back(std::fabs(e));
                benchfig::printFigure("pendrel.script_onset_error_p95_handed_over",
                                      benchfig::quantile(handedMagnitudes, 0.95), "ms", "< 1");
                benchfig::printFigure("pendrel.script_drift_last_step_handed_over",
                                      handedErrors.back(), "ms", "< 2");
            }
        }
    }

    // 2. Scripts faster than the paced line.
    for (const int holdMs : {10, 1})
        status |= pacedFastScript(display, holdMs);

    // 3. The example, 10 loops.
    status |= exampleLoops(display, 10);

    // 4. The window under a 1 ms script.
    status |= windowUnderAFastScript(display);

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
