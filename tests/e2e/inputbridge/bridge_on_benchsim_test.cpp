// End to end: Form1 with the real serial library (libMERIK.so, by its bare
// name) on a benchsim line, and the Sorbel program on one, operated through its
// window under an Xvfb of the test's own (ProgramWindow). Inputs switched in
// the simulator must show in the boxes within a tick and switch relay card 1's
// relays as assigned; bytes the module sent while the port was closed must not
// be taken as answers to the first query. Under a flood (a network line or a
// pseudo-terminal delivering far more than 9600 baud) each tick reads a
// bounded share and is soon back in the event loop.
#include "tests/support/benchsim_process.h"
#include "tests/support/line_flood.h"
#include "tests/support/program_window.h"
#include "tests/support/xvfb_display.h"
#include "inputbridge/window/form1.h"
#include "tests/support/form1_view.h"
#include "relaylink/library_binding.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <cstdlib>
#include <memory>

using inputbridge::Form1;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::ProgramSetup;
using relaybench::testing::ProgramWindow;
using relaybench::testing::SimEvent;
using relaybench::testing::WindowProgram;
using relaybench::testing::XvfbDisplay;
using namespace std::chrono_literals;

namespace {

// Generous: a tick is 500 ms; machines are shared.
constexpr int kTickWaitMs = 3000;

// The library's line, counting the reads of each tick: the first read of a
// tick marks its start, the test's own slot on Timer1 (connected after the
// window's, so run after the tick) its end.
class TickCounter final : public relaylink::SerialLine {
public:
    explicit TickCounter(relaylink::SerialLine& inner)
        : m_inner(inner)
    { }
    int OPENCOM(const char* modeText) override { return m_inner.OPENCOM(modeText); }
    void CLOSECOM() override { m_inner.CLOSECOM(); }
    void SENDBYTE(int value) override { m_inner.SENDBYTE(value); }
    int READBYTE() override
    {
        if (m_reads++ == 0)
            m_started.start();
        return m_inner.READBYTE();
    }
    // Ends the tick: its reads and how long it held the thread.
    void endTick()
    {
        reads.push_back(m_reads);
        tickMs.push_back(m_reads ? static_cast<double>(m_started.nsecsElapsed()) / 1e6 : 0.0);
        m_reads = 0;
    }
    void forget() { m_reads = 0; }
    std::vector<int> reads;
    std::vector<double> tickMs;

private:
    relaylink::SerialLine& m_inner;
    int m_reads = 0;
    QElapsedTimer m_started;
};

} // namespace

class BridgeOnBenchsim : public QObject {
    Q_OBJECT

    // One binding for the whole process, as in the program: the library holds
    // one port.
    relaylink::LibraryBinding m_line{"MERIK"};
    QStringList m_messages;

    std::unique_ptr<Form1> makeForm()
    {
        return std::make_unique<Form1>(m_line, [this](const QString& text) { m_messages << text; });
    }
    static QString shown(Form1& form) { return relaybench::testing::shownInputs(form); }
    static QString table(Form1& form) { return relaybench::testing::inputTable(form); }
    // qputenv, not setenv: QtTest's watchdog thread reads the environment
    // under Qt's lock, and an unlocked setenv can pull it away under it.
    static void pointPort(int n, const std::string& device)
    {
        qputenv(("RELAYBENCH_COM" + std::to_string(n)).c_str(), QByteArray::fromStdString(device));
    }
    // Waits for the four queries of one ReadAllInputs and gives their answers.
    static std::vector<int> queryAnswers(BenchsimProcess& sim, int line)
    {
        std::vector<int> answers;
        for (int q = 32; q <= 35; ++q) {
            auto e = sim.waitFor(eventIs("query", {std::to_string(q)}, line), 5s);
            if (!e || e->args.size() < 2)
                return answers;
            answers.push_back(std::stoi(e->args[1]));
        }
        return answers;
    }

    // Like sim.waitFor, but the window's timer keeps ticking meanwhile.
    static std::optional<SimEvent> waitTicking(BenchsimProcess& sim,
                                               const std::function<bool(const SimEvent&)>& pred)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            if (auto e = sim.waitFor(pred, 0ms))
                return e;
            if (waited.elapsed() > kTickWaitMs)
                return std::nullopt;
            QTest::qWait(10);
        }
    }

