// The switching script through the relay panel window, offscreen, against a
// recording serial line. Each test runs in a scratch directory of its own
// (Pendrel.txt is looked up in the current directory). Steps are mostly driven
// by calling Timer2_Timer() with the event loop idle, so no real tick comes in
// between; the last tests let the real timers run.

#include "tests/support/recording_line.h"
#include "tests/support/timer_periods.h"
#include "relaypanel/window/relais_window.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <unistd.h>

using relaybench::testing::RecordingLine;
using relaypanel::RelaisWindow;

namespace {

const QByteArray kExample = "11110000000000000000000000000000,1000\n"
                            "00001111000000000000000000000000,1000\n"
                            "00000000000000000000000011111111\n"
                            "2000\n";

// The relay bytes of the frames sent, one list of four per group of four frames.
QList<QList<int>> frameGroups(const std::vector<int>& sent)
{
    QList<QList<int>> groups;
    for (std::size_t i = 0; i + 20 <= sent.size(); i += 20) {
        QList<int> group;
        for (int card = 0; card < 4; ++card) {
            const std::size_t f = i + 5 * static_cast<std::size_t>(card);
            if (sent[f] != 27 || sent[f + 1] != card + 1 || sent[f + 2] != 64 || sent[f + 4] != 0)
                return {{-1}}; // not a frame of card 1..4 in order
            group << sent[f + 3];
        }
        groups << group;
    }
    return groups;
}

// How many descriptors of this process are open on path.
int openCount(const QString& path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    for (const QFileInfo& fd :
         QDir(QStringLiteral("/proc/self/fd"))
             .entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (!target.isEmpty() && fd.symLinkTarget() == target)
            ++n;
    }
    return n;
}

// How many descriptors of this process are open on a file that was at
// canonicalPath and has been deleted since.
int openDeletedCount(const QString& canonicalPath)
{
    int n = 0;
    for (const QFileInfo& fd :
         QDir(QStringLiteral("/proc/self/fd"))
             .entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget() == canonicalPath + QStringLiteral(" (deleted)"))
            ++n;
    }
    return n;
}

struct Panel {
    QTemporaryDir dir;
    QString previousDir = QDir::currentPath();
    RecordingLine line;
    QStringList messages;
    std::unique_ptr<RelaisWindow> window;
    QPushButton* command1 = nullptr;
    QPushButton* command2 = nullptr;
    QTimer* timer1 = nullptr;
    QTimer* timer2 = nullptr;

    Panel()
    {
        QDir::setCurrent(dir.path());
        window = std::make_unique<RelaisWindow>(line, [this](const QString& text) {
            messages << text;
            line.note("MSG " + text.toStdString());
        });
        window->Form_Load();
        command1 = window->findChild<QPushButton*>(QStringLiteral("Command1"));
        command2 = window->findChild<QPushButton*>(QStringLiteral("Command2"));
        timer1 = window->findChild<QTimer*>(QStringLiteral("Timer1"));
        timer2 = window->findChild<QTimer*>(QStringLiteral("Timer2"));
        line.clearJournal();
        line.clearSent();
    }
    ~Panel()
    {
        window.reset();
        QDir::setCurrent(previousDir);
    }

