// Figures for the serial library on a network line: ser2net on 127.0.0.1
// serving a benchsim line with RFC 2217. The panel's tick (four frames, 20
// bytes) every 100 ms: time of the tick's SENDBYTE calls, and the period at
// which the ticks arrive at benchsim; the bridge's query round (four queries,
// each answered); both with ser2net's chardelay off (as our docs advise) and
// on (its default). CPU per tick with the trace off and on. OPENCOM to an
// address where nothing listens and to one that never answers the
// negotiation: the time until it gives 0.
#include "bench/common/figure_table.h"
#include "seriallib/serialport.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/ser2net_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::Ser2netServer;
using relaybench::testing::Ser2netSetup;
using relaybench::testing::SimEvent;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3
        + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct TickFigures {
    std::vector<double> sendMs; // the 20 SENDBYTE calls of a tick
    std::vector<double> periodMs; // between arrivals of card 1's frame at benchsim
    double cpuPerTickUs = 0;
};

// Ticks every 100 ms on the open port; frames carry 255 and 27.
TickFigures runTicks(BenchsimProcess& sim, int ticks, bool waitForArrival = true)
{
    TickFigures f;
    sim.consumeAll();
    const double cpuBefore = cpuMs();
    auto next = Clock::now();
    for (int i = 0; i < ticks; ++i) {
        const auto start = Clock::now();
        const int relays[4] = {255, 27, i & 0xff, 0};
        for (int card = 1; card <= 4; ++card) {
            SENDBYTE(27);
            SENDBYTE(static_cast<int16_t>(card));
            SENDBYTE(64);
            SENDBYTE(static_cast<int16_t>(relays[card - 1]));
            SENDBYTE(0);
        }
        f.sendMs.push_back(msSince(start));
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
    }
    f.cpuPerTickUs = (cpuMs() - cpuBefore) * 1000.0 / ticks;
    if (!waitForArrival)
        return f;
    sim.waitFor(relaybench::testing::eventIs("frame", {"3", std::to_string((ticks - 1) & 0xff)}),
                std::chrono::seconds(5));
    double last = -1;
    for (const SimEvent& e : sim.events())
        if (relaybench::testing::eventIs("frame", {"1"})(e)) {
            if (last >= 0)
                f.periodMs.push_back(e.timeMs - last);
            last = e.timeMs;
        }
    return f;
}

std::vector<double> runQueryRounds(int rounds)
{
    std::vector<double> roundMs;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int g = 0; g < 4; ++g) {
            SENDBYTE(static_cast<int16_t>(32 + g));
            if (READBYTE() < 0)
                std::fprintf(stderr, "query %d unanswered\n", 32 + g);
        }
        roundMs.push_back(msSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return roundMs;
}

void printTicks(const std::string& what, const TickFigures& f)
{
    benchfig::printFigure(what + ": tick's 20 SENDBYTE calls, median",
                          benchfig::quantile(f.sendMs, 0.5), "ms", "< 0.1 ms");
    benchfig::printFigure(what + ": tick's 20 SENDBYTE calls, p95",
                          benchfig::quantile(f.sendMs, 0.95), "ms", "< 0.1 ms");
    benchfig::printFigure(what + ": tick arrival period at benchsim, median",
                          benchfig::quantile(f.periodMs, 0.5), "ms", "100 ms");
    benchfig::printFigure(what + ": tick arrival period at benchsim, p5",
                          benchfig::quantile(f.periodMs, 0.05), "ms", "near 100 ms");
    benchfig::printFigure(what + ": tick arrival period at benchsim, p95",
                          benchfig::quantile(f.periodMs, 0.95), "ms", "near 100 ms");
}