private slots:
    void init()
    {
        m_messages.clear();
        // No test may reach a real serial port.
        for (int n = 1; n <= 4; ++n)
            pointPort(n, "/nonexistent/relaybench-com" + std::to_string(n));
        // benchsim is the module, and a loaded machine can hold it past the
        // library's 100 ms read wait; a late answer would be taken as the next
        // query's. These tests check what the bridge reads, not how fast the
        // simulator answers, so every query round here (the Sorbel program's
        // too: it inherits this) waits up to 5 s.
        qputenv("RELAYBENCH_READ_WAIT_MS", "5000");
    }

    void inputsSwitchedInTheSimulatorShowWithinATick()
    {
        BenchsimProcess sim;
        sim.command("inputs 100000000000000000000000000001");
        QVERIFY(sim.askState(1));
        pointPort(1, sim.slavePath(1));

        auto form = makeForm();
        form->Form_Load();
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(queryAnswers(sim, 1), (std::vector<int>{1, 0, 0, 32}));
        QCOMPARE(shown(*form), QStringLiteral("100000000000000000000000000001"));
        QVERIFY(form->findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());

        sim.command("on 5");
        QTRY_COMPARE_WITH_TIMEOUT(shown(*form), QStringLiteral("100010000000000000000000000001"),
                                  kTickWaitMs);
        sim.command("off 1");
        sim.command("on 17");
        QTRY_COMPARE_WITH_TIMEOUT(shown(*form), QStringLiteral("000010000000000010000000000001"),
                                  kTickWaitMs);
        // Several changes between two ticks arrive in order; the last one wins.
        sim.command("on 3");
        sim.command("off 3");
        sim.command("off 30");
        sim.command("on 30");
        sim.command("on 24");
        QTRY_COMPARE_WITH_TIMEOUT(shown(*form), QStringLiteral("000010000000000010000001000001"),
                                  kTickWaitMs);
        QCOMPARE(table(*form), shown(*form));

        QVERIFY(form->close());
        QCOMPARE(form->inputState().entry(30), 0.0);
    }

    // Relay card 1 on the simulated line follows the assigned inputs: one
    // frame per change of the relay byte, to card 1 only.
    void inputsSwitchedInTheSimulatorSwitchCard1sRelays()
    {
        BenchsimProcess sim;
        sim.command("inputs 000000000000000000000000000001");
        QVERIFY(sim.askState(1));
        pointPort(1, sim.slavePath(1));

        auto form = makeForm();
        const QStringList texts{"3", "30", "0", "3", "0", "0", "7", "31"};
        for (int k = 0; k < 8; ++k)
            form->findChild<QLineEdit*>(QStringLiteral("Text1_%1").arg(k))->setText(texts[k]);
        form->Form_Load();
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(queryAnswers(sim, 1), (std::vector<int>{0, 0, 0, 32}));

        // The window's ticks need the event loop: wait for each frame while it runs.
        const auto frame = [&sim](int relayByte) {
            return waitTicking(sim, eventIs("frame", {"1", std::to_string(relayByte)}));
        };
        // Input 30 was on at the query: relay 2 at the first tick.
        QVERIFY(frame(2));
        sim.command("on 3"); // relays 1 and 4
        QVERIFY(frame(2 + 1 + 8));
        sim.command("on 7");
        QVERIFY(frame(2 + 1 + 8 + 64));
        sim.command("off 30");
        QVERIFY(frame(1 + 8 + 64));
        // Input 31 does not exist; unassigned inputs change nothing.
        sim.command("on 5");
        sim.command("on 29");
        // The tick that shows them ran the relay assignment too.
        QTRY_VERIFY_WITH_TIMEOUT(shown(*form).at(4) == '1' && shown(*form).at(28) == '1',
                                 kTickWaitMs);
        sim.command("off 3");
        QVERIFY(frame(64));

        auto state = sim.askState();
        QVERIFY(state);
        QVERIFY(state->args.size() >= 5);
        QCOMPARE(state->args[1], std::string("64"));
        // Exactly one frame per change, all to card 1, none to cards 2..4.
        int frames = 0;
        for (const SimEvent& e : sim.events()) {
            if (!eventIs("frame", {}, 1)(e))
                continue;
            ++frames;
            QCOMPARE(e.args.at(0), std::string("1"));
        }
        QCOMPARE(frames, 5);
        QVERIFY2(state->raw.find("errors 0 ") != std::string::npos, state->raw.c_str());
        QVERIFY(form->close());
    }

    // The module reports changes while the bridge is not listening; when the
    // bridge opens the port, those old event bytes are gone and the boxes show
    // the module's real state from the query.
    void bytesSentWhileThePortWasClosedAreNotAnswers()
    {
        BenchsimProcess sim({"--lines", "2"});
        pointPort(1, sim.slavePath(1));
        pointPort(2, sim.slavePath(2));

        // Line 1, before anyone has opened it: an event byte for input 5 and
        // raw bytes that would read as "all inputs on".
        sim.command("L1 on 5");
        sim.command("L1 send 255 255 255 255");
        QVERIFY(sim.waitFor(eventIs("event", {"133"}), 5s));
        QVERIFY(sim.askState(1));

        auto form = makeForm();
        form->Form_Load();
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(queryAnswers(sim, 1), (std::vector<int>{16, 0, 0, 0}));
        QCOMPARE(shown(*form), QStringLiteral("000010000000000000000000000000"));
        QCOMPARE(table(*form), shown(*form));

        // Line 2 changes while the bridge listens on line 1: event bytes pile
        // up there. The COM2 button must show line 2 as it stands.
        sim.command("L2 on 9");
        sim.command("L2 on 26");
        sim.command("L2 off 9");
        sim.command("L2 send 200 131 255");
        QVERIFY(sim.askState(2));
        sim.consumeAll();
        form->findChild<QPushButton*>(QStringLiteral("CommandCOM2"))->click();
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(queryAnswers(sim, 2), (std::vector<int>{0, 0, 0, 2}));
        QCOMPARE(shown(*form), QStringLiteral("000000000000000000000000010000"));

        // And the ticks now follow line 2, not line 1.
        sim.command("L1 on 1");
        sim.command("L2 on 2");
        QTRY_COMPARE_WITH_TIMEOUT(shown(*form), QStringLiteral("010000000000000000000000010000"),
                                  kTickWaitMs);
        // Ticks after that one: line 1's report never shows, line 2's do.
        sim.command("L1 on 4");
        sim.command("L2 on 6");
        QTRY_COMPARE_WITH_TIMEOUT(shown(*form), QStringLiteral("010001000000000000000000010000"),
                                  kTickWaitMs);
        QVERIFY(form->close());
    }

    // A port the simulator holds nobody on: the message, and the boxes keep
    // what the former port showed.
    void failedPortChangeKeepsTheBoxes()
    {
        BenchsimProcess sim;
        sim.command("inputs 111000000000000000000000000000");
        QVERIFY(sim.askState(1));
        pointPort(1, sim.slavePath(1));
        auto form = makeForm();
        form->Form_Load();
        QCOMPARE(shown(*form), QStringLiteral("111000000000000000000000000000"));

        form->findChild<QPushButton*>(QStringLiteral("CommandCOM3"))->click();
        QCOMPARE(m_messages, QStringList{QStringLiteral("COM Interface Error")});
        QVERIFY(!form->findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
        QCOMPARE(shown(*form), QStringLiteral("111000000000000000000000000000"));

        // COM1 is free again: the bridge had closed it before trying COM3.
        form->findChild<QPushButton*>(QStringLiteral("CommandCOM1"))->click();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(shown(*form), QStringLiteral("111000000000000000000000000000"));
        QVERIFY(form->close());
    }

    void ticksUnderAFloodReadABoundedShare_data()
    {
        QTest::addColumn<bool>("network");
        QTest::newRow("tcp:// server on 127.0.0.1 sending random bytes") << true;
        QTest::newRow("pseudo-terminal flooded at 360 KB/s") << false;
    }

    // A tick reads at most one second of the line (960 bytes at 9600 8N1):
    // a flood no longer keeps it out of the event loop (it used to take a
    // median of 171 ms a tick on a tcp:// flood), and what it reads still
    // switches the boxes as reports would.
    void ticksUnderAFloodReadABoundedShare()
    {
        QFETCH(bool, network);
        std::optional<relaybench::testing::TcpFlood> tcp;
        std::optional<relaybench::testing::PtyFlood> pty;
        if (network) {
            tcp.emplace();
            pointPort(1, tcp->url());
        } else {
            pty.emplace(360'000);
            pointPort(1, pty->slavePath());
        }
        TickCounter counter(m_line);
        Form1 form(counter, [this](const QString& text) { m_messages << text; });
        form.Form_Load();
        QVERIFY(m_messages.isEmpty());
        counter.forget(); // the query round's reads
        auto* timer1 = form.findChild<QTimer*>(QStringLiteral("Timer1"));
        QVERIFY(timer1->isActive());
        connect(timer1, &QTimer::timeout, this, [&counter] { counter.endTick(); });

        constexpr int kTicks = 10;
        QTRY_VERIFY_WITH_TIMEOUT(counter.reads.size() >= kTicks, kTicks * kTickWaitMs);
        QVERIFY(form.close());
        const int most = *std::max_element(counter.reads.begin(), counter.reads.end());
        const int least = *std::min_element(counter.reads.begin(), counter.reads.end());
        std::vector<double> sorted = counter.tickMs;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        qInfo("[ figure ] flood ticks: reads %d..%d, median %.2f ms, max %.2f ms", least, most,
              median, sorted.back());
        QCOMPARE(most, 960); // the bound bit: the flood was there
        QVERIFY(least >= 1);
        QVERIFY2(median < 20.0, qPrintable(QStringLiteral("median tick %1 ms").arg(median)));
        // Random bytes include reports: the boxes follow what was read.
        QCOMPARE(table(form), shown(form));
        QVERIFY(table(form) != QString(30, QLatin1Char('0')));
    }

    // The program as shipped: it loads libMERIK.so by name, opens COM1 and
    // queries the module before its window shows, and termios is 8N1.
    void sorbelProgramQueriesOnStart()
    {
        BenchsimProcess sim;
        sim.command("inputs 100000001000000000000000000001");
        QVERIFY(sim.askState());
        XvfbDisplay display;
        ProgramSetup setup;
        setup.ports[0] = sim.slavePath(1);
        ProgramWindow sorbel(display, WindowProgram::Sorbel, SORBEL_PATH, setup);

        QCOMPARE(queryAnswers(sim, 1), (std::vector<int>{1, 1, 0, 32}));
        QVERIFY(sorbel.window() != 0);
        QCOMPARE(sorbel.messagesShown(), 0);
        const auto state = sim.askState();
        QVERIFY(state);
        QVERIFY2(state->raw.find("termios 9600 8N1") != std::string::npos, state->raw.c_str());
        QVERIFY(sorbel.running());
    }

    // The operator's way through the program's window: an assignment typed
    // into a text box counts at the next tick, a port button queries the
    // module again, and closing the window ends the program and sends nothing.
    void sorbelWindowTypedAssignmentAndPortButton()
    {
        BenchsimProcess sim;
        sim.command("inputs 000000100000000000000000000000"); // input 7 on
        QVERIFY(sim.askState());
        XvfbDisplay display;
        ProgramSetup setup;
        setup.ports[0] = sim.slavePath(1);
        ProgramWindow sorbel(display, WindowProgram::Sorbel, SORBEL_PATH, setup);
        QVERIFY(sorbel.window() != 0);
        QCOMPARE(queryAnswers(sim, 1), (std::vector<int>{64, 0, 0, 0}));

        // Relay 3 follows input 7, which is on: card 1 gets relay byte 4.
        QVERIFY(sorbel.typeInto("Text1_2", "7"));
        QVERIFY(sim.waitFor(eventIs("frame", {"1", "4"}), 5s));
        // Relay 8 follows input 30 as well ("30)" reads as 30).
        QVERIFY(sorbel.typeInto("Text1_7", "30)"));
        sim.command("on 30");
        QVERIFY(sim.waitFor(eventIs("frame", {"1", "132"}), 5s));
        // Another assignment replaces what the box held: relay 3 on input 8.
        QVERIFY(sorbel.typeInto("Text1_2", "8"));
        QVERIFY(sim.waitFor(eventIs("frame", {"1", "128"}), 5s));

        sim.command("inputs 000000010000000000000000000001"); // input 8 on, 7 off
        QVERIFY(sim.waitFor(eventIs("frame", {"1", "132"}), 5s));

        // The port button of the port in use closes, reopens and asks again.
        sim.consumeAll();
        QVERIFY(sorbel.click("CommandCOM1"));
        QCOMPARE(queryAnswers(sim, 1), (std::vector<int>{128, 0, 0, 32}));
        QCOMPARE(sorbel.messagesShown(), 0);

        QVERIFY(sorbel.requestClose());
        QCOMPARE(sorbel.waitForExit(10s), std::optional<int>(0));
        const auto state = sim.askState();
        QVERIFY(state);
        QVERIFY2(state->raw.find("cards 132 0 0 0 ") != std::string::npos, state->raw.c_str());
        QVERIFY2(state->raw.find("errors 0 ") != std::string::npos, state->raw.c_str());
    }
};

QTEST_MAIN(BridgeOnBenchsim)
#include "bridge_on_benchsim_test.moc"
