// The readers under a flood: a server on 127.0.0.1 that sends random bytes as
// fast as the connection takes them (tcp://), as a network line can and a
// 9600-baud port cannot. Prints FIGURE lines; never passes or fails on time.
//
//   Sorbel's tick (the window Form1 on the real libMERIK.so, its own 500 ms
//   Timer1): how long each tick holds the window's thread, from its first
//   READBYTE to its end, and how many bytes it reads; the event loop's
//   longest wait for a 10 ms probe timer beside it
//   relayctl watch: how far past --timeout 2 it ends, its CPU use meanwhile,
//   and from SIGTERM to the line's lock let go and to its exit
//
// reader_flood_bench [seconds of Sorbel's ticks, default 10] [signal rounds, default 10]

#include "bench/common/figure_table.h"
#include "bench/common/process_stats.h"
#include "inputbridge/window/form1.h"
#include "relayctl/command_line.h"
#include "relayctl/line_keys.h"
#include "relayctl/state_store.h"
#include "relaylink/library_binding.h"
#include "tests/support/child_process.h"
#include "tests/support/line_flood.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
using relaybench::testing::ChildProcess;
using relaybench::testing::ChildStreams;
using relaybench::testing::TcpFlood;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Milliseconds elapsed since t on the steady clock, as a double.
double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The library's line, timing each tick from its first read to its end.
class TickTimer final : public relaylink::SerialLine {
public:
    // Holds a reference only, so inner must outlive this object.
    explicit TickTimer(relaylink::SerialLine& inner)
        : m_inner(inner)
    { }
    int OPENCOM(const char* modeText) override { return m_inner.OPENCOM(modeText); }
    void CLOSECOM() override { m_inner.CLOSECOM(); }
    void SENDBYTE(int value) override { m_inner.SENDBYTE(value); }
    int READBYTE() override
    {
        // The first read of a tick starts the timer, so a tick's time runs from its first READBYTE
        // to endTick.
        if (m_reads++ == 0)
            m_started.start();
        return m_inner.READBYTE();
    }
    // Records nothing for a tick with no reads, then resets the count for the next tick.
    void endTick()
    {
        if (m_reads > 0) {
            reads.push_back(m_reads);
            tickMs.push_back(static_cast<double>(m_started.nsecsElapsed()) / 1e6);
        }
        m_reads = 0;
    }
    // Stored as doubles so that benchfig::quantile can take them directly.
    std::vector<double> reads;
    std::vector<double> tickMs;

private:
    relaylink::SerialLine& m_inner;
    int m_reads = 0;
    QElapsedTimer m_started;
};