    QString scriptPath() const { return dir.filePath(QStringLiteral("Pendrel.txt")); }
    void writeScript(const QByteArray& content) const
    {
        QFile f(scriptPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    // Which row of the state table the window is in; "inconsistent" when its
    // controls fit none.
    QString state() const { return stateWithScript(openCount(scriptPath()) == 1); }
    // The same, told whether the script is open (for a file deleted meanwhile,
    // which state() cannot find by its name).
    QString stateWithScript(bool open) const
    {
        const bool t1 = timer1->isActive();
        const bool t2 = window->timer2Enabled();
        const bool c1 = command1->isEnabled();
        // The wake-up timer runs exactly while a step is due.
        const bool waking = timer2->isActive();
        if (t1 && !t2 && !open && c1 && !waking)
            return QStringLiteral("direct control");
        if (!t1 && t2 && window->timer2Interval() > 0 && open && !c1 && waking)
            return QStringLiteral("running");
        if (!t1 && t2 && window->timer2Interval() == 0 && open && !c1 && !waking)
            return QStringLiteral("stalled");
        if (!t1 && !t2 && !open && c1 && !waking)
            return QStringLiteral("halted");
        return QStringLiteral("inconsistent");
    }
};

} // namespace

class ScriptWindowTest : public QObject {
    Q_OBJECT

private slots:
    void exampleScript();
    void runs_data();
    void runs();
    void directControlInEveryState_data();
    void directControlInEveryState();
    void directControlAfterEveryFault_data();
    void directControlAfterEveryFault();
    void command2KeepsARunningTimer1();
    void firstTickAfterCommand2ComesAtOnce();
    void portChangeDuringARun();
    void restartAfterStop();
    void scriptThatCannotBeOpened();
    void scriptGoneAtEndl();
    void closingTheWindowDuringARun();
    void checkBoxesAreLeftAsTheyAre();
    void realTimerStepsAndStalls();
    void fastScriptWaitsForTheLineInTheEventLoop();
};

void ScriptWindowTest::exampleScript()
{
    Panel p;
    p.writeScript(kExample + "Stop\n");
    QCOMPARE(p.state(), QStringLiteral("direct control"));

    p.command1->click();
    QCOMPARE(p.state(), QStringLiteral("running"));
    QCOMPARE(p.window->timer2Interval(), 50);
    // Armed to wake a little before the first step, 50 ms after the click.
    QVERIFY(p.timer2->interval() <= 50);
    QCOMPARE(p.timer2->timerType(), Qt::PreciseTimer);
    QVERIFY(p.line.sentBytes().empty());

    const QList<QList<int>> patterns{{240, 0, 0, 0}, {15, 0, 0, 0}, {0, 0, 0, 255}};
    const QList<int> intervals{1000, 1000, 2000};
    for (int i = 0; i < 3; ++i) {
        p.line.clearSent();
        p.window->Timer2_Timer();
        QCOMPARE(frameGroups(p.line.sentBytes()), QList<QList<int>>{patterns[i]});
        QCOMPARE(p.window->timer2Interval(), intervals[i]);
        QCOMPARE(p.state(), QStringLiteral("running"));
    }
    QCOMPARE(p.window->scriptItem(), QStringLiteral("2000"));
    p.line.clearSent();
    p.window->Timer2_Timer();
    QVERIFY(p.line.sentBytes().empty());
    QCOMPARE(p.window->scriptItem(), QStringLiteral("Stop"));
    QCOMPARE(p.state(), QStringLiteral("halted"));
    // The interval stays as last set.
    QCOMPARE(p.window->timer2Interval(), 2000);
    QVERIFY(p.messages.isEmpty());
}

void ScriptWindowTest::runs_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QList<QList<int>>>("frames");
    QTest::addColumn<QString>("state");

    using Groups = QList<QList<int>>;
    QTest::newRow("Stop first") << QByteArray("Stop\n1,100\n") << 1 << Groups{} << "halted";
    QTest::newRow("Endl first") << QByteArray("Endl\n1,100\nEndl\n") << 4
                                << Groups{{128, 0, 0, 0}, {128, 0, 0, 0}} << "running";
    QTest::newRow("pattern then Stop stalls")
        << QByteArray("1\nStop\n") << 1 << Groups{{128, 0, 0, 0}} << "stalled";
    QTest::newRow("pattern then pattern")
        << QByteArray("1\n00000000000000000000000000000001\n0,9\nStop") << 3
        << Groups{{128, 0, 0, 0}, {0, 0, 0, 0}} << "halted";
    QTest::newRow("other items between patterns")
        << QByteArray("1,10\nx\n\"a,b\"\n0,10\nStop") << 5 << Groups{{128, 0, 0, 0}, {0, 0, 0, 0}}
        << "halted";
    QTest::newRow("negative interval stalls")
        << QByteArray("1,-5\nStop") << 1 << Groups{{128, 0, 0, 0}} << "stalled";
    QTest::newRow("interval beyond 32 bits stalls")
        << QByteArray("1,1E10\nStop") << 1 << Groups{{128, 0, 0, 0}} << "stalled";
    QTest::newRow("end of file after a pattern")
        << QByteArray("1,10\n0") << 2 << Groups{{128, 0, 0, 0}, {0, 0, 0, 0}} << "halted";
    QTest::newRow("empty file") << QByteArray() << 1 << Groups{} << "halted";
}

