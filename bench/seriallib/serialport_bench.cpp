// Figures for the serial library over a pseudo-terminal: the cost of READBYTE
// when a byte waits, when nothing waits and no answer is due, and when a send
// gets no answer (the read wait itself); and the cost of one SENDBYTE.
#include "figure_table.h"
#include "pty_pair.h"
#include "serialport.h"

#include <chrono>
#include <cstdlib>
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
    benchfig::printFigure("READBYTE, byte waiting (median)", benchfig::quantile(waiting, 0.5) / 1000.0,
                          "ms", "< 0.1 ms");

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
    benchfig::printFigure("SENDBYTE per call (median)", benchfig::quantile(sends, 0.5) / 1000.0, "ms");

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
    CLOSECOM();
    return 0;
}
