// A switching script run for real (relayctl run, our serial library, benchsim
// as the cards) with the trace on, then set against its plan by pendrel-check
// --trace: every step is found once, in the order and with the relay bytes
// the cards got.

#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::runProgram;
using namespace std::chrono_literals;

TEST(TracedRun, PendrelCheckFindsEveryStepOfARealRun)
{
    char pattern[] = "/tmp/relaybench-traced-run-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string script = dir + "/Pendrel.txt", trace = dir + "/run.trace";
    // Steps 600 ms apart: a step's window reaches 300 ms either side, far
    // more than a loaded machine makes a step late.
    std::ofstream(script) << "11110000000000000000000000000000,600\n"
                             "00001111000000000000000000000001,600\n"
                             "10000000000000000000000011111111,600\n"
                             "Stop\n";
    BenchsimProcess sim;
    const auto run
        = runProgram(RELAYCTL_PATH, {"--port", "COM1", "run", script},
                     {{"RELAYBENCH_TRACE", trace}, {"RELAYBENCH_COM1", sim.slavePath()}}, 30s);
    ASSERT_EQ(run.status, 0) << run.errors;

    const auto checked = runProgram(PENDREL_CHECK_PATH, {"--trace", trace, script});
    EXPECT_EQ(checked.status, 0) << checked.output << checked.errors;
    EXPECT_NE(checked.output.find(
                  "steps: 3 planned, 3 found, 0 missed, 0 sent twice, 0 sends not in the plan"),
              std::string::npos)
        << checked.output;
    for (const char* cards : {"240 0 0 0\n", "15 0 0 1\n", "128 0 0 255\n"})
        EXPECT_NE(checked.output.find(cards), std::string::npos) << cards << checked.output;

    // What the cards got, in order: the three patterns' twelve frames.
    std::vector<std::string> frames;
    for (const auto& e : sim.events())
        if (e.kind == "frame")
            frames.push_back(e.args[0] + ":" + e.args[1]);
    EXPECT_EQ(frames,
              (std::vector<std::string>{"1:240", "2:0", "3:0", "4:0", "1:15", "2:0", "3:0", "4:1",
                                        "1:128", "2:0", "3:0", "4:255"}));
    std::filesystem::remove_all(dir);
}

} // namespace