// Each step keeps the window in one row of the state table; at most one timer runs.
void ScriptWindowTest::runs()
{
    QFETCH(QByteArray, script);
    QFETCH(int, steps);
    QFETCH(QList<QList<int>>, frames);
    QFETCH(QString, state);

    Panel p;
    p.writeScript(script);
    p.command1->click();
    for (int i = 0; i < steps; ++i) {
        QVERIFY(p.state() == "running");
        p.window->Timer2_Timer();
        QVERIFY(p.state() != "inconsistent");
    }
    QCOMPARE(frameGroups(p.line.sentBytes()), frames);
    QCOMPARE(p.state(), state);
    // A step that comes anyway (stalled or halted) does nothing.
    p.line.clearSent();
    if (state != "running") {
        p.window->Timer2_Timer();
        QVERIFY(p.line.sentBytes().empty());
        QCOMPARE(p.state(), state);
    }
}

void ScriptWindowTest::directControlInEveryState_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QString>("before");

    QTest::newRow("direct control") << QByteArray("1,10\nStop") << -1 << "direct control";
    QTest::newRow("running") << QByteArray("1,10\nStop") << 1 << "running";
    QTest::newRow("running before the first step") << QByteArray("1,10\nStop") << 0 << "running";
    QTest::newRow("stalled") << QByteArray("1,0\nStop") << 1 << "stalled";
    QTest::newRow("halted") << QByteArray("Stop") << 1 << "halted";
}

void ScriptWindowTest::directControlInEveryState()
{
    QFETCH(QByteArray, script);
    QFETCH(int, steps);
    QFETCH(QString, before);

    Panel p;
    p.writeScript(script);
    if (steps >= 0)
        p.command1->click();
    for (int i = 0; i < steps; ++i)
        p.window->Timer2_Timer();
    QCOMPARE(p.state(), before);
    p.line.clearJournal();
    p.line.clearSent();

    p.command2->click();
    QCOMPARE(p.state(), QStringLiteral("direct control"));
    QCOMPARE(p.timer1->interval(), 100);
    // Only the timers and the script, no other library call and no message;
    // direct control that was off sends its first tick's frames at once,
    // direct control that ran goes on with nothing extra.
    const std::size_t firstTick = before == "direct control" ? 0 : 20;
    QCOMPARE(p.line.journal().size(), firstTick);
    const QList<QList<int>> firstFrames
        = firstTick ? QList<QList<int>>{{0, 0, 0, 0}} : QList<QList<int>>{};
    QCOMPARE(frameGroups(p.line.sentBytes()), firstFrames);
    // Whatever Timer2 might still deliver does nothing.
    p.line.clearJournal();
    p.window->Timer2_Timer();
    QVERIFY(p.line.journal().empty());
}

