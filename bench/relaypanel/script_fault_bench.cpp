// How long one step of the switching script holds the panel's thread when the
// script file is far too large: a 50 MB line that is one item, a sparse 1 GB
// file (NUL bytes, no line end) and, for comparison, an ordinary pattern step.
// Each step is timed from a fresh start of the run; the file is in /tmp.
//
// Usage: relaypanel_script_fault_bench [repeats, default 9]

#include "bench/common/figure_table.h"
#include "tests/support/recording_line.h"
#include "relaypanel/core/switching_script.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using relaypanel::SwitchingScript;
using Clock = std::chrono::steady_clock;

// Median time in ms of the first step of a run over path.
double firstStepMs(const std::string& path, int repeats)
{
    relaybench::testing::RecordingLine line;
    line.OPENCOM("COM1:9600,N,8,2");
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        SwitchingScript script(line, path);
        const auto now = SwitchingScript::Clock::now();
        if (script.start(now))
            return -1;
        const auto t0 = Clock::now();
        script.step(*script.nextDue());
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        script.stopTimer();
        script.close();
    }
    return benchfig::quantile(times, 0.5);
}

} // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    char pattern[] = "/tmp/relaypanel-fault-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    const std::string path = dir + "/Pendrel.txt";

    std::ofstream(path, std::ios::trunc) << "11110000000000000000000000000000,1000\nStop\n";
    benchfig::printFigure("pendrel.script_step_ordinary", firstStepMs(path, repeats), "ms", "< 1");

    std::ofstream(path, std::ios::trunc) << "1" << std::string(50u << 20, '0') << ",100\nStop\n";
    benchfig::printFigure("pendrel.script_step_50mb_item", firstStepMs(path, repeats), "ms",
                          "< 20");

    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::ftruncate(fd, 1LL << 30) != 0)
        return 1;
    ::close(fd);
    benchfig::printFigure("pendrel.script_step_1gb_sparse", firstStepMs(path, repeats), "ms",
                          "< 20");

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
