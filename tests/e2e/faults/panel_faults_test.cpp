// The relay panel window (RelaisWindow) on the real serial library
// (libTALVO.so, by its bare name) against a paced benchsim line under faults.
// The operator keeps ticking boxes during each fault and presses the port
// button once; the window must keep answering and use little CPU, and once
// the line is back the cards take only whole frames and carry the boxes.
#include "tests/e2e/faults/fault_watch.h"
#include "relaylink/library_binding.h"
#include "relaypanel/window/relais_window.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QtTest>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

using relaypanel::RelaisWindow;
using namespace faulttest;

namespace {

constexpr double kMaxHoldMs = 2000;
constexpr double kMaxCpuShare = 0.5;
// From the adapter's plug to the cards holding the boxes, when the library
// opens the line again by itself: its tries come at most 1 s apart, and a
// tick follows within 100 ms; the rest is room for a loaded machine.
constexpr double kMaxReturnMs = 3000;

std::string linkPath()
{
    return "/tmp/relaybench-panel-faults-" + std::to_string(::getpid());
}

} // namespace

class PanelFaults : public QObject {
    Q_OBJECT

    relaylink::LibraryBinding m_line{"TALVO"};
    QStringList m_messages;

    // The four relay bytes the boxes stand for, as the state line gives them.
    static std::string boxBytes(RelaisWindow& window)
    {
        std::string text;
        for (int card = 1; card <= 4; ++card) {
            int value = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (window.findChild<QCheckBox*>(QStringLiteral("Check%1").arg(8 * card - 7 + bit))
                        ->isChecked())
                    value |= 1 << bit;
            text += (card > 1 ? " " : "") + std::to_string(value);
        }
        return text;
    }
    static std::string cardBytes(const SimEvent& state)
    {
        std::string text;
        for (int i = 0; i < 4; ++i)
            text += (i ? " " : "") + stateWord(state, "cards", i);
        return text;
    }

private slots:
    void init()
    {
        m_messages.clear();
        qputenv("RELAYBENCH_COM1", QByteArray::fromStdString(linkPath()));
        for (int n = 2; n <= 4; ++n)
            qputenv(("RELAYBENCH_COM" + std::to_string(n)).c_str(), "/nonexistent/relaybench");
    }

    void recoversFromFault_data()
    {
        QTest::addColumn<QStringList>("faultOn");
        QTest::addColumn<int>("holdMs");
        QTest::addColumn<QStringList>("faultOff");
        QTest::addColumn<bool>("flood");
        // The operator presses the port button once during the fault and,
        // after a plug, once more; without it the line must come back alone.
        QTest::addColumn<bool>("portButton");
        QTest::newRow("stall of 5 s")
            << QStringList{"fault stall 5000"} << 5300 << QStringList{} << false << true;
        QTest::newRow("hang-up, plug")
            << QStringList{"hangup"} << 1500 << QStringList{"plug"} << false << true;
        QTest::newRow("hang-up, plug, no port button")
            << QStringList{"hangup"} << 1500 << QStringList{"plug"} << false << false;
        QTest::newRow("flood of random bytes for 30 s")
            << QStringList{} << 30000 << QStringList{} << true << true;
    }