void ScriptWindowTest::directControlAfterEveryFault_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("deleteAfterStart");

    QTest::newRow("missing") << QByteArray() << true;
    QTest::newRow("empty") << QByteArray("") << false;
    QByteArray noise;
    std::uint32_t x = 12345;
    for (int i = 0; i < 4096; ++i) {
        x = x * 1103515245u + 12345u;
        noise += static_cast<char>(x >> 24);
    }
    QTest::newRow("binary noise") << noise << false;
    static const char kNuls[] = "\0\0\0,1\0\0,\0\0";
    QTest::newRow("NUL bytes") << QByteArray(kNuls, sizeof kNuls - 1) << false;
    QTest::newRow("item of 2 MiB") << QByteArray(2 << 20, '1') << false;
    QTest::newRow("interval -5") << QByteArray("1,-5\nStop") << false;
    QTest::newRow("interval 1e400") << QByteArray("1,1e400\nStop") << false;
    QTest::newRow("interval NaN") << QByteArray("1,NaN\nStop") << false;
    QTest::newRow("Latin-1") << QByteArray("f\xfcr,1\xe4"
                                           "1,10\nEndl")
                             << false;
    QTest::newRow("UTF-16") << QByteArray("\xFF\xFE"
                                          "1\0,\0"
                                          "1\0"
                                          "0\0\n\0",
                                          12)
                            << false;
    QTest::newRow("deleted during the run") << QByteArray("1,10\n0,10\nEndl") << true;
}

// Whatever the file holds, steps end in a row of the state table and
// "Direkte Steuerung" brings direct control back.
void ScriptWindowTest::directControlAfterEveryFault()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, deleteAfterStart);

    Panel p;
    if (!script.isNull() || !deleteAfterStart)
        p.writeScript(script);
    const QString canonical = QFileInfo(p.scriptPath()).canonicalFilePath();
    p.command1->click();
    const bool deletedDuringRun = deleteAfterStart && !script.isNull();
    if (deletedDuringRun)
        QVERIFY(QFile::remove(p.scriptPath()));
    // A deleted file is found by the name it had.
    const auto stateNow = [&] {
        return deletedDuringRun ? p.stateWithScript(openDeletedCount(canonical) == 1) : p.state();
    };
    for (int i = 0; i < 20; ++i) {
        p.window->Timer2_Timer();
        QVERIFY2(stateNow() != "inconsistent", qPrintable(QStringLiteral("step %1").arg(i)));
        QVERIFY(!(p.timer1->isActive() && p.window->timer2Enabled()));
    }
    if (deleteAfterStart && script.isNull()) {
        // Missing: the run never starts, direct control goes on, the operator
        // is told once.
        QCOMPARE(p.messages.size(), 1);
        QVERIFY(p.messages[0].endsWith(QStringLiteral("Die direkte Steuerung läuft weiter.")));
        QCOMPARE(stateNow(), QStringLiteral("direct control"));
        QVERIFY(p.line.sentBytes().empty());
    } else if (deletedDuringRun) {
        // Deleted during the run: the open file runs to its "Endl", which
        // cannot open it again, so the run halts with its message.
        QCOMPARE(frameGroups(p.line.sentBytes()),
                 (QList<QList<int>>{{128, 0, 0, 0}, {0, 0, 0, 0}}));
        QCOMPARE(p.messages.size(), 1);
        QVERIFY(p.messages[0].endsWith(QStringLiteral("Der Ablauf ist angehalten.")));
        QCOMPARE(stateNow(), QStringLiteral("halted"));
    }
    p.command2->click();
    QCOMPARE(p.state(), QStringLiteral("direct control"));
    p.line.clearSent();
    // Direct control sends the grid again: four frames a tick, whole.
    QTRY_VERIFY_WITH_TIMEOUT(p.line.sentBytes().size() >= 40, 5000);
    QCOMPARE(p.line.sentBytes().size() % 20, std::size_t{0});
}

// "Direkte Steuerung" while direct control runs leaves Timer1 on its beat: a
// restart would put the next tick off by up to a whole interval.
void ScriptWindowTest::command2KeepsARunningTimer1()
{
    Panel p;
    QVERIFY(p.timer1->isActive());
    // Some way into an interval, so that a restart would show as a longer wait.
    QElapsedTimer waited;
    waited.start();
    int before = p.timer1->remainingTime();
    while ((before > 80 || before <= 0) && waited.elapsed() < 5000) {
        QTest::qWait(1);
        before = p.timer1->remainingTime();
    }
    QVERIFY2(before > 0 && before <= 80, qPrintable(QString::number(before)));
    p.line.clearJournal();

    p.command2->click();
    QVERIFY(p.timer1->isActive());
    QVERIFY2(p.timer1->remainingTime() <= before,
             qPrintable(QStringLiteral("%1 ms left before the click, %2 after")
                            .arg(before)
                            .arg(p.timer1->remainingTime())));
    // And no tick of its own.
    QVERIFY(p.line.journal().empty());
}

