// The bridge window (Form1) on the real serial library (libMERIK.so, by its
// bare name) against a paced benchsim line under faults. During each fault
// the inputs keep changing and the port button is pressed once; the window
// must keep answering and use little CPU, and once the fault is over the
// relay card takes only whole frames and the next port button shows the
// module's real inputs in the boxes, the table and relay card 1.
//
// Relays 1..8 of card 1 are assigned inputs 1..8, so card 1's relay byte is
// the module's answer to query 32 whenever the bridge follows the module.
#include "tests/e2e/faults/fault_watch.h"
#include "inputbridge/window/form1.h"
#include "tests/support/form1_view.h"
#include "relaylink/library_binding.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

using inputbridge::Form1;
using namespace faulttest;

namespace {

// Catches a frozen window or a busy loop; the measured figures are printed.
constexpr double kMaxHoldMs = 2000;
constexpr double kMaxCpuShare = 0.5;

// The latest a fault row has the module answer (fault late 300).
constexpr double kLatestAnswerMs = 300;

// The read wait of the query rounds whose answers are checked: the load's and
// the port button's that shows the recovery. The query round takes the first
// byte after each query as its answer, so an answer that comes after the read
// wait is taken as the next query's: the boxes come out shifted by one group
// of eight, the first group clear. benchsim is our module, and on a loaded
// machine (the sanitizer stage beside other builds) it can answer later than
// the library's 100 ms: that is what made the flood row fail once. The checks
// are whether the bridge reads its module and recovers, not how fast the
// simulator is. The faults themselves meet the library's own 100 ms.
constexpr const char* kCheckedReadWaitMs = "5000";

// The query round of what runs under a checked read wait.
template <typename F>
void withCheckedReadWait(F what)
{
    qputenv("RELAYBENCH_READ_WAIT_MS", kCheckedReadWaitMs);
    what();
    qunsetenv("RELAYBENCH_READ_WAIT_MS");
}

std::string linkPath()
{
    return "/tmp/relaybench-bridge-faults-" + std::to_string(::getpid());
}

} // namespace

class BridgeFaults : public QObject {
    Q_OBJECT

    relaylink::LibraryBinding m_line{"MERIK"};
    QStringList m_messages;

    static QString boxes(Form1& form) { return relaybench::testing::shownInputs(form); }
    static QString table(Form1& form) { return relaybench::testing::inputTable(form); }
    static void pressPort(Form1& form)
    {
        form.findChild<QPushButton*>(QStringLiteral("CommandCOM1"))->click();
    }
    // Card 1's relay byte for the module's inputs with relays 1..8 on inputs 1..8.
    static int relayByteOf(const std::string& inputs)
    {
        int value = 0;
        for (int k = 0; k < 8; ++k)
            if (inputs.at(k) == '1')
                value |= 1 << k;
        return value;
    }

    std::unique_ptr<Form1> startBridge(BenchsimProcess& sim, const QStringList& texts)
    {
        qputenv("RELAYBENCH_COM1", QByteArray::fromStdString(linkPath()));
        auto form
            = std::make_unique<Form1>(m_line, [this](const QString& text) { m_messages << text; });
        for (int k = 0; k < 8; ++k)
            form->findChild<QLineEdit*>(QStringLiteral("Text1_%1").arg(k))->setText(texts.value(k));
        withCheckedReadWait([&] { form->Form_Load(); });
        (void)sim;
        return form;
    }

private slots:
    void init()
    {
        m_messages.clear();
        qunsetenv("RELAYBENCH_READ_WAIT_MS");
        for (int n = 2; n <= 4; ++n)
            qputenv(("RELAYBENCH_COM" + std::to_string(n)).c_str(), "/nonexistent/relaybench");
    }