// Everything over one ser2net setup; gives 0 or an exit status.
int runSetup(BenchsimProcess& sim, bool chardelay, int ticks)
{
    Ser2netServer server(Ser2netSetup{sim.slavePath(), true, "9600n81", chardelay});
    setenv("RELAYBENCH_COM1", server.url().c_str(), 1);
    const std::string what = std::string("RFC 2217, chardelay ") + (chardelay ? "on" : "off");
    if (OPENCOM("COM1:9600,N,8,2") == 0)
        return 10;
    printTicks(what + ", " + std::to_string(ticks / 10) + " s", runTicks(sim, ticks));
    CLOSECOM();
    if (OPENCOM("COM1:9600,N,8,1") == 0)
        return 11;
    sim.command("inputs 100000001100000000000001100001");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (READBYTE() >= 0) { }
    const std::vector<double> rounds = runQueryRounds(100);
    benchfig::printFigure(what + ": query round (4 queries, answered), median",
                          benchfig::quantile(rounds, 0.5), "ms", "< read wait");
    benchfig::printFigure(what + ": query round, p95", benchfig::quantile(rounds, 0.95), "ms",
                          "< read wait");
    CLOSECOM();
    return 0;
}

// CPU per tick with the trace off and on, 10 s each, one after the other.
// benchsim runs --quiet here, so the benchmark's own reader of its events
// costs nothing and the process's CPU is the library's and the loop's.
int runTraceCpu()
{
    BenchsimProcess sim({"--quiet"});
    Ser2netServer server(Ser2netSetup{sim.slavePath(), true, "9600n81", false});
    setenv("RELAYBENCH_COM1", server.url().c_str(), 1);
    char folder[] = "/tmp/relaybench-trace-bench-XXXXXX";
    if (!mkdtemp(folder))
        return 12;
    const std::string trace = std::string(folder) + "/line.trace";
    for (int on = 0; on < 2; ++on) {
        if (on)
            setenv("RELAYBENCH_TRACE", trace.c_str(), 1);
        if (OPENCOM("COM1:9600,N,8,2") == 0)
            return 13;
        const TickFigures f = runTicks(sim, 100, false);
        benchfig::printFigure(std::string("CPU per tick (library and loop, all threads), trace ")
                                  + (on ? "on" : "off") + ", 10 s",
                              f.cpuPerTickUs, "us", "-");
        CLOSECOM();
    }
    unsetenv("RELAYBENCH_TRACE");
    OPENCOM("COM9:9600,N,8,1"); // reads RELAYBENCH_TRACE again: the trace closes
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}

void printOpenTimes()
{
    // Nothing listens.
    std::vector<double> refused;
    for (int i = 0; i < 5; ++i) {
        const std::string url
            = "rfc2217://127.0.0.1:" + std::to_string(relaybench::testing::freeLoopbackPort());
        setenv("RELAYBENCH_COM1", url.c_str(), 1);
        const auto start = Clock::now();
        OPENCOM("COM1:9600,N,8,2");
        refused.push_back(msSince(start));
    }
    benchfig::printFigure("OPENCOM, nothing listens (max of 5)", benchfig::quantile(refused, 1.0),
                          "ms", "< 1500 ms");
    // A listener that accepts and never says a word.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), n);
    listen(listener, 8);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    setenv("RELAYBENCH_COM1", url.c_str(), 1);
    std::vector<double> silent;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        OPENCOM("COM1:9600,N,8,2");
        silent.push_back(msSince(start));
    }
    close(listener);
    benchfig::printFigure("OPENCOM, server never answers the negotiation (max of 3)",
                          benchfig::quantile(silent, 1.0), "ms", "1500 ms negotiation time");
    // An address that does not answer at all (TEST-NET-1, never routed):
    // the connect time runs out, or the network says unreachable first.
    setenv("RELAYBENCH_COM1", "rfc2217://192.0.2.1:2000", 1);
    const auto start = Clock::now();
    OPENCOM("COM1:9600,N,8,2");
    benchfig::printFigure("OPENCOM, address that never answers (192.0.2.1)", msSince(start), "ms",
                          "<= 1500 ms connect time");
}

} // namespace

int main()
{
    if (!Ser2netServer::available()) {
        std::fprintf(stderr, "network_line_bench: ser2net is not installed; no figures\n");
        return 0;
    }
    unsetenv("RELAYBENCH_TRACE");
    {
        BenchsimProcess sim;
        if (const int rc = runSetup(sim, false, 200))
            return rc;
        if (const int rc = runSetup(sim, true, 100))
            return rc;
    }
    if (const int rc = runTraceCpu())
        return rc;
    printOpenTimes();
    return 0;
}
