// Figures for the serial library over a pseudo-terminal: the cost of READBYTE
// when a byte waits, when nothing waits and no answer is due, and when a send
// gets no answer (the read wait itself); the cost of one SENDBYTE on a line
// that takes bytes, and on a line that has stopped taking them (the caller must
// never be held there); how long CLOSECOM takes on such a stuck line; and the
// input bridge's tick (READBYTE until -1, every 100 ms) while the line floods
// it with 264 KB/s of event bytes, far more than the line could carry.
#include "bench/common/figure_table.h"
#include "tests/support/pty_pair.h"
#include "seriallib/serialport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The bridge's tick under a flood: a thread writes event bytes to the master
// at bytesPerSecond (in steps of a millisecond) for seconds; every 100 ms the
// measured loop calls READBYTE until it gives -1, as the bridge's tick does. A
// tick that has not ended after 20 s ends the run.
void floodedTicks(relaybench::testing::PtyPair& pty, int seconds, double bytesPerSecond)
{
    // Non-blocking, so the writer never hangs on a full line once the ticks stop.
    const int flags = fcntl(pty.masterFd(), F_GETFL);
    fcntl(pty.masterFd(), F_SETFL, flags | O_NONBLOCK);
    std::atomic<bool> flooding{true};
    std::atomic<long long> flooded{0};
    std::thread writer([&] {
        const std::vector<unsigned char> chunk(4096, 131); // "input 3 on"
        const auto start = Clock::now();
        long long sent = 0;
        while (flooding) {
            const double due
                = bytesPerSecond * std::chrono::duration<double>(Clock::now() - start).count();
            while (sent < static_cast<long long>(due)) {
                const auto n = std::min<long long>(static_cast<long long>(due) - sent, 4096);
                const ssize_t w = ::write(pty.masterFd(), chunk.data(), static_cast<size_t>(n));
                if (w <= 0)
                    break;
                sent += w;
            }
            flooded = sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<double> tickMs;
    long long bytesRead = 0;
    const double cpuBefore = threadCpuSeconds();
    const auto start = Clock::now();
    auto next = start;
    bool stuck = false;
    while (Clock::now() - start < std::chrono::seconds(seconds) && !stuck) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        const auto tickStart = Clock::now();
        while (READBYTE() != -1) {
            ++bytesRead;
            if ((bytesRead & 0xfff) == 0 && Clock::now() - tickStart > std::chrono::seconds(20)) {
                stuck = true;
                break;
            }
        }
        tickMs.push_back(microsecondsSince(tickStart) / 1000.0);
        if (next < Clock::now())
            next = Clock::now();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = threadCpuSeconds() - cpuBefore;
    flooding = false;
    writer.join();
    fcntl(pty.masterFd(), F_SETFL, flags);
    std::printf("flood: %.1f s, %lld bytes written to the line (%.0f KB/s), %lld read by the "
                "ticks; %zu ticks%s\n",
                wall, flooded.load(), flooded.load() / wall / 1000.0, bytesRead, tickMs.size(),
                stuck ? ", the last one never ended" : "");
    const std::string what
        = "bridge tick under a 264 KB/s flood, " + std::to_string(seconds) + " s: ";
    benchfig::printFigure(what + "ticks completed", stuck ? tickMs.size() - 1 : tickMs.size(),
                          "ticks", "one per 100 ms");
    benchfig::printFigure(what + "tick time median", benchfig::quantile(tickMs, 0.5), "ms");
    benchfig::printFigure(what + "tick time max", benchfig::quantile(tickMs, 1.0), "ms");
    benchfig::printFigure(what + "CPU of the ticking thread", 100.0 * cpu / wall, "% of a core");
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
    benchfig::printFigure("CLOSECOM on a stuck line, full queue of 260 bytes (max of 5)",
                          benchfig::quantile(closes, 1.0), "ms", "250 ms + scheduling");
    pty.read(500, 50);

    CLOSECOM();
    pty.read(500, 50);
    if (OPENCOM("COM1:9600,N,8,1") == 0)
        return 6;
    floodedTicks(pty, 10, 264000.0);
    CLOSECOM();
    return 0;
}