    void recoversFromFault_data()
    {
        QTest::addColumn<QStringList>("faultOn");
        QTest::addColumn<int>("holdMs");
        QTest::addColumn<QStringList>("faultOff");
        QTest::addColumn<bool>("flood");
        // benchsim stopped this long while the port button that shows the
        // recovery asks its first query: a module that answers late.
        QTest::addColumn<int>("moduleHeldUpMs");
        // The operator presses the port button once during the fault; without
        // it a line that hung up must come back alone and carry events again
        // before the port button that shows the recovery.
        QTest::addColumn<bool>("portButton");
        QTest::newRow("stall of 5 s")
            << QStringList{"fault stall 5000"} << 6000 << QStringList{} << false << 0 << true;
        QTest::newRow("hang-up, plug")
            << QStringList{"hangup"} << 1500 << QStringList{"plug"} << false << 0 << true;
        QTest::newRow("hang-up, plug, no port button")
            << QStringList{"hangup"} << 1500 << QStringList{"plug"} << false << 0 << false;
        QTest::newRow("silent module")
            << QStringList{"mute on"} << 2000 << QStringList{"mute off"} << false << 0 << true;
        QTest::newRow("late answers") << QStringList{"fault late 300"} << 2000
                                      << QStringList{"fault late 0"} << false << 0 << true;
        QTest::newRow("doubled answers") << QStringList{"fault double on"} << 2000
                                         << QStringList{"fault double off"} << false << 0 << true;
        QTest::newRow("flood of random bytes for 30 s")
            << QStringList{} << 30000 << QStringList{} << true << 0 << true;
        QTest::newRow("module held up 150 ms at the recovery")
            << QStringList{} << 1000 << QStringList{} << false << 150 << true;
    }

