#pragma once
// Pendrel running a switching script on a benchsim line, for the script
// benchmarks: the program is started under the given X display in a folder
// that holds Pendrel.txt, "Pendrel.txt ausführen" is clicked through its window
// (ProgramWindow), and a step's onset is benchsim's stamp of its card-1 frame.

#include "bench/common/process_stats.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/program_window.h"
#include "tests/support/xvfb_display.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace scriptbench {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::ProgramSetup;
using relaybench::testing::ProgramWindow;
using relaybench::testing::SimEvent;
using relaybench::testing::WindowProgram;
using relaybench::testing::XvfbDisplay;

struct Onsets {
    std::vector<double> timesMs;
    std::vector<int> card1Bytes;
};

// Card-1 frames (one per step) from the first one whose byte is in intervals
// (card-1 byte -> the interval of that pattern in ms).
inline Onsets stepOnsets(BenchsimProcess& sim, const std::map<int, int>& intervals)
{
    Onsets out;
    for (const SimEvent& e : sim.events()) {
        if (!eventIs("frame", {"1"})(e) || e.args.size() != 2)
            continue;
        const int byte = std::atoi(e.args[1].c_str());
        if (!intervals.count(byte)) {
            if (!out.timesMs.empty())
                break; // direct control again
            continue;
        }
        out.timesMs.push_back(e.timeMs);
        out.card1Bytes.push_back(byte);
    }
    return out;
}

// Onset error of every step against step 0 plus the intervals before it.
inline std::vector<double> scheduleErrors(const Onsets& onsets, const std::map<int, int>& intervals)
{
    std::vector<double> errors;
    double ideal = onsets.timesMs.empty() ? 0.0 : onsets.timesMs[0];
    for (std::size_t k = 0; k < onsets.timesMs.size(); ++k) {
        errors.push_back(onsets.timesMs[k] - ideal);
        ideal += intervals.at(onsets.card1Bytes[k]);
    }
    return errors;
}

struct Run {
    std::unique_ptr<BenchsimProcess> sim;
    std::unique_ptr<ProgramWindow> pendrel;
};

// Starts Pendrel on a fresh benchsim (paced or not) in dir and clicks
// "Pendrel.txt ausführen"; false when the window or the click did not come.
// With a trace path the serial library writes its trace there.
inline bool startScript(const XvfbDisplay& display, const std::string& dir, bool pace, Run& run,
                        const std::string& tracePath = {})
{
    run.sim = std::make_unique<BenchsimProcess>(pace ? std::vector<std::string>{"--pace"}
                                                     : std::vector<std::string>{});
    ProgramSetup setup;
    setup.ports[0] = run.sim->slavePath();
    setup.directory = dir;
    if (!tracePath.empty())
        setup.environment["RELAYBENCH_TRACE"] = tracePath;
    run.pendrel
        = std::make_unique<ProgramWindow>(display, WindowProgram::Pendrel, PENDREL_PATH, setup);
    return run.pendrel->window() != 0 && run.pendrel->click("Command1");
}

// Waits until the run has sent `steps` steps of the script (or limit passed).
inline bool waitForSteps(Run& run, const std::map<int, int>& intervals, std::size_t steps,
                         std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (stepOnsets(*run.sim, intervals).timesMs.size() < steps
           && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return stepOnsets(*run.sim, intervals).timesMs.size() >= steps;
}

// The 32-character pattern whose card-1 byte is card1Byte, cards 2..4 clear.
inline std::string pattern(int card1Byte)
{
    std::string bits;
    for (int bit = 7; bit >= 0; --bit)
        bits += (card1Byte >> bit) & 1 ? '1' : '0';
    return bits + std::string(24, '0');
}

} // namespace scriptbench