// After a run, the first direct-control tick goes out within the click (the
// pacer's hold included), with the boxes as the operator left them; the next
// one is due at most one interval later.
void ScriptWindowTest::firstTickAfterCommand2ComesAtOnce()
{
    Panel p;
    p.window->check(3)->setChecked(true);
    p.writeScript("1,1000\n0,1000\nStop");
    p.command1->click();
    p.window->Timer2_Timer();
    QCOMPARE(p.state(), QStringLiteral("running"));
    QVERIFY(!p.timer1->isActive());
    p.line.clearSent();

    p.command2->click();
    QCOMPARE(frameGroups(p.line.sentBytes()), (QList<QList<int>>{{4, 0, 0, 0}}));
    QVERIFY(p.timer1->isActive());
    QVERIFY(p.timer1->remainingTime() <= 100);
    QCOMPARE(p.state(), QStringLiteral("direct control"));
}

// A port change while a run goes on: the run goes on, on the new port, on the
// schedule it had.
void ScriptWindowTest::portChangeDuringARun()
{
    Panel p;
    QCOMPARE(p.line.openPort(), std::string("COM1"));
    p.writeScript("1,1000\n0,1000\n1,1000\nStop");
    p.command1->click();
    p.window->Timer2_Timer();
    QCOMPARE(frameGroups(p.line.sentBytes()), (QList<QList<int>>{{128, 0, 0, 0}}));
    const auto due = p.window->nextStepDue();
    QVERIFY(due.has_value());
    p.line.clearJournal();
    p.line.clearSent();
    QStringList portsOfBytes;
    p.line.onSend
        = [&p, &portsOfBytes](int) { portsOfBytes << QString::fromStdString(p.line.openPort()); };

    p.window->option(3)->setChecked(true);
    QCOMPARE(p.line.openPort(), std::string("COM3"));
    QCOMPARE(p.state(), QStringLiteral("running"));
    QVERIFY(p.window->nextStepDue() == due);

    p.window->Timer2_Timer();
    QCOMPARE(frameGroups(p.line.sentBytes()), (QList<QList<int>>{{0, 0, 0, 0}}));
    QCOMPARE(portsOfBytes, QStringList(20, QStringLiteral("COM3")));
    const QStringList calls = [&p] {
        QStringList out;
        for (const auto& entry : p.line.journal())
            out << QString::fromStdString(entry);
        return out;
    }();
    QCOMPARE(calls.mid(0, 2), (QStringList{"CLOSECOM", "OPENCOM COM3:9600,N,8,2"}));
    QCOMPARE(calls.size(), 2 + 20);
    // The next step falls one interval after the one before, as without the change.
    QVERIFY(p.window->nextStepDue() == *due + std::chrono::milliseconds(1000));
    QCOMPARE(p.state(), QStringLiteral("running"));
}