    void recoversFromFault()
    {
        QFETCH(QStringList, faultOn);
        QFETCH(int, holdMs);
        QFETCH(QStringList, faultOff);
        QFETCH(bool, flood);
        QFETCH(bool, portButton);

        BenchsimProcess sim({"--pace", "--link", linkPath()});
        RelaisWindow window(m_line, [this](const QString& text) { m_messages << text; });
        window.Form_Load();
        QVERIFY(m_messages.isEmpty());
        QVERIFY(waitTicking(sim, eventIs("frame"), 3000));

        LoopProbe probe;
        CpuMeter cpu;
        std::mt19937 random(4242);
        for (const QString& c : faultOn)
            sim.command(c.toStdString());

        // Random bytes to the panel at about 90 % of line rate (9600 8N2
        // carries 872 bytes a second); the panel reads nothing.
        Flood flooding(sim, flood, 78, 99);

        QElapsedTimer held;
        held.start();
        bool pressed = false;
        double pressMs = 0;
        while (held.elapsed() < holdMs) {
            const int n = 1 + random() % 32;
            auto* box = window.findChild<QCheckBox*>(QStringLiteral("Check%1").arg(n));
            box->setChecked(!box->isChecked());
            if (portButton && !pressed && held.elapsed() > holdMs / 2) {
                pressMs = probe.timeApart(
                    [&] { window.findChild<QRadioButton*>(QStringLiteral("Option1"))->click(); });
                pressed = true;
            }
            QTest::qWait(300); // the stimulus: a box changes every 300 ms
        }
        endFlood(flooding, sim, probe);
        // The port button pressed while the adapter was out found no device.
        if (faultOn.contains("hangup") && portButton)
            QCOMPARE(m_messages, QStringList{QStringLiteral("COM1 Error")});
        if (!portButton && faultOff.contains("plug")) {
            // The cards still hold what they had at the hang-up; the boxes
            // must differ from it, or a return that sent nothing would pass.
            auto before = stateTicking(sim);
            QVERIFY(before);
            if (cardBytes(*before) == boxBytes(window))
                window.findChild<QCheckBox*>(QStringLiteral("Check1"))->toggle();
            before = stateTicking(sim);
            QVERIFY(before);
            QVERIFY(cardBytes(*before) != boxBytes(window));
        }
        for (const QString& c : faultOff)
            sim.command(c.toStdString());
        std::optional<SimEvent> plugged;
        if (faultOff.contains("plug"))
            QVERIFY((plugged = waitTicking(sim, eventIs("plug"), 5000)));
        if (plugged && !portButton) {
            const std::string want = boxBytes(window);
            QElapsedTimer waited;
            waited.start();
            // Two ticks' frames after the plug, and the cards on the boxes.
            std::optional<SimEvent> state;
            std::vector<SimEvent> frames;
            while (waited.elapsed() < 15000) {
                state = stateTicking(sim);
                QVERIFY(state);
                frames.clear();
                for (const SimEvent& e : sim.events())
                    if (e.timeMs >= plugged->timeMs && eventIs("frame")(e))
                        frames.push_back(e);
                if (cardBytes(*state) == want && frames.size() >= 8)
                    break;
                QTest::qWait(20);
            }
            QCOMPARE(cardBytes(*state), want);
            QVERIFY(frames.size() >= 8);
            QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(", ")));
            // Every frame after the plug carries the boxes (nothing queued
            // before the hang-up went out after it), and the first tick after
            // the return set all four cards, in order, unless the hang-up cut
            // a frame, which the cards then took with that tick's first bytes.
            std::string order;
            for (const SimEvent& e : frames) {
                const int card = std::stoi(e.args.at(0));
                QVERIFY(card >= 1 && card <= 4);
                QCOMPARE(e.args.at(1), stateWord(*state, "cards", card - 1));
                order += std::to_string(card);
            }
            // The first tick is whole, or (a frame cut) ends whole and the
            // next one is whole.
            const bool torn = order.rfind("1234", 0) != 0;
            if (torn) {
                const std::size_t next = order.find("1234");
                QVERIFY2(next != std::string::npos && next <= 3
                             && std::string("1234").substr(4 - next) == order.substr(0, next)
                             && stateWord(*state, "errors") != "0",
                         order.c_str());
            }
            // The cards held the boxes by the time of the frame that gave the
            // last of them its byte; that is timed from the plug.
            double heldAtMs = 0;
            std::array<bool, 4> right{};
            for (const SimEvent& e : frames) {
                right[std::stoi(e.args.at(0)) - 1] = true;
                if (right[0] && right[1] && right[2] && right[3]) {
                    heldAtMs = e.timeMs;
                    break;
                }
            }
            const double returnMs = heldAtMs - plugged->timeMs;
            std::printf("FAULT\tpanel\t%s\tcards right %.0f ms after the plug%s\n",
                        QTest::currentDataTag(), returnMs, torn ? " (a frame cut)" : "");
            QVERIFY2(returnMs > 0 && returnMs < kMaxReturnMs,
                     qPrintable(QString::number(returnMs)));
        }
        if (plugged && portButton) {
            m_messages.clear(); // the press on the hung-up line said "COM1 Error"
            probe.timeApart(
                [&] { window.findChild<QRadioButton*>(QStringLiteral("Option1"))->click(); });
            QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(", ")));
        }
        QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(", ")));
        const auto recovered = stateTicking(sim);
        QVERIFY(recovered);
        const double recoveredAtMs = recovered->timeMs;

        // The cards carry the boxes again, and took every frame whole.
        const std::string want = boxBytes(window);
        QElapsedTimer settle;
        settle.start();
        std::optional<SimEvent> state;
        while (settle.elapsed() < 15000) {
            state = stateTicking(sim);
            QVERIFY(state);
            if (cardBytes(*state) == want)
                break;
            QTest::qWait(100);
        }
        QCOMPARE(cardBytes(*state), want);
        // Pulling the adapter may cut the frame under way: the cards see its
        // first bytes, then the next frame after the plug, and take both as
        // one broken frame. Every frame begun after the line was back is whole.
        QVERIFY2(errorsFrom(sim, recoveredAtMs) == 0, errorLines(sim).c_str());
        if (!faultOn.contains("hangup"))
            QVERIFY2(stateWord(*state, "errors") == "0", errorLines(sim).c_str());

        const double worst = probe.worstHoldMs();
        const double share = cpu.share();
        std::printf("FAULT\tpanel\t%s\tlongest hold %.1f ms (at %lld ms)"
                    "\tport button during it %.1f ms"
                    "\tCPU %.1f %%\tcards right after %lld ms\n",
                    QTest::currentDataTag(), worst, static_cast<long long>(probe.worstAtMs()),
                    pressMs, share * 100, static_cast<long long>(settle.elapsed()));
        std::fflush(stdout);
        QVERIFY2(worst < kMaxHoldMs, qPrintable(QString::number(worst)));
        QVERIFY2(pressMs < kMaxHoldMs, qPrintable(QString::number(pressMs)));
        QVERIFY2(share < kMaxCpuShare, qPrintable(QString::number(share)));
        QVERIFY(window.close());
    }
};

QTEST_MAIN(PanelFaults)
#include "panel_faults_test.moc"
