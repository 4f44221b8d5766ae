// Figures for a line that comes back by itself. A caller ticks every 100 ms
// (the panel's four frames) on a line that hangs up and stays away 2.5 to
// 3.5 s, so the library's tries are a second apart by then (the back-off at
// its longest); then the line returns, at a moment spread evenly over the
// second between two tries and the 100 ms between two ticks. Measured over 20 returns: from the return
// to the next tick's last frame on the cards (card 4), for a device named by a
// link (benchsim's hangup and plug, times by benchsim's own clock) and for an
// RFC 2217 line whose ser2net stops and starts again (by ours, from ser2net
// listening again to the frame's report). And the CPU the process uses while
// a line stays away 60 s with nobody calling: a link that names nothing, and
// an address where nothing listens.
#include "bench/common/figure_table.h"
#include "seriallib/serialport.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/ser2net_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::Ser2netServer;
using relaybench::testing::Ser2netSetup;
using Clock = std::chrono::steady_clock;

constexpr int kReturns = 20;

// How long the line stays away in round r: 2.5 s, so the tries are a second
// apart, plus r times 53 ms, so the returns fall evenly over the second
// between two tries and over the 100 ms between two ticks, instead of at one
// moment of each.
std::chrono::milliseconds awayIn(int round)
{
    return 2500ms + round * 53ms;
}

double cpuSecondsOfProcess()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
        + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The panel's tick every 100 ms on its own thread, the only caller of the
// library while it runs.
class Ticker {
public:
    Ticker()
        : m_thread([this] {
            auto next = Clock::now();
            for (int i = 0; !m_stop; ++i) {
                for (int card = 1; card <= 4; ++card) {
                    SENDBYTE(27);
                    SENDBYTE(static_cast<int16_t>(card));
                    SENDBYTE(64);
                    SENDBYTE(static_cast<int16_t>(i & 0xff));
                    SENDBYTE(0);
                }
                next += 100ms;
                std::this_thread::sleep_until(next);
            }
        })
    { }
    ~Ticker()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void printReturns(const std::string& what, const std::vector<double>& ms)
{
    if (ms.size() < kReturns) {
        std::printf("%s: only %zu of %d returns came through\n", what.c_str(), ms.size(), kReturns);
        return;
    }
    benchfig::printFigure(what + ": return to the next tick on card 4, median",
                          benchfig::quantile(ms, 0.5), "ms", "< 1000");
    benchfig::printFigure(what + ": return to the next tick on card 4, max",
                          benchfig::quantile(ms, 1.0), "ms", "< 1000");
}

void deviceThroughALink(const std::string& folder)
{
    const std::string link = folder + "/bench1";
    BenchsimProcess sim({"--link", link});
    setenv("RELAYBENCH_COM1", link.c_str(), 1);
    if (OPENCOM("COM1:9600,N,8,2") != 1)
        return;
    std::vector<double> ms;
    {
        Ticker ticker;
        for (int round = 0; round < kReturns; ++round) {
            sim.consumeAll();
            sim.command("hangup");
            if (!sim.waitFor(eventIs("hangup"), 5s))
                break;
            std::this_thread::sleep_for(awayIn(round));
            sim.consumeAll();
            sim.command("plug");
            const auto plug = sim.waitFor(eventIs("plug"), 5s);
            const auto frame = sim.waitFor(eventIs("frame", {"4"}), 10s);
            if (!plug || !frame)
                break;
            ms.push_back(frame->timeMs - plug->timeMs);
        }
    }
    CLOSECOM();
    printReturns("device through a link (benchsim plug)", ms);
}

void ser2netRestarting()
{
    if (!Ser2netServer::available()) {
        std::printf("ser2net is not installed: no figures for a network line\n");
        return;
    }
    BenchsimProcess sim;
    Ser2netServer server(Ser2netSetup{sim.slavePath(), true, "9600n81", false});
    setenv("RELAYBENCH_COM1", server.url().c_str(), 1);
    if (OPENCOM("COM1:9600,N,8,2") != 1)
        return;
    std::vector<double> ms;
    {
        Ticker ticker;
        for (int round = 0; round < kReturns; ++round) {
            server.stop();
            std::this_thread::sleep_for(awayIn(round));
            sim.consumeAll();
            server.start(); // returns once ser2net listens
            const auto back = Clock::now();
            if (!sim.waitFor(eventIs("frame", {"4"}), 10s))
                break;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - back).count());
        }
    }
    CLOSECOM();
    printReturns("RFC 2217 through ser2net (restarted)", ms);
}

// The share of one core the process uses while the line stays away, nobody
// calling the library.
void cpuWhileAway(const std::string& what, const std::function<void()>& loseTheLine)
{
    loseTheLine();
    SerialLineReport r{};
    r.size = sizeof r;
    for (const auto until = Clock::now() + 5s; Clock::now() < until;
         std::this_thread::sleep_for(5ms))
        if (LINEREPORT(&r) == 0 && r.state == kSerialLineAway)
            break;
    if (r.state != kSerialLineAway) {
        std::printf("%s: the line never went away (state %d)\n", what.c_str(), r.state);
        CLOSECOM();
        return;
    }
    const double before = cpuSecondsOfProcess();
    const auto start = Clock::now();
    std::this_thread::sleep_for(60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double used = cpuSecondsOfProcess() - before;
    LINEREPORT(&r);
    CLOSECOM();
    if (r.state != kSerialLineAway) {
        std::printf("%s: the line came back meanwhile (state %d)\n", what.c_str(), r.state);
        return;
    }
    benchfig::printFigure(what + ": CPU while away 60 s (whole process, % of a core)",
                          100.0 * used / seconds, "%", "< 0.5");
}

} // namespace

int main()
{
    char name[] = "/tmp/relaybench-return-bench-XXXXXX";
    if (!mkdtemp(name))
        return 1;
    const std::string folder = name;
    unsetenv("RELAYBENCH_TRACE");
    unsetenv("RELAYBENCH_RECONNECT");
    deviceThroughALink(folder);
    ser2netRestarting();

    {
        const std::string link = folder + "/away";
        BenchsimProcess sim({"--link", link});
        setenv("RELAYBENCH_COM1", link.c_str(), 1);
        if (OPENCOM("COM1:9600,N,8,2") == 1)
            cpuWhileAway("device through a link that names nothing", [&] {
                sim.command("hangup");
                sim.waitFor(eventIs("hangup"), 5s);
                SENDBYTE(0); // a device's hang-up is seen at the next send
            });
    }
    if (Ser2netServer::available()) {
        BenchsimProcess sim;
        Ser2netServer server(Ser2netSetup{sim.slavePath(), true, "9600n81", false});
        setenv("RELAYBENCH_COM1", server.url().c_str(), 1);
        if (OPENCOM("COM1:9600,N,8,2") == 1)
            cpuWhileAway("RFC 2217, nothing listens", [&] { server.stop(); });
    }
    unsetenv("RELAYBENCH_COM1");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
