// Figures for the input bridge, taken with the real serial library against the
// bench simulator. Prints FIGURE lines; never passes or fails on time.
//
//   ReadAllInputs with a module that answers at once, and with 9600-baud
//   pacing (four queries and four answers, 8N1: 8 bytes x 1.04 ms on the wire);
//   one tick of Timer1 with no byte waiting (how long it holds the window's
//   thread), with every text "0", with all eight assignments set, and with a
//   megabyte pasted into one box; the latency from an input switched in the
//   paced simulator to relay card 1's frame, over 200 switches at random
//   moments, and how long each SENDBYTE of those frames took (the relay output
//   must never wait for the line); CPU use of the running Sorbel program, idle and while inputs change.

#include "tests/support/benchsim_process.h"
#include "tests/support/program_window.h"
#include "tests/support/xvfb_display.h"
#include "bench/common/figure_table.h"
#include "bench/common/process_stats.h"
#include "inputbridge/window/form1.h"
#include "inputbridge/core/relay_assignment.h"
#include "relaylink/library_binding.h"
#include "seriallib/line_rules.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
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
    std::fprintf(stderr, "inputbridge_bench: table %s, simulator %s\n", table.c_str(),
                 inputs.c_str());
    return false;
}

void setTexts(inputbridge::Form1& form, const QStringList& texts)
{
    for (int k = 0; k < 8; ++k)
        form.findChild<QLineEdit*>(QStringLiteral("Text1_%1").arg(k))
            ->setText(texts.value(k, QStringLiteral("0")));
}

// A byte on the bridge's line, 9600 8N1.
const double kByteMs = [] {
    const LineMode bridge = lineModeStandard(1, 1);
    return static_cast<double>(lineByteNs(&bridge)) / 1e6;
}();

// Input 5, assigned to relay 1, switched on and off in the paced simulator at
// random moments; each time, from the moment the simulator puts the event byte
// on the line to the moment the last byte of card 1's frame has arrived. Both
// times are the simulator's own. Runs on a thread of its own while the window's
// event loop ticks; gives the latencies in ms (fewer when a frame never came).
std::vector<double> switchLatencies(BenchsimProcess& sim, int switches)
{
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> pauseMs(0, 499);
    std::vector<double> latencies;
    bool on = false;
    for (int i = 0; i < switches; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
        on = !on;
        sim.command(std::string(on ? "on" : "off") + " 5");
        const auto event = sim.waitFor(eventIs("event", {on ? "133" : "69"}), 3s);
        const auto frame = sim.waitFor(eventIs("frame", {"1", on ? "1" : "0"}), 3s);
        if (!event || !frame) {
            std::fprintf(stderr, "inputbridge_bench: switch %d: no %s\n", i,
                         event ? "frame" : "event byte");
            continue;
        }
        // event: the byte has reached the program; frame: its first byte has.
        latencies.push_back((frame->timeMs + 4 * kByteMs) - (event->timeMs - kByteMs));
    }
    return latencies;
}

// The library binding with every SENDBYTE timed while `recording` is on: how
// long the bridge's relay output waits in the library.
class TimedLine final : public relaylink::SerialLine {
public:
    explicit TimedLine(relaylink::SerialLine& inner)
        : m_inner(inner)
    { }
    int OPENCOM(const char* modeText) override { return m_inner.OPENCOM(modeText); }
    void CLOSECOM() override { m_inner.CLOSECOM(); }
    void SENDBYTE(int value) override
    {
        const auto start = Clock::now();
        m_inner.SENDBYTE(value);
        if (recording)
            sendUs.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    int READBYTE() override { return m_inner.READBYTE(); }

    bool recording = false;
    std::vector<double> sendUs;

private:
    relaylink::SerialLine& m_inner;
};

} // namespace

