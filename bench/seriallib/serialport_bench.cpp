// Figures for the serial library over a pseudo-terminal: the cost of READBYTE
// when a byte waits, when nothing waits and no answer is due, and when a send
// gets no answer (the read wait itself); the cost of one SENDBYTE on a line
// that takes bytes, and on a line that has stopped taking them (the caller must
// never be held there); and how long CLOSECOM takes on such a stuck line.
#include "bench/common/figure_table.h"
#include "tests/support/pty_pair.h"
#include "seriallib/serialport.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

} // namespace

int main()
{
    relaybench::testing::PtyPair pty;
    setenv("RELAYBENCH_COM1", pty.slavePath().c_str(), 1);
    if (OPENCOM("COM1:9600,N,8,1") == 0)
        return 1;

    constexpr int kBatch = 500;
    constexpr int kRounds = 20;

    std::vector<double> waiting;
    for (int round = 0; round < kRounds; ++round) {
        pty.write(std::vector<int>(kBatch, 0x55));
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (READBYTE() < 0)
                return 2;
        waiting.push_back(microsecondsSince(start) / kBatch);
    }
    benchfig::printFigure("READBYTE, byte waiting (median)",
                          benchfig::quantile(waiting, 0.5) / 1000.0, "ms", "< 0.1 ms");

    std::vector<double> idle;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (READBYTE() != -1)
                return 3;
        idle.push_back(microsecondsSince(start) / kBatch);
    }
    benchfig::printFigure("READBYTE, nothing waiting, no send due (median)",
                          benchfig::quantile(idle, 0.5) / 1000.0, "ms", "< 0.1 ms");

    std::vector<double> sends;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            SENDBYTE(0x40);
        sends.push_back(microsecondsSince(start) / kBatch);
        pty.read(500, 20);
    }
    benchfig::printFigure("SENDBYTE per call (median)", benchfig::quantile(sends, 0.5) / 1000.0,
                          "ms");

    std::vector<double> unanswered;
    for (int round = 0; round < 10; ++round) {
        SENDBYTE(32);
        const auto start = Clock::now();
        if (READBYTE() != -1)
            return 4;
        unanswered.push_back(microsecondsSince(start) / 1000.0);
        pty.read(200, 10);
    }
    benchfig::printFigure("READBYTE after a send with no answer (median)",
                          benchfig::quantile(unanswered, 0.5), "ms", "= read wait, 100 ms");

    // A stalled line: the pseudo-terminal's reader stops, the kernel is full,
    // and the panel's ticks (20 bytes back to back) go on, far past the queue.
    std::vector<double> stalledCalls;
    std::vector<double> closes;
    for (int round = 0; round < 5; ++round) {
        CLOSECOM();
        pty.read(500, 50);
        if (OPENCOM("COM1:9600,N,8,2") == 0)
            return 5;
        pty.stall();
        for (int tick = 0; tick < 400; ++tick) {
            for (int i = 0; i < 20; ++i) {
                const auto start = Clock::now();
                SENDBYTE(static_cast<int16_t>(i % 5 == 0 ? 27 : i));
                stalledCalls.push_back(microsecondsSince(start) / 1000.0);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
        const auto start = Clock::now();
        CLOSECOM();
        closes.push_back(microsecondsSince(start) / 1000.0);
    }
    benchfig::printFigure("SENDBYTE on a stalled line, 99th percentile (40000 calls)",
                          benchfig::quantile(stalledCalls, 0.99), "ms", "< 1 ms (one character)");
    benchfig::printFigure("SENDBYTE on a stalled line, max (40000 calls)",
                          benchfig::quantile(stalledCalls, 1.0), "ms", "< 1 ms (one character)");
    benchfig::printFigure("CLOSECOM on a stuck line, 4800 bytes waiting (max of 5)",
                          benchfig::quantile(closes, 1.0), "ms", "250 ms + scheduling");
    pty.read(500, 50);
    return 0;
}
