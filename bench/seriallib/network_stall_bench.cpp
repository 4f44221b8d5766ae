// Figures for a network line whose server stalls: a sender like Pendrel (the
// state of all four cards every 100 ms) through ser2net, raw TCP and RFC 2217,
// to benchsim paced at 9600 baud as a real line. ser2net is stopped (SIGSTOP)
// for a while and resumed; the figures are the time from its return until
// benchsim has the current state, and how many frames from before the return
// reached it first. The tick number is carried in cards 1 (low byte) and 2
// (high byte).
#include "bench/common/figure_table.h"
#include "seriallib/serialport.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/ser2net_server.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::Ser2netServer;
using relaybench::testing::Ser2netSetup;
using relaybench::testing::SimEvent;
using Clock = std::chrono::steady_clock;

struct StallFigures {
    double currentAfterMs = -1; // SIGCONT until the first frame of a tick sent after it
    int oldFrames = 0; // frames of ticks sent before SIGCONT that arrived after it
    double oldSpanMs = 0; // from SIGCONT until the last of them
};

// Sends a tick every 100 ms until told to stop; `tick` is the number of the
// tick being sent next.
void sendTicks(std::atomic<bool>& stop, std::atomic<int>& tick)
{
    auto next = Clock::now();
    while (!stop) {
        const int i = tick;
        const int relays[4] = {i & 0xff, (i >> 8) & 0xff, 0x55, 0xaa};
        for (int card = 1; card <= 4; ++card) {
            SENDBYTE(27);
            SENDBYTE(static_cast<int16_t>(card));
            SENDBYTE(64);
            SENDBYTE(static_cast<int16_t>(relays[card - 1]));
            SENDBYTE(0);
        }
        tick = i + 1;
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
    }
}

StallFigures runStall(BenchsimProcess& sim, bool rfc2217, int stallS)
{
    StallFigures f;
    Ser2netServer server(Ser2netSetup{sim.slavePath(), rfc2217, "9600n82", false});
    setenv("RELAYBENCH_COM1", server.url().c_str(), 1);
    if (OPENCOM("COM1:9600,N,8,2") == 0) {
        std::fprintf(stderr, "network_stall_bench: OPENCOM refused\n");
        return f;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> tick{0};
    std::thread sender(sendTicks, std::ref(stop), std::ref(tick));
    // Running: ticks arrive.
    sim.waitFor(eventIs("frame", {"4"}), std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(server.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(stallS));
    sim.consumeAll();
    const int firstCurrent = tick;
    const auto resumed = Clock::now();
    kill(server.pid(), SIGCONT);
    // Frames come card 1, 2, 3, 4 per tick: card 1 gives the low byte, the
    // card 2 that follows the high byte.
    int low = -1;
    while (Clock::now() - resumed < std::chrono::seconds(30)) {
        const auto e = sim.waitFor(eventIs("frame"), std::chrono::seconds(2));
        if (!e)
            break;
        const double atMs
            = std::chrono::duration<double, std::milli>(Clock::now() - resumed).count();
        const int card = std::atoi(e->args.at(0).c_str());
        const int value = std::atoi(e->args.size() > 1 ? e->args[1].c_str() : "0");
        if (card == 1) {
            low = value;
            continue;
        }
        if (card != 2 || low < 0)
            continue;
        const int number = value * 256 + low;
        low = -1;
        if (number >= firstCurrent) {
            f.currentAfterMs = atMs;
            break;
        }
        f.oldFrames += 4; // the tick's four frames
        f.oldSpanMs = atMs;
    }
    stop = true;
    sender.join();
    CLOSECOM();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    if (!Ser2netServer::available()) {
        std::fprintf(stderr, "network_stall_bench: ser2net is not installed; no figures\n");
        return 0;
    }
    const int stallS = argc > 1 ? std::atoi(argv[1]) : 30;
    unsetenv("RELAYBENCH_TRACE");
    BenchsimProcess sim({"--pace"});
    for (const bool rfc2217 : {false, true}) {
        const StallFigures f = runStall(sim, rfc2217, stallS);
        const std::string what = std::string(rfc2217 ? "RFC 2217" : "raw TCP")
            + ", ser2net stopped " + std::to_string(stallS) + " s";
        benchfig::printFigure(what + ": resume until the current state is at benchsim",
                              f.currentAfterMs, "ms", "< 500 ms");
        benchfig::printFigure(what + ": old frames after the resume", f.oldFrames, "frames", "0");
        benchfig::printFigure(what + ": resume until the last old frame", f.oldSpanMs, "ms", "-");
    }
    return 0;
}