int sorbelTicks(QApplication& app, int seconds)
{
    TcpFlood flood;
    // COM1 must point at the flood before Form_Load opens the line through the binding.
    setenv("RELAYBENCH_COM1", flood.url().c_str(), 1);
    relaylink::LibraryBinding binding("MERIK");
    TickTimer line(binding);
    QStringList messages;
    inputbridge::Form1 form(line, [&messages](const QString& text) { messages << text; });
    form.Form_Load();
    // Form1 reports through the message callback; any message here means the line did not open, so
    // there is nothing to measure.
    if (!messages.isEmpty()) {
        std::fprintf(stderr, "reader_flood_bench: the flood's line did not open\n");
        return 1;
    }
    // Closes out the reads Form_Load made, which are then cleared so that only Timer1's ticks are
    // counted.
    line.endTick(); // the query round
    line.reads.clear();
    line.tickMs.clear();
    auto* timer1 = form.findChild<QTimer*>(QStringLiteral("Timer1"));
    // Qt calls slots in the order they were connected, so this runs after slots Form1 had already
    // connected to Timer1 and ends each tick after its handler.
    QObject::connect(timer1, &QTimer::timeout, &form, [&line] { line.endTick(); });

    // The event loop's own view: how late a 10 ms timer beside the ticks fires.
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QElapsedTimer sinceProbe;
    double longestGapMs = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // The interval between firings is nominally 10 ms; anything longer is time the event loop
        // was held elsewhere, such as in a tick.
        longestGapMs = std::max(longestGapMs, static_cast<double>(sinceProbe.nsecsElapsed()) / 1e6);
        sinceProbe.start();
    });
    sinceProbe.start();
    probe.start();
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();
    probe.stop();
    form.close();

    benchfig::printFigure("sorbel.flood_tcp_ticks", static_cast<double>(line.tickMs.size()),
                          "ticks");
    benchfig::printFigure("sorbel.flood_tcp_tick_median", benchfig::quantile(line.tickMs, 0.5),
                          "ms");
    // Quantile 1.0 is the maximum: the rank is (n - 1) + 0.5, which truncates to n - 1.
    benchfig::printFigure("sorbel.flood_tcp_tick_max", benchfig::quantile(line.tickMs, 1.0), "ms",
                          "< 5 ms");
    benchfig::printFigure("sorbel.flood_tcp_bytes_per_tick_max",
                          benchfig::quantile(line.reads, 1.0), "bytes", "960");
    benchfig::printFigure("sorbel.flood_tcp_event_loop_gap_max", longestGapMs, "ms", "10 ms probe");
    std::fprintf(stderr, "reader_flood_bench: the flood sent %.1f MB\n",
                 static_cast<double>(flood.bytesSent()) / 1e6);
    return 0;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int relayctlWatch(int rounds)
{
    std::string pattern = (fs::temp_directory_path() / "reader-flood-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the directory it created.
    if (!::mkdtemp(pattern.data()))
        return 1;
    const std::string runtime = pattern;
    // XDG_RUNTIME_DIR points into the new directory; the lock path below is built under the same
    // directory.
    const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime},
                                                 {"RELAYBENCH_COM1", "/nonexistent/bench-com1"}};
    TcpFlood flood;
    std::string error;
    const auto keys = relayctl::lineKeys(*relayctl::parsePortName(flood.url(), error), error);
    if (!keys) {
        std::fprintf(stderr, "reader_flood_bench: %s\n", error.c_str());
        return 1;
    }
    const std::string lockPath
        = runtime + "/relaybench/" + relayctl::fileStem(keys->front()) + ".lock";
    // Each run writes its stdout to a freshly truncated runtime/out and its stderr to /dev/null.
    // The parent's copies of both descriptors are closed once the child exists.
    const auto start = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{"--port", flood.url(), "watch"};
        all.insert(all.end(), args.begin(), args.end());
        const int out = ::open((runtime + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int devnull = ::open("/dev/null", O_WRONLY);
        auto child = std::make_unique<ChildProcess>(RELAYCTL_PATH, all, env,
                                                    ChildStreams{-1, out, devnull, {}});
        ::close(out);
        ::close(devnull);
        return child;
    };

    // Past the timeout: five runs of --timeout 2.
    std::vector<double> overrunMs, cpuShare;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        auto watch = start({"--timeout", "2"});
        double cpu = 0;
        // Polls CPU every 20 ms while the child runs, keeping the last reading, since cpuSeconds
        // gives 0 once the process is gone. The loop stops after 60 s at most.
        while (watch->running() && msSince(t0) < 60'000) {
            cpu = benchfig::cpuSeconds(watch->pid());
            std::this_thread::sleep_for(20ms);
        }
        const auto status = watch->waitForExit(0ms);
        const double took = msSince(t0);
        if (!status || *status != 0)
            std::fprintf(stderr, "reader_flood_bench: watch --timeout 2 ended with %d\n",
                         status.value_or(-1));
        // Overrun past the 2 s timeout; for example, a run of 2150 ms counts as 150 ms.
        overrunMs.push_back(took - 2000.0);
        // CPU seconds over wall seconds as a percent; for example, 0.3 s over 2.15 s is about 14
        // %.
        cpuShare.push_back(100.0 * cpu / (took / 1000.0));
    }
    benchfig::printFigure("relayctl.watch_flood_tcp_past_timeout_max",
                          benchfig::quantile(overrunMs, 1.0), "ms",
                          "start + query round + close; 5 ms resolution");
    benchfig::printFigure("relayctl.watch_flood_tcp_cpu_max", benchfig::quantile(cpuShare, 1.0),
                          "% of a core", "-");

    // SIGTERM while it reads the flood.
    std::vector<double> unlockedMs, exitedMs;
    for (int i = 0; i < rounds; ++i) {
        auto watch = start({"--timeout", "60"});
        const auto readingBy = Clock::now() + 20s;
        // Waits until watch has printed an " input " line, meaning it is reading the flood, or
        // until 20 s pass or it exits.
        while (slurp(runtime + "/out").find(" input ") == std::string::npos
               && Clock::now() < readingBy && watch->running())
            std::this_thread::sleep_for(5ms);
        // The extra delay grows by 37 ms each round, so the signal lands at different points of
        // the reading: 50 ms in round 0, 161 ms in round 3.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * i)); // into the reading
        // Opened before the signal. flock with LOCK_NB succeeds only once watch has let go of its
        // lock, and is retried every 200 µs. If the open fails, the loop is skipped and the time
        // recorded is just the time since the signal.
        const int lock = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        const auto signalled = Clock::now();
        watch->signal(SIGTERM);
        while (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0 && msSince(signalled) < 60'000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        unlockedMs.push_back(msSince(signalled));
        if (lock >= 0)
            ::close(lock);
        const auto status = watch->waitForExit(60s);
        exitedMs.push_back(msSince(signalled));
        // The expected status is 128 + SIGTERM, which is 143 on Linux.
        if (!status || *status != 128 + SIGTERM)
            std::fprintf(stderr, "reader_flood_bench: watch after SIGTERM ended with %d\n",
                         status.value_or(-1));
    }
    benchfig::printFigure("relayctl.watch_flood_tcp_sigterm_to_unlock_median",
                          benchfig::quantile(unlockedMs, 0.5), "ms");
    benchfig::printFigure("relayctl.watch_flood_tcp_sigterm_to_unlock_max",
                          benchfig::quantile(unlockedMs, 1.0), "ms", "< 100 ms");
    benchfig::printFigure("relayctl.watch_flood_tcp_sigterm_to_exit_max",
                          benchfig::quantile(exitedMs, 1.0), "ms", "< 100 ms; 5 ms resolution");
    fs::remove_all(runtime);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // Both arguments are clamped to at least 1.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    // The last argument 0 leaves a platform the caller already chose in place.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // A failure in the Sorbel part ends the run before relayctl is measured.
    if (const int failed = sorbelTicks(app, seconds))
        return failed;
    return relayctlWatch(rounds);
}