void ScriptWindowTest::restartAfterStop()
{
    Panel p;
    p.writeScript("0,10\n1,10\nStop");
    p.command1->click();
    for (int i = 0; i < 3; ++i)
        p.window->Timer2_Timer();
    QCOMPARE(p.state(), QStringLiteral("halted"));
    p.line.clearSent();

    p.command1->click();
    QCOMPARE(p.state(), QStringLiteral("running"));
    QCOMPARE(p.window->timer2Interval(), 50);
    p.window->Timer2_Timer();
    QCOMPARE(frameGroups(p.line.sentBytes()), (QList<QList<int>>{{0, 0, 0, 0}}));

    // And after "Direkte Steuerung" in the middle of a run.
    p.command2->click();
    p.line.clearSent();
    p.command1->click();
    QCOMPARE(p.window->timer2Interval(), 50);
    p.window->Timer2_Timer();
    QCOMPARE(frameGroups(p.line.sentBytes()), (QList<QList<int>>{{0, 0, 0, 0}}));

    // Halted by "Stop" and the file gone before the next click: direct
    // control does not run, and the message says so instead of the opposite.
    for (int i = 0; i < 3; ++i)
        p.window->Timer2_Timer();
    QCOMPARE(p.state(), QStringLiteral("halted"));
    QVERIFY(QFile::remove(p.scriptPath()));
    p.line.clearSent();
    p.command1->click();
    QCOMPARE(p.messages.size(), 1);
    QVERIFY2(p.messages[0].endsWith(QStringLiteral("Der Ablauf ist angehalten.")),
             qPrintable(p.messages[0]));
    QCOMPARE(p.state(), QStringLiteral("halted"));
    QVERIFY(!p.timer1->isActive());
}

// Chosen: nothing changes, direct control goes on, and the operator learns
// which file did not open and why.
void ScriptWindowTest::scriptThatCannotBeOpened()
{
    Panel p;
    p.command1->click();
    const QString expected = QStringLiteral("Pendrel.txt kann nicht geöffnet werden:\n%1\n\n"
                                            "Grund: %2\n\nDie direkte Steuerung läuft weiter.")
                                 .arg(QDir(p.dir.path()).absoluteFilePath("Pendrel.txt"),
                                      QString::fromLocal8Bit(std::strerror(ENOENT)));
    QCOMPARE(p.messages, QStringList{expected});
    QCOMPARE(p.state(), QStringLiteral("direct control"));
    QCOMPARE(p.timer1->interval(), 100);

    // Unreadable: the reason says so.
    if (::geteuid() != 0) {
        p.writeScript("1,10\nStop");
        QFile::setPermissions(p.scriptPath(), QFileDevice::WriteOwner);
        p.command1->click();
        QCOMPARE(p.messages.size(), 2);
        QVERIFY(p.messages[1].contains(QString::fromLocal8Bit(std::strerror(EACCES))));
        QCOMPARE(p.state(), QStringLiteral("direct control"));
    }
}

void ScriptWindowTest::scriptGoneAtEndl()
{
    Panel p;
    p.writeScript("1,10\nEndl");
    p.command1->click();
    p.window->Timer2_Timer();
    QVERIFY(QFile::remove(p.scriptPath()));
    p.window->Timer2_Timer();
    QCOMPARE(p.messages.size(), 1);
    QVERIFY(p.messages[0].endsWith(QStringLiteral("Der Ablauf ist angehalten.")));
    QCOMPARE(p.command1->isEnabled(), true);
    QVERIFY(!p.window->timer2Enabled());
    QVERIFY(!p.timer1->isActive());
}

// Chosen: the window releases the script when it closes; nothing more is sent.
void ScriptWindowTest::closingTheWindowDuringARun()
{
    Panel p;
    p.writeScript("1,10\n0,10\nEndl");
    p.command1->click();
    p.window->Timer2_Timer();
    QCOMPARE(openCount(p.scriptPath()), 1);
    p.line.clearJournal();
    QVERIFY(p.window->close());
    QCOMPARE(openCount(p.scriptPath()), 0);
    QVERIFY(!p.timer2->isActive());
    // Ten step intervals go by: any step still coming would send its frames.
    QVERIFY(relaybench::testing::waitTimerPeriods(std::chrono::milliseconds(10), 10));
    QCOMPARE(p.line.journal(), std::vector<std::string>{"CLOSECOM"});
}