    void recoversFromFault()
    {
        QFETCH(QStringList, faultOn);
        QFETCH(int, holdMs);
        QFETCH(QStringList, faultOff);
        QFETCH(bool, flood);
        QFETCH(int, moduleHeldUpMs);
        QFETCH(bool, portButton);

        BenchsimProcess sim({"--pace", "--link", linkPath()});
        sim.command("inputs 101000010000000000000000000001");
        QVERIFY(sim.askState());
        auto form = startBridge(sim, {"1", "2", "3", "4", "5", "6", "7", "8"});
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(boxes(*form), QStringLiteral("101000010000000000000000000001"));

        LoopProbe probe;
        CpuMeter cpu;
        std::mt19937 random(12345);
        for (const QString& c : faultOn)
            sim.command(c.toStdString());

        // The flood: random bytes to the bridge at about 90 % of line rate
        // (9600 8N1 carries 960 bytes a second), from a thread of its own.
        Flood flooding(sim, flood, 86, 777);

        // The inputs keep changing during the fault, and the port button is
        // pressed once in the middle of it.
        QElapsedTimer held;
        held.start();
        bool pressed = false;
        double pressMs = 0;
        while (held.elapsed() < holdMs) {
            sim.command("on " + std::to_string(1 + random() % 30));
            sim.command("off " + std::to_string(1 + random() % 30));
            if (portButton && !pressed && held.elapsed() > holdMs / 2) {
                pressMs = probe.timeApart([&] { pressPort(*form); });
                pressed = true;
            }
            QTest::qWait(300); // the stimulus: the inputs change every 300 ms
        }
        endFlood(flooding, sim, probe);
        // The port button pressed while the adapter was out found no device
        // and stopped the ticks.
        if (faultOn.contains("hangup") && portButton) {
            QCOMPARE(m_messages, QStringList{QStringLiteral("COM Interface Error")});
            QVERIFY(!form->findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
        }
        // Input 2 changes while the line is away: the bridge cannot know.
        const bool awayInput2 = boxes(*form).at(1) == '0';
        if (!portButton && faultOn.contains("hangup")) {
            QVERIFY(m_messages.isEmpty());
            QVERIFY(form->findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
            sim.command(awayInput2 ? "on 2" : "off 2");
        }
        for (const QString& c : faultOff)
            sim.command(c.toStdString());
        if (faultOff.contains("plug"))
            QVERIFY(waitTicking(sim, eventIs("plug"), 5000));
        if (!portButton && faultOff.contains("plug")) {
            // The library opened the new device by itself; an input that
            // changes now reaches its box and card 1 at the next ticks. The
            // library empties the device's input after the open, so a byte
            // the module sends before the line is up again can be thrown
            // away: the input changes only once the library says it is up.
            QVERIFY(waitTicking(sim, eventIs("opened"), 5000));
            const auto lineUpAgain = [this] {
                const auto r = m_line.LINEREPORT();
                return r && r->state == kSerialLineUp && r->returns >= 1;
            };
            QTRY_VERIFY_WITH_TIMEOUT(lineUpAgain(), 5000);
            // The module's input 5 may have changed while away as well; it
            // ends opposite to its box by a change of its own.
            const bool input5 = boxes(*form).at(4) == '0';
            const auto module = stateTicking(sim);
            QVERIFY(module);
            if ((stateWord(*module, "inputs").at(4) == '1') == input5)
                sim.command(input5 ? "off 5" : "on 5");
            sim.command(input5 ? "on 5" : "off 5");
            QTRY_COMPARE_WITH_TIMEOUT(boxes(*form).at(4), QChar(input5 ? '1' : '0'), 5000);
            const std::string shown = boxes(*form).toStdString();
            QCOMPARE(table(*form), QString::fromStdString(shown));
            const std::string want = std::to_string(relayByteOf(shown));
            QElapsedTimer settle;
            settle.start();
            std::optional<SimEvent> state;
            while (settle.elapsed() < 5000) {
                state = stateTicking(sim);
                QVERIFY(state);
                if (stateWord(*state, "cards") == want)
                    break;
                QTest::qWait(20);
            }
            QCOMPARE(stateWord(*state, "cards"), want);
            // Input 2 changed while the line was away: its box still shows
            // the old state, until the port button's query round below.
            QCOMPARE(boxes(*form).at(1), QChar(awayInput2 ? '0' : '1'));
            QCOMPARE(stateWord(*state, "inputs").at(1), awayInput2 ? '1' : '0');
            QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(", ")));
        }
        m_messages.clear(); // a port button on a hung-up line may have said so
        const auto recovered = stateTicking(sim);
        QVERIFY(recovered);
        const double recoveredAtMs = recovered->timeMs;

        // What the module still sends (late answers, the rest of the flood,
        // the last input changes) is on the line once benchsim's clock has
        // passed the time each byte was due, and then the next port button.
        QVERIFY(waitUntilSent(sim, kLatestAnswerMs));
        std::thread release;
        if (moduleHeldUpMs > 0) {
            ::kill(sim.pid(), SIGSTOP);
            release = std::thread([&sim, moduleHeldUpMs] {
                // The stimulus: the module is held up this long.
                std::this_thread::sleep_for(std::chrono::milliseconds(moduleHeldUpMs));
                ::kill(sim.pid(), SIGCONT);
            });
        }
        withCheckedReadWait([&] { probe.timeApart([&] { pressPort(*form); }); });
        if (release.joinable())
            release.join();
        QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(", ")));
        auto state = stateTicking(sim);
        QVERIFY(state);
        const std::string inputs = stateWord(*state, "inputs");
        QCOMPARE(boxes(*form), QString::fromStdString(inputs));
        QCOMPARE(table(*form), QString::fromStdString(inputs));

        // Card 1 follows the module again, and every frame reached it whole.
        const std::string want = std::to_string(relayByteOf(inputs));
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 5000) {
            state = stateTicking(sim);
            QVERIFY(state);
            if (stateWord(*state, "cards") == want)
                break;
            QTest::qWait(100);
        }
        QCOMPARE(stateWord(*state, "cards"), want);
        // Pulling the adapter may cut the frame under way: the cards see its
        // first bytes, then the next frame after the plug, and take both as
        // one broken frame. Every frame begun after the line was back is whole.
        QVERIFY2(errorsFrom(sim, recoveredAtMs) == 0, errorLines(sim).c_str());
        if (!faultOn.contains("hangup"))
            QVERIFY2(stateWord(*state, "errors") == "0", errorLines(sim).c_str());

        const double worst = probe.worstHoldMs();
        const double share = cpu.share();
        std::printf("FAULT\tbridge\t%s\tlongest hold %.1f ms (at %lld ms)"
                    "\tport button during it %.1f ms"
                    "\tCPU %.1f %%\n",
                    QTest::currentDataTag(), worst, static_cast<long long>(probe.worstAtMs()),
                    pressMs, share * 100);
        std::fflush(stdout);
        QVERIFY2(worst < kMaxHoldMs, qPrintable(QString::number(worst)));
        QVERIFY2(pressMs < kMaxHoldMs, qPrintable(QString::number(pressMs)));
        QVERIFY2(share < kMaxCpuShare, qPrintable(QString::number(share)));
        QVERIFY(form->close());
    }

    // A relay byte of 32..35 goes out as the fourth byte of card 1's frame.
    // A module that does not follow frames answers it as a query byte: the
    // bridge takes the answer, unasked, as an event byte at its next tick.
    // Relay 6 (weight 32) follows input 20, so switching input 20 on sends
    // relay byte 32, and the module answers with its inputs 1..8.
    void answerToARelayByteInAFrame_data()
    {
        QTest::addColumn<QString>("inputs");
        QTest::addColumn<QString>("shownAfter");
        // (Inputs 20 and 25 are switched on by the test.)
        // Inputs 1..8 all off: answer 0, no event byte, nothing changes.
        QTest::newRow("answer 0 dropped") << QStringLiteral("000000000000000000000000000000")
                                          << QStringLiteral("000000000000000000010000100000");
        // Inputs 2 and 7 on: answer 66 reads as "input 2 off".
        QTest::newRow("answer 66 clears input 2")
            << QStringLiteral("010000100000000000000000000000")
            << QStringLiteral("000000100000000000010000100000");
        // Inputs 1, 2 and 8 on: answer 131 reads as "input 3 on".
        QTest::newRow("answer 131 sets input 3")
            << QStringLiteral("110000010000000000000000000000")
            << QStringLiteral("111000010000000000010000100000");
    }

    void answerToARelayByteInAFrame()
    {
        QFETCH(QString, inputs);
        QFETCH(QString, shownAfter);

        BenchsimProcess sim({"--pace", "--link", linkPath()});
        sim.command("inputs " + inputs.toStdString());
        sim.command("fault inframe on");
        QVERIFY(sim.askState());
        auto form = startBridge(sim, {"0", "0", "0", "0", "0", "20", "0", "0"});
        QCOMPARE(boxes(*form), inputs);

        sim.consumeAll();
        sim.command("on 20");
        QVERIFY(waitTicking(sim, eventIs("frame", {"1", "32"}), 3000));
        // The unasked answer went out when the frame's fourth byte came; input
        // 25 switched on now goes out after it, so once its box shows, the
        // bridge has read the answer too.
        sim.command("on 25");
        QTRY_COMPARE_WITH_TIMEOUT(boxes(*form), shownAfter, 5000);
        QCOMPARE(table(*form), shownAfter);
        auto state = stateTicking(sim);
        QVERIFY(state);
        // The frame itself reached the card whole.
        QCOMPARE(stateWord(*state, "cards"), std::string("32"));
        QVERIFY2(stateWord(*state, "errors") == "0", errorLines(sim).c_str());

        // The next port button shows the module as it is again.
        withCheckedReadWait([&] { pressPort(*form); });
        QCOMPARE(boxes(*form), QString::fromStdString(stateWord(*state, "inputs")));
        QVERIFY(form->close());
    }
};

QTEST_MAIN(BridgeFaults)
#include "bridge_faults_test.moc"
