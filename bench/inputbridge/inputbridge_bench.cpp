// Figures for the input bridge, taken with the real serial library against the
// bench simulator. Prints FIGURE lines; never passes or fails on time.
//
//   ReadAllInputs with a module that answers at once, and with 9600-baud
//   pacing (four queries and four answers, 8N1: 8 bytes x 1.04 ms on the wire);
//   one tick of Timer1 with no byte waiting (how long it holds the window's
//   thread); CPU use of the running Sorbel program, idle and while inputs change.

#include "benchsim_process.h"
#include "child_process.h"
#include "figure_table.h"
#include "process_stats.h"
#include "form1.h"
#include "library_binding.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using relaybench::testing::BenchsimProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

template <typename Fn>
std::vector<double> timeEach(int count, Fn&& fn)
{
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        fn();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return us;
}

void printSpread(const std::string& name, const std::vector<double>& us, double scale,
                 const std::string& unit, const std::string& goal)
{
    benchfig::printFigure(name + ", median", benchfig::quantile(us, 0.5) / scale, unit, goal);
    benchfig::printFigure(name + ", p95", benchfig::quantile(us, 0.95) / scale, unit, goal);
}

// Whether the input table holds the simulator's inputs (so the timings are of
// real answers, not of read waits that ran out).
bool shows(const inputbridge::Form1& form, const std::string& inputs)
{
    std::string table;
    for (int i = 0; i < 30; ++i)
        table += form.inputState().isOn(i) ? '1' : '0';
    if (table == inputs)
        return true;
    std::fprintf(stderr, "inputbridge_bench: table %s, simulator %s\n", table.c_str(), inputs.c_str());
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);

    BenchsimProcess plain({"--quiet"});
    BenchsimProcess paced({"--quiet", "--pace"});
    setenv("RELAYBENCH_COM1", plain.slavePath(1).c_str(), 1);
    setenv("RELAYBENCH_COM2", paced.slavePath(1).c_str(), 1);
    plain.command("inputs 101100111000011110000011111000");
    paced.command("inputs 010011000111100001111100000111");

    relaylink::LibraryBinding line("MERIK");
    QStringList messages;
    inputbridge::Form1 form(line, [&messages](const QString& text) { messages << text; });
    form.Form_Load();
    if (!messages.isEmpty()) {
        std::fprintf(stderr, "inputbridge_bench: COM1 did not open\n");
        return 1;
    }
    auto* timer = form.findChild<QTimer*>(QStringLiteral("Timer1"));
    timer->stop(); // the benchmark calls the routines itself

    // Full query, module answering at once.
    form.ReadAllInputs();
    const auto plainUs = timeEach(500, [&] { form.ReadAllInputs(); });
    if (!shows(form, "101100111000011110000011111000"))
        return 1;
    printSpread("ReadAllInputs, module answers at once", plainUs, 1000.0, "ms", "< 5");

    // One tick with no byte waiting.
    const auto tickUs = timeEach(20000, [&] { form.Timer1_Timer(); });
    printSpread("Timer1 tick, no byte waiting", tickUs, 1.0, "us", "< 1000");

    // Full query against a line paced at 9600 baud, 8N1.
    form.findChild<QPushButton*>(QStringLiteral("CommandCOM2"))->click();
    timer->stop();
    if (!messages.isEmpty()) {
        std::fprintf(stderr, "inputbridge_bench: COM2 did not open\n");
        return 1;
    }
    std::this_thread::sleep_for(50ms);
    std::vector<double> pacedUs;
    for (int i = 0; i < 100; ++i) {
        const auto one = timeEach(1, [&] { form.ReadAllInputs(); });
        pacedUs.push_back(one.front());
        std::this_thread::sleep_for(5ms); // let the paced line fall idle between queries
    }
    if (!shows(form, "010011000111100001111100000111"))
        return 1;
    printSpread("ReadAllInputs, 9600 baud paced", pacedUs, 1000.0, "ms", "< 13.8 (1.5 x 9.2)");
    form.close();

    // The program itself: CPU per second, idle and with five input changes a
    // second (one event byte each).
    // Offscreen, on the plain line; stopped (SIGTERM, then SIGKILL) at the end.
    relaybench::testing::ChildProcess sorbelProcess(
        SORBEL_PATH, {},
        {{"QT_QPA_PLATFORM", "offscreen"}, {"RELAYBENCH_COM1", plain.slavePath(1)}});
    const pid_t sorbel = sorbelProcess.pid();
    std::this_thread::sleep_for(1500ms); // start-up, load and first query
    const double idleStart = benchfig::cpuSeconds(sorbel);
    std::this_thread::sleep_for(10s);
    const double idle = (benchfig::cpuSeconds(sorbel) - idleStart) / 10.0;
    benchfig::printFigure("Sorbel CPU, idle", 100.0 * idle, "% of a core", "< 1");

    const double busyStart = benchfig::cpuSeconds(sorbel);
    const auto busyFrom = Clock::now();
    for (int i = 0; i < 50; ++i) {
        plain.command((i % 2 ? "off " : "on ") + std::to_string(1 + i % 30));
        std::this_thread::sleep_for(200ms);
    }
    const double busySeconds = std::chrono::duration<double>(Clock::now() - busyFrom).count();
    benchfig::printFigure("Sorbel CPU, 5 input changes/s", 100.0 * (benchfig::cpuSeconds(sorbel) - busyStart) / busySeconds,
                          "% of a core", "< 1");
    return 0;
}
