// Figures for the bench simulator, taken through our serial library as the
// programs use it. Prints FIGURE lines; never passes or fails on time.

#include "tests/support/benchsim_process.h"
#include "bench/common/figure_table.h"
#include "bench/common/process_stats.h"
#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using relaybench::testing::BenchsimProcess;
using relaybench::testing::SimEvent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Sends count one-byte queries and times each from just before SENDBYTE to just after READBYTE
// returns. A sample is kept only when the read gave a byte, so the vector's size is the number of
// queries answered.
std::vector<double> queryRoundTrips(relaylink::SerialLine& port, int count)
{
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        // The query byte cycles through 32, 33, 34 and 35; for example, i = 6 sends 34.
        port.SENDBYTE(32 + i % 4);
        const int answer = port.READBYTE();
        const auto end = Clock::now();
        // A negative READBYTE result adds no sample, so the median and p99 below cover answered
        // queries only.
        if (answer >= 0)
            us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    return us;
}

} // namespace

int main()
{
    // One binding per library name: merik serves the two 8N1 blocks and talvo the 8N2 frame block.
    relaylink::LibraryBinding merik("MERIK");
    relaylink::LibraryBinding talvo("TALVO");

    {
        // Each block starts its own simulator and opens COM1 on it, so no state carries over from
        // one block to the next.
        BenchsimProcess sim({"--lines", "2", "--quiet"});
        // The third argument 1 overwrites the value from the previous block, so COM1 names this
        // block's simulator line.
        setenv("RELAYBENCH_COM1", sim.slavePath(1).c_str(), 1);
        if (!merik.OPENCOM("COM1:9600,N,8,1"))
            return 1;
        sim.command("inputs 101010101010101010101010101010");
        std::this_thread::sleep_for(100ms);
        // Reads until READBYTE reports nothing, so bytes already waiting on the line are not taken
        // as answers to the first timed queries.
        while (merik.READBYTE() >= 0) { }
        const auto us = queryRoundTrips(merik, 1000);
        benchfig::printFigure("benchsim query round trip, median", benchfig::quantile(us, 0.5),
                              "us", "< 1000");
        benchfig::printFigure("benchsim query round trip, p99", benchfig::quantile(us, 0.99), "us",
                              "< 16000");
        benchfig::printFigure("benchsim queries answered of 1000", static_cast<double>(us.size()),
                              "count", "1000");
        merik.CLOSECOM();

        // Taken after CLOSECOM: simulator CPU seconds over 2 s, times 100, gives percent of one
        // core; for example, 0.01 s used reads as 0.5 %.
        const double idleStart = benchfig::cpuSeconds(sim.pid());
        std::this_thread::sleep_for(2s);
        benchfig::printFigure("benchsim CPU idle",
                              100.0 * (benchfig::cpuSeconds(sim.pid()) - idleStart) / 2.0, "%",
                              "< 1");
    }

    {
        // With pacing, a query and its answer are each one byte at 9600 8N1, 10 bits or about 1.04
        // ms, hence the goal of about 2.08 ms.
        BenchsimProcess sim({"--pace"});
        setenv("RELAYBENCH_COM1", sim.slavePath(1).c_str(), 1);
        if (!merik.OPENCOM("COM1:9600,N,8,1"))
            return 1;
        const auto us = queryRoundTrips(merik, 200);
        benchfig::printFigure("benchsim paced query round trip 9600 8N1, median",
                              benchfig::quantile(us, 0.5) / 1000.0, "ms", "~2.08 (two byte times)");
        merik.CLOSECOM();
    }

    {
        BenchsimProcess sim;
        setenv("RELAYBENCH_COM1", sim.slavePath(1).c_str(), 1);
        if (!talvo.OPENCOM("COM1:9600,N,8,2"))
            return 1;
        // The value 99 is kept for the last frame only, so that waitFor can spot the end. Any
        // other i whose low byte is 99 sends 98 instead; for example, i = 355 gives 355 % 256 =
        // 99, so 98 is sent.
        constexpr int kFrames = 4000;
        const auto start = Clock::now();
        for (int i = 0; i < kFrames; ++i)
            relaylink::Relaisout(talvo, 1 + i % 4,
                                 i == kFrames - 1    ? 99
                                     : i % 256 == 99 ? 98
                                                     : i % 256);
        // Waits up to 30 s for a frame event whose second argument is "99". The rate is printed
        // only if that frame was seen.
        const auto last = sim.waitFor(
            [](const SimEvent& e) {
                return relaybench::testing::eventIs("frame")(e) && e.args.size() == 2
                    && e.args[1] == "99";
            },
            30s);
        // Measured from the first send to the end of the wait, so the rate includes the
        // simulator's decode and report time.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (last)
            benchfig::printFigure("benchsim frames decoded and reported", kFrames / seconds,
                                  "frames/s", ">= 40 (panel load)");

        // Panel load: four frames every 100 ms, as direct control sends them.
        const double busyStart = benchfig::cpuSeconds(sim.pid());
        // For 2 s, sends cards 1 to 4 every 100 ms, about 40 frames a second, the load the goal
        // above refers to.
        const auto until = Clock::now() + 2s;
        while (Clock::now() < until) {
            for (int card = 1; card <= 4; ++card)
                relaylink::Relaisout(talvo, card, card);
            std::this_thread::sleep_for(100ms);
        }
        // Same percent-of-a-core figure as the idle one, taken over the 2 s of panel load.
        benchfig::printFigure("benchsim CPU at panel load",
                              100.0 * (benchfig::cpuSeconds(sim.pid()) - busyStart) / 2.0, "%",
                              "< 5");
        talvo.CLOSECOM();
    }
    return 0;
}