// A run never touches the boxes; direct control sends them again afterwards.
void ScriptWindowTest::checkBoxesAreLeftAsTheyAre()
{
    Panel p;
    p.window->check(8)->setChecked(true);
    p.window->check(25)->setChecked(true);
    p.writeScript("11111111111111111111111111111111,10\n0,10\nStop");
    p.command1->click();
    for (int i = 0; i < 3; ++i)
        p.window->Timer2_Timer();
    for (int n = 1; n <= 32; ++n)
        QCOMPARE(p.window->check(n)->isChecked(), n == 8 || n == 25);
    p.command2->click();
    p.line.clearSent();
    QTRY_VERIFY_WITH_TIMEOUT(p.line.sentBytes().size() >= 20, 5000);
    QCOMPARE(
        frameGroups(std::vector<int>(p.line.sentBytes().begin(), p.line.sentBytes().begin() + 20)),
        (QList<QList<int>>{{128, 0, 0, 1}}));
}

// The real Timer2: steps come by themselves; at interval 0 they stop coming
// and the window sits idle (no wake-ups), until "Direkte Steuerung".
void ScriptWindowTest::realTimerStepsAndStalls()
{
    Panel p;
    p.writeScript("1,15\n0,15\n1,15\n0\n0\n");
    p.command1->click();
    QTRY_COMPARE_WITH_TIMEOUT(p.state(), QStringLiteral("stalled"), 5000);
    QCOMPARE(frameGroups(p.line.sentBytes()),
             (QList<QList<int>>{{128, 0, 0, 0}, {0, 0, 0, 0}, {128, 0, 0, 0}, {0, 0, 0, 0}}));
    int wakeUps = 0;
    connect(p.timer2, &QTimer::timeout, [&wakeUps] { ++wakeUps; });
    // Ten of the last intervals go by without a wake-up.
    QVERIFY(relaybench::testing::waitTimerPeriods(std::chrono::milliseconds(15), 10));
    QCOMPARE(wakeUps, 0);
    QCOMPARE(p.state(), QStringLiteral("stalled"));
    QCOMPARE(p.line.sentBytes().size(), 80u);
    p.command2->click();
    QCOMPARE(p.state(), QStringLiteral("direct control"));
    QTRY_VERIFY_WITH_TIMEOUT(p.line.sentBytes().size() >= 100, 5000);
}

// A script faster than the line (1 ms holds; a step is 20 bytes, 22.9 ms at
// 9600 8N2): the window does not hand the library a step while the line
// still holds more than one step, so the library never has to hold SENDBYTE
// back on the window's thread. The recording line takes every byte at once;
// the steps still come a step's line time apart, and the window handles
// events in between.
void ScriptWindowTest::fastScriptWaitsForTheLineInTheEventLoop()
{
    using Clock = std::chrono::steady_clock;
    Panel p;
    p.writeScript("1,1\n0,1\nEndl\n");
    std::vector<Clock::time_point> stepTimes;
    int bytes = 0;
    p.line.onSend = [&](int) {
        if (bytes++ % 20 == 0)
            stepTimes.push_back(Clock::now());
    };
    p.command1->click();
    // A queued event is handled while the run waits for the line.
    bool handled = false;
    QTimer::singleShot(0, [&handled] { handled = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stepTimes.size() >= 7, 10000);
    QVERIFY(handled);
    p.command2->click();
    QCOMPARE(p.state(), QStringLiteral("direct control"));
    // The line's clock kept from the steps' own times: when each step comes,
    // the line holds at most the step before it, and the step does not wait
    // much longer than for that room.
    const auto lineTime = std::chrono::microseconds(20 * 11 * 1000000 / 9600);
    Clock::time_point lineFree = stepTimes[0] + lineTime;
    for (std::size_t i = 1; i < 7; ++i) {
        const double heldMs
            = std::chrono::duration<double, std::milli>(lineFree - stepTimes[i]).count();
        const double lineMs = std::chrono::duration<double, std::milli>(lineTime).count();
        QVERIFY2(heldMs <= lineMs + 0.1 && heldMs > lineMs - 500,
                 qPrintable(
                     QStringLiteral("step %1 came while the line held %2 ms").arg(i).arg(heldMs)));
        lineFree = std::max(lineFree, stepTimes[i]) + lineTime;
    }
}

QTEST_MAIN(ScriptWindowTest)
#include "script_window_test.moc"