int main(int argc, char* argv[])
{
    constexpr int kSwitches = 200;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);

    BenchsimProcess plain({"--quiet"});
    BenchsimProcess paced({"--quiet", "--pace"});
    setenv("RELAYBENCH_COM1", plain.slavePath(1).c_str(), 1);
    setenv("RELAYBENCH_COM2", paced.slavePath(1).c_str(), 1);
    plain.command("inputs 101100111000011110000011111000");
    paced.command("inputs 010011000111100001111100000111");

    relaylink::LibraryBinding binding("MERIK");
    TimedLine line(binding);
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

    // One tick with no byte waiting: every text "0", then all eight relays
    // assigned (inputs 1..8; the first of these ticks sends card 1's frame).
    const auto tickUs = timeEach(20000, [&] { form.Timer1_Timer(); });
    printSpread("Timer1 tick, no byte waiting, texts \"0\"", tickUs, 1.0, "us", "< 1000");
    setTexts(form, {"1", "2", "3", "4", "5", "6", "7", "8"});
    const auto assignedUs = timeEach(20000, [&] { form.Timer1_Timer(); });
    printSpread("Timer1 tick, all eight assigned", assignedUs, 1.0, "us", "< 1000");
    std::printf("relay byte %d\n", form.lastRelayByte());
    // A megabyte pasted into one box, in the slowest forms for the reader: all
    // blanks before the number, or all digits of it. The box keeps its first
    // 32767 characters (QLineEdit's length limit).
    const QString blanks = QString(1 << 20, QChar(' ')) + QStringLiteral("5");
    const QString digits = QStringLiteral("1") + QString(1 << 20, QChar('0'));
    for (const auto& [name, text] : {std::pair{"blanks", blanks}, std::pair{"digits", digits}}) {
        setTexts(form, {text, "2", "3", "4", "5", "6", "7", "8"});
        const auto bigUs = timeEach(500, [&] { form.Timer1_Timer(); });
        printSpread(std::string("Timer1 tick, a pasted megabyte of ") + name + " in one box", bigUs,
                    1000.0, "ms", "< 1");
    }
    // The step without a window: eight texts of a megabyte each.
    {
        const std::string big[2]
            = {std::string(1 << 20, ' ') + "5", "1" + std::string(1 << 20, '0')};
        for (int kind = 0; kind < 2; ++kind) {
            inputbridge::AssignmentTexts texts;
            texts.fill(big[kind]);
            inputbridge::InputState table;
            int relayByte = 0;
            const auto stepUs
                = timeEach(50, [&] { relayByte += inputbridge::assignedRelayByte(texts, table); });
            printSpread(std::string("relay assignment alone, eight 1 MB texts of ")
                            + (kind ? "digits" : "blanks"),
                        stepUs, 1000.0, "ms", "-");
        }
    }
    setTexts(form, {});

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

    // Input switched in the simulator until card 1's frame has arrived, with
    // the window ticking on its own timer on a paced line that reports events.
    BenchsimProcess watched({"--pace"});
    setenv("RELAYBENCH_COM3", watched.slavePath(1).c_str(), 1);
    setTexts(form, {"5"});
    form.findChild<QPushButton*>(QStringLiteral("CommandCOM3"))->click();
    if (!messages.isEmpty()) {
        std::fprintf(stderr, "inputbridge_bench: COM3 did not open\n");
        return 1;
    }
    std::vector<double> latencies;
    line.recording = true; // from here on the window sends relay frames only
    std::thread switcher([&] {
        latencies = switchLatencies(watched, kSwitches);
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    switcher.join();
    line.recording = false;
    benchfig::printFigure("relay output SENDBYTE, median", benchfig::quantile(line.sendUs, 0.5),
                          "us", "never waits (< 1000)");
    benchfig::printFigure("relay output SENDBYTE, p99", benchfig::quantile(line.sendUs, 0.99), "us",
                          "never waits (< 1000)");
    benchfig::printFigure("relay output SENDBYTE, max", benchfig::quantile(line.sendUs, 1.0), "us",
                          "never waits (< 1000)");
    benchfig::printFigure("relay output SENDBYTE calls", static_cast<double>(line.sendUs.size()),
                          "calls", "5 a frame");
    benchfig::printFigure("input switched to card 1's frame, median",
                          benchfig::quantile(latencies, 0.5), "ms", "-");
    benchfig::printFigure("input switched to card 1's frame, max",
                          benchfig::quantile(latencies, 1.0), "ms", "< 506 (500 + 6)");
    // The same without the event byte's own line time: from the moment the
    // program could first read it.
    std::vector<double> fromArrival = latencies;
    for (double& ms : fromArrival)
        ms -= kByteMs;
    benchfig::printFigure("event byte at Sorbel to card 1's frame, max",
                          benchfig::quantile(fromArrival, 1.0), "ms", "< 506 (500 + 6)");
    benchfig::printFigure("switches whose frame came", static_cast<double>(latencies.size()),
                          "of " + std::to_string(kSwitches), std::to_string(kSwitches));
    form.close();

    // The program itself: CPU per second, idle and with five input changes a
    // second (one event byte each). Under an X display of its own, on the
    // plain line; stopped (SIGTERM, then SIGKILL) at the end. Its window shows
    // once the load, the first query included, is done.
    relaybench::testing::XvfbDisplay display;
    relaybench::testing::ProgramSetup setup;
    setup.ports[0] = plain.slavePath(1);
    relaybench::testing::ProgramWindow sorbelProgram(
        display, relaybench::testing::WindowProgram::Sorbel, SORBEL_PATH, setup);
    if (sorbelProgram.window() == 0) {
        std::fprintf(stderr, "inputbridge_bench: Sorbel did not show its window\n");
        return 1;
    }
    const pid_t sorbel = sorbelProgram.pid();
    const double idleStart = benchfig::cpuSeconds(sorbel);
    std::this_thread::sleep_for(10s); // the time measured
    const double idle = (benchfig::cpuSeconds(sorbel) - idleStart) / 10.0;
    benchfig::printFigure("Sorbel CPU, idle", 100.0 * idle, "% of a core", "< 1");

    const double busyStart = benchfig::cpuSeconds(sorbel);
    const auto busyFrom = Clock::now();
    for (int i = 0; i < 50; ++i) {
        plain.command((i % 2 ? "off " : "on ") + std::to_string(1 + i % 30));
        std::this_thread::sleep_for(200ms);
    }
    const double busySeconds = std::chrono::duration<double>(Clock::now() - busyFrom).count();
    benchfig::printFigure("Sorbel CPU, 5 input changes/s",
                          100.0 * (benchfig::cpuSeconds(sorbel) - busyStart) / busySeconds,
                          "% of a core", "< 1");
    return 0;
}
