// The relay panel window against a recording serial line, offscreen. Messages
// go into the line's journal as "MSG <text>", so library calls and message
// boxes are checked in one order.

#include "tests/support/program_window.h"
#include "tests/support/recording_line.h"
#include "tests/support/timer_periods.h"
#include "relaypanel/core/direct_control.h"
#include "relaypanel/window/relais_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <set>

using relaybench::testing::RecordingLine;
using relaypanel::RelaisWindow;

namespace {

// A recording line whose n-th OPENCOM (1-based) can be made to fail as well,
// for a port that opens at one attempt and not at the next.
class FlakyLine : public RecordingLine {
public:
    std::set<int> failingOpenCalls;

    int OPENCOM(const char* modeText) override
    {
        ++m_openCalls;
        if (!failingOpenCalls.count(m_openCalls))
            return RecordingLine::OPENCOM(modeText);
        const std::string mode = modeText;
        const std::string port = mode.substr(0, mode.find(':'));
        const bool alreadyFailing = failingPorts.count(port) > 0;
        failingPorts.insert(port);
        const int r = RecordingLine::OPENCOM(modeText);
        if (!alreadyFailing)
            failingPorts.erase(port);
        return r;
    }

private:
    int m_openCalls = 0;
};

struct Panel {
    FlakyLine line;
    // Called while a message is "open"; lets a test run the event loop there.
    std::function<void()> duringMessage;
    std::unique_ptr<RelaisWindow> window;

    Panel()
    {
        window = std::make_unique<RelaisWindow>(line, [this](const QString& text) {
            line.note("MSG " + text.toStdString());
            if (duringMessage)
                duringMessage();
        });
    }
};

QString open(int port)
{
    return QStringLiteral("OPENCOM COM%1:9600,N,8,2").arg(port);
}

QStringList journal(const RecordingLine& line)
{
    QStringList out;
    for (const auto& entry : line.journal())
        out << QString::fromStdString(entry);
    return out;
}

int sendCount(const RecordingLine& line)
{
    int n = 0;
    for (const auto& entry : line.journal())
        n += entry.rfind("SENDBYTE", 0) == 0;
    return n;
}

// The number of the selected port button (1..4), 0 when none is.
int selectedOption(const RelaisWindow& w)
{
    int selected = 0;
    for (int i = 1; i <= 4; ++i) {
        if (w.option(i)->isChecked())
            selected = selected ? -1 : i;
    }
    return selected;
}

QList<int> frames(std::initializer_list<int> cardBytes)
{
    QList<int> bytes;
    int card = 1;
    for (int b : cardBytes)
        bytes << 27 << card++ << 64 << b << 0;
    return bytes;
}

} // namespace

class RelaisWindowTest : public QObject {
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void windowLook();
    void initialState();

    void startupSearch_data();
    void startupSearch();
    void ticksGoOnDuringAMessage();

    void operatorPortChange_data();
    void operatorPortChange();
    void portButtonsFromTheKeyboard();

    void gridToBytes_data();
    void gridToBytes();
    void everyTickSendsTheSameFramesAgain();
    void boxesTickedFromTheKeyboard();

    void unloadClosesAndSendsNothing_data();
    void unloadClosesAndSendsNothing();

    void namedClicksLandOnTheirControls();
    void namesTheWindowLacksHaveNoPlace();
};

// Every control: kind, caption and place in pixels (twips / 15).
void RelaisWindowTest::layout_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("geometry");

    const auto row = [](const char* name, const char* kind, const QString& caption, int leftTw,
                        int topTw, int widthTw, int heightTw) {
        QTest::newRow(name) << QString::fromLatin1(kind) << caption
                            << QRect(leftTw / 15, topTw / 15, widthTw / 15, heightTw / 15);
    };
    row("Label1", "QLabel", "R1", 120, 120, 255, 255);
    row("Label2", "QLabel", "R2", 120, 480, 255, 255);
    row("Label3", "QLabel", "R3", 120, 840, 255, 255);
    row("Label4", "QLabel", "R4", 120, 1200, 255, 255);
    // Row tops 120, 480, 840, 1200; columns from the left hold bits 7..0.
    const int lefts[8] = {480, 960, 1440, 1920, 2400, 2880, 3360, 3840};
    const int rowNumbers[4][8] = {{8, 7, 6, 5, 4, 3, 2, 1},
                                  {16, 15, 14, 13, 12, 11, 10, 9},
                                  {24, 23, 22, 21, 20, 19, 18, 17},
                                  {32, 31, 30, 29, 28, 27, 26, 25}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 8; ++c) {
            const QByteArray name = "Check" + QByteArray::number(rowNumbers[r][c]);
            row(name.constData(), "QCheckBox", QString(), lefts[c], 120 + 360 * r, 255, 255);
        }
    }
    row("Option1", "QRadioButton", "COM1", 360, 1800, 855, 255);
    row("Option2", "QRadioButton", "COM2", 1320, 1800, 855, 255);
    row("Option3", "QRadioButton", "COM3", 2280, 1800, 855, 255);
    row("Option4", "QRadioButton", "COM4", 3240, 1800, 855, 255);
    row("Command2", "QPushButton", "Direkte Steuerung", 600, 2160, 3015, 495);
    row("Command1", "QPushButton", QString::fromUtf8("Pendrel.txt ausführen"), 600, 2760, 3015,
        495);
}

void RelaisWindowTest::layout()
{
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(QRect, geometry);

    Panel p;
    const auto* control
        = p.window->findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(control);
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(control->parentWidget(), p.window.get());
    if (const auto* label = qobject_cast<const QLabel*>(control))
        QCOMPARE(label->text(), caption);
    else if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        QCOMPARE(button->text(), caption);
    // No control has a font of its own.
    QCOMPARE(control->font(), p.window->font());
    if (kind == "QLabel" || kind == "QRadioButton") {
        QVERIFY(control->autoFillBackground());
        QCOMPARE(control->palette().color(control->backgroundRole()), QColor(255, 255, 255));
    } else if (kind == "QCheckBox") {
        QVERIFY(!control->autoFillBackground());
    }
}

void RelaisWindowTest::windowLook()
{
    Panel p;
    RelaisWindow& w = *p.window;
    QCOMPARE(w.objectName(), QStringLiteral("Relais"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Relais Interface Out"));
    QCOMPARE(w.size(), QSize(4335 / 15, 3360 / 15));
    // Chosen: the stored position, 1590 x 1500 twips from the screen's corner.
    QCOMPARE(w.pos(),
             QGuiApplication::primaryScreen()->availableGeometry().topLeft()
                 + QPoint(1590 / 15, 1500 / 15));
    QCOMPARE(w.font().pointSizeF(), 8.25);
    QCOMPARE(w.font().weight(), QFont::Bold);
    QCOMPARE(w.palette().color(QPalette::Window), QApplication::palette().color(QPalette::Light));
    QCOMPARE(w.palette().color(QPalette::WindowText),
             QApplication::palette().color(QPalette::WindowText));
    // Exactly the controls of the layout table, nothing more.
    QCOMPARE(w.findChildren<QWidget*>().size(), 4 + 32 + 4 + 2);
}

void RelaisWindowTest::initialState()
{
    Panel p;
    RelaisWindow& w = *p.window;
    for (int n = 1; n <= 32; ++n) {
        QCOMPARE(w.check(n)->checkState(), Qt::Unchecked);
        QVERIFY(!w.check(n)->isTristate());
    }
    QCOMPARE(selectedOption(w), 1);
    for (const char* name : {"Command1", "Command2"})
        QVERIFY(w.findChild<QPushButton*>(name)->isEnabled());
    const auto* timer1 = w.findChild<QTimer*>("Timer1");
    const auto* timer2 = w.findChild<QTimer*>("Timer2");
    QVERIFY(timer1 && timer2);
    QVERIFY(timer1->isActive());
    QCOMPARE(timer1->interval(), 100);
    QCOMPARE(timer1->timerType(), Qt::PreciseTimer);
    QVERIFY(!timer2->isActive());
    // Timer2 as the operator's program knows it: disabled, interval 100 ms.
    // The QTimer only wakes the window for a due step, armed for that step.
    QVERIFY(!w.timer2Enabled());
    QCOMPARE(w.timer2Interval(), 100);
    QVERIFY(timer2->isSingleShot());
    QCOMPARE(timer2->timerType(), Qt::PreciseTimer);
    // Nothing touches the line before the window loads.
    QVERIFY(p.line.journal().empty());
}

// Ports that open or not, and what the search then does, in order.
void RelaisWindowTest::startupSearch_data()
{
    QTest::addColumn<QStringList>("failingPorts");
    QTest::addColumn<QList<int>>("failingOpenCalls");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("openAfterwards");
    QTest::addColumn<int>("selected");

    const QString close = QStringLiteral("CLOSECOM");
    QTest::newRow("COM1 opens") << QStringList{} << QList<int>{} << QStringList{open(1)} << "COM1"
                                << 1;
    QTest::newRow("COM2 first to open")
        << QStringList{"COM1"} << QList<int>{} << QStringList{open(1), open(2), close, open(2)}
        << "COM2" << 2;
    QTest::newRow("COM3 first to open")
        << QStringList{"COM1", "COM2"} << QList<int>{}
        << QStringList{open(1), open(2), close, open(2), "MSG COM2 Error", open(3), close, open(3)}
        << "COM3" << 3;
    QTest::newRow("COM4 first to open") << QStringList{"COM1", "COM2", "COM3"} << QList<int>{}
                                        << QStringList{open(1),          open(2), close, open(2),
                                                       "MSG COM2 Error", open(3), close, open(3),
                                                       "MSG COM3 Error", open(4), close, open(4)}
                                        << "COM4" << 4;
    QTest::newRow("no port opens") << QStringList{"COM1", "COM2", "COM3", "COM4"} << QList<int>{}
                                   << QStringList{open(1),          open(2),        close, open(2),
                                                  "MSG COM2 Error", open(3),        close, open(3),
                                                  "MSG COM3 Error", open(4),        close, open(4),
                                                  "MSG COM4 Error", "MSG COM Error"}
                                   << "" << 4;
    // The search goes by its own attempt: COM2 opened there, so it stops even
    // though the button's second attempt at COM2 fails.
    QTest::newRow("COM2 opens for the search, not for its button")
        << QStringList{"COM1"} << QList<int>{3}
        << QStringList{open(1), open(2), close, open(2), "MSG COM2 Error"} << "" << 2;
    // And the other way round: the button reopens COM2, yet the search goes on.
    QTest::newRow("COM2 opens for its button, not for the search")
        << QStringList{"COM1", "COM3"} << QList<int>{2}
        << QStringList{open(1), open(2),          close,   open(2), open(3), close,
                       open(3), "MSG COM3 Error", open(4), close,   open(4)}
        << "COM4" << 4;
}

void RelaisWindowTest::startupSearch()
{
    QFETCH(QStringList, failingPorts);
    QFETCH(QList<int>, failingOpenCalls);
    QFETCH(QStringList, expected);
    QFETCH(QString, openAfterwards);
    QFETCH(int, selected);

    Panel p;
    for (const QString& port : failingPorts)
        p.line.failingPorts.insert(port.toStdString());
    for (int call : failingOpenCalls)
        p.line.failingOpenCalls.insert(call);

    p.window->Form_Load();

    QCOMPARE(journal(p.line), expected);
    QCOMPARE(QString::fromStdString(p.line.openPort()), openAfterwards);
    QCOMPARE(selectedOption(*p.window), selected);
    QVERIFY(!p.window->isVisible());

    // Direct control runs whatever the search found, also with no port open:
    // the tick's frames are handed to the library in any case.
    const auto* timer1 = p.window->findChild<QTimer*>("Timer1");
    QVERIFY(timer1->isActive());
    QCOMPARE(timer1->interval(), 100);
    p.line.clearJournal();
    QTRY_VERIFY_WITH_TIMEOUT(sendCount(p.line) >= 20, 5000);
    QCOMPARE(journal(p.line).mid(0, 5),
             (QStringList{"SENDBYTE 27", "SENDBYTE 1", "SENDBYTE 64", "SENDBYTE 0", "SENDBYTE 0"}));
}

// Chosen: Timer1 keeps ticking while a message box is open; the frames go
// through whichever port is open at that moment (none while "COM2 Error" shows).
void RelaisWindowTest::ticksGoOnDuringAMessage()
{
    Panel p;
    p.line.failingPorts = {"COM1", "COM2"};
    p.duringMessage = [&p] {
        p.duringMessage = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(sendCount(p.line) >= 20, 5000);
    };
    p.window->Form_Load();

    const QStringList j = journal(p.line);
    const auto message = j.indexOf("MSG COM2 Error");
    const auto nextOpen = j.indexOf(open(3));
    QVERIFY(message >= 0 && nextOpen > message);
    QCOMPARE(j.mid(message + 1, 5),
             (QStringList{"SENDBYTE 27", "SENDBYTE 1", "SENDBYTE 64", "SENDBYTE 0", "SENDBYTE 0"}));
    QCOMPARE(p.line.openPort(), std::string("COM3"));
    QCOMPARE(selectedOption(*p.window), 3);
}

// The operator's port changes, after a search that opened COM1.
enum class Gesture { Click, ArrowRight, Space };

void RelaisWindowTest::operatorPortChange_data()
{
    QTest::addColumn<QStringList>("failingPorts");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("gesture");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("openAfterwards");
    QTest::addColumn<int>("selected");

    const int click = int(Gesture::Click);
    QTest::newRow("to a port that opens")
        << QStringList{} << 3 << click << QStringList{"CLOSECOM", open(3)} << "COM3" << 3;
    // The port that was open before is closed too: no port is open afterwards.
    QTest::newRow("to a port that fails while COM1 was open")
        << QStringList{"COM4"} << 4 << click << QStringList{"CLOSECOM", open(4), "MSG COM4 Error"}
        << "" << 4;
    // Chosen: a click on the selected button runs its port change again.
    QTest::newRow("click on the selected button")
        << QStringList{} << 1 << click << QStringList{"CLOSECOM", open(1)} << "COM1" << 1;
    QTest::newRow("Space on the selected button")
        << QStringList{} << 1 << int(Gesture::Space) << QStringList{"CLOSECOM", open(1)} << "COM1"
        << 1;
    QTest::newRow("arrow key to the next button")
        << QStringList{} << 1 << int(Gesture::ArrowRight) << QStringList{"CLOSECOM", open(2)}
        << "COM2" << 2;
}

void RelaisWindowTest::operatorPortChange()
{
    QFETCH(QStringList, failingPorts);
    QFETCH(int, button);
    QFETCH(int, gesture);
    QFETCH(QStringList, expected);
    QFETCH(QString, openAfterwards);
    QFETCH(int, selected);

    Panel p;
    p.window->Form_Load();
    QCOMPARE(p.line.openPort(), std::string("COM1"));
    p.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    for (const QString& port : failingPorts)
        p.line.failingPorts.insert(port.toStdString());
    p.line.clearJournal();

    QRadioButton* target = p.window->option(button);
    switch (Gesture(gesture)) {
    case Gesture::Click:
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(8, target->height() / 2));
        break;
    case Gesture::Space:
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Space);
        break;
    case Gesture::ArrowRight:
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Right);
        break;
    }

    // Ticks may fall between the gestures; only the other calls are compared.
    QCOMPARE(journal(p.line).filter(QRegularExpression("^(?!SENDBYTE)")), expected);
    QCOMPARE(QString::fromStdString(p.line.openPort()), openAfterwards);
    QCOMPARE(selectedOption(*p.window), selected);
    // A port change touches neither timer.
    QVERIFY(p.window->findChild<QTimer*>("Timer1")->isActive());
    QVERIFY(!p.window->findChild<QTimer*>("Timer2")->isActive());
}

// A walk along the row of port buttons with the arrow keys: each step is one
// port change, and a failing port leaves none open until the next.
void RelaisWindowTest::portButtonsFromTheKeyboard()
{
    Panel p;
    p.line.failingPorts = {"COM3"};
    p.window->Form_Load();
    p.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    p.window->option(1)->setFocus();
    p.line.clearJournal();

    QTest::keyClick(p.window->option(1), Qt::Key_Right);
    QCOMPARE(p.line.openPort(), std::string("COM2"));
    QTest::keyClick(p.window->option(2), Qt::Key_Right);
    QCOMPARE(p.line.openPort(), std::string());
    QCOMPARE(selectedOption(*p.window), 3);
    QTest::keyClick(p.window->option(3), Qt::Key_Right);
    QCOMPARE(p.line.openPort(), std::string("COM4"));
    QTest::keyClick(p.window->option(4), Qt::Key_Left);
    QCOMPARE(p.line.openPort(), std::string());
    QCOMPARE(selectedOption(*p.window), 3);

    QStringList calls = journal(p.line).filter(QRegularExpression("^(?!SENDBYTE)"));
    QCOMPARE(calls,
             (QStringList{"CLOSECOM", open(2), "CLOSECOM", open(3), "MSG COM3 Error", "CLOSECOM",
                          open(4), "CLOSECOM", open(3), "MSG COM3 Error"}));
}

void RelaisWindowTest::gridToBytes_data()
{
    QTest::addColumn<QList<int>>("ticked");
    QTest::addColumn<QList<int>>("expected");

    QList<int> all;
    for (int n = 1; n <= 32; ++n)
        all << n;
    // Clicks on the boxes to the frames of a tick; the table of which box sets
    // which bit of which card is the unit test of direct control.
    QTest::newRow("all clear") << QList<int>{} << frames({0, 0, 0, 0});
    QTest::newRow("Check8, leftmost of R1") << QList<int>{8} << frames({128, 0, 0, 0});
    QTest::newRow("Check7") << QList<int>{7} << frames({64, 0, 0, 0});
    QTest::newRow("Check25, rightmost of R4") << QList<int>{25} << frames({0, 0, 0, 1});
    QTest::newRow("all ticked") << all << frames({255, 255, 255, 255});
}

// The operator clicks the boxes; the next real Timer1 tick sends 20 bytes,
// cards 1 to 4 in order.
void RelaisWindowTest::gridToBytes()
{
    QFETCH(QList<int>, ticked);
    QFETCH(QList<int>, expected);

    Panel p;
    p.window->Form_Load();
    p.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    for (int n : ticked)
        QTest::mouseClick(p.window->check(n), Qt::LeftButton, {}, QPoint(6, 8));
    for (int n = 1; n <= 32; ++n)
        QCOMPARE(p.window->check(n)->isChecked(), ticked.contains(n));

    p.line.clearSent();
    QTRY_VERIFY_WITH_TIMEOUT(p.line.sentBytes().size() >= 20, 5000);
    const auto& sent = p.line.sentBytes();
    // A tick runs to its end, so what has arrived is whole ticks.
    QCOMPARE(sent.size() % 20, 0u);
    QCOMPARE(QList<int>(sent.begin(), sent.begin() + 20), expected);
}

void RelaisWindowTest::everyTickSendsTheSameFramesAgain()
{
    Panel p;
    p.window->Form_Load();
    p.window->check(3)->setChecked(true);
    p.window->check(30)->setChecked(true);
    p.line.clearSent();
    QTRY_VERIFY_WITH_TIMEOUT(p.line.sentBytes().size() >= 60, 5000);
    const auto& sent = p.line.sentBytes();
    const QList<int> expected = frames({4, 0, 0, 32});
    for (int tick = 0; tick < 3; ++tick)
        QCOMPARE(QList<int>(sent.begin() + 20 * tick, sent.begin() + 20 * tick + 20), expected);
}

// Tab walks the grid in reading order; Space ticks and clears the focused box.
void RelaisWindowTest::boxesTickedFromTheKeyboard()
{
    Panel p;
    p.window->Form_Load();
    p.window->show();
    p.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(p.window.get()));
    p.window->check(8)->setFocus();
    QTest::keyClick(p.window->check(8), Qt::Key_Space);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), p.window->check(7));
    QTest::keyClick(p.window->check(7), Qt::Key_Space);
    QTest::keyClick(p.window->check(7), Qt::Key_Space);
    p.window->check(1)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), p.window->check(16));
    QTest::keyClick(p.window->check(16), Qt::Key_Space);

    p.line.clearSent();
    QTRY_VERIFY_WITH_TIMEOUT(p.line.sentBytes().size() >= 20, 5000);
    const auto& sent = p.line.sentBytes();
    QCOMPARE(QList<int>(sent.begin(), sent.begin() + 20), frames({128, 128, 0, 0}));
}

void RelaisWindowTest::unloadClosesAndSendsNothing_data()
{
    QTest::addColumn<QStringList>("failingPorts");
    QTest::newRow("port open") << QStringList{};
    QTest::newRow("no port open") << QStringList{"COM1", "COM2", "COM3", "COM4"};
}

void RelaisWindowTest::unloadClosesAndSendsNothing()
{
    QFETCH(QStringList, failingPorts);

    Panel p;
    for (const QString& port : failingPorts)
        p.line.failingPorts.insert(port.toStdString());
    p.window->Form_Load();
    p.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(sendCount(p.line) >= 20, 5000);
    p.line.clearJournal();

    QVERIFY(p.window->close());
    QCOMPARE(journal(p.line), QStringList{"CLOSECOM"});
    QCOMPARE(p.line.openPort(), std::string());
    // Three tick periods later still nothing more has gone to the line.
    QVERIFY(relaybench::testing::waitTimerPeriods(
        std::chrono::milliseconds(relaypanel::kTimer1IntervalMs), 3));
    QCOMPARE(journal(p.line), QStringList{"CLOSECOM"});
}

// The e2e tests and benchmarks click controls by name (ProgramWindow, from
// the layout table): each control's point lies on that control and nothing
// above it, and a click there through the window works it.
void RelaisWindowTest::namedClicksLandOnTheirControls()
{
    Panel p;
    p.window->Form_Load();
    p.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.window.get()));
    int controls = 0;
    for (QWidget* control :
         p.window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        const QString name = control->objectName();
        const auto place = relaybench::testing::clickPoint(
            relaybench::testing::WindowProgram::Pendrel, name.toStdString());
        QVERIFY2(place, qPrintable(name));
        const QPoint point(place->x, place->y);
        QVERIFY2(p.window->childAt(point) == control, qPrintable(name));
        ++controls;

        int clicks = 0;
        if (auto* button = qobject_cast<QAbstractButton*>(control))
            connect(button, &QAbstractButton::clicked, this, [&clicks] { ++clicks; });
        const bool wasChecked = control->property("checked").toBool();
        QTest::mouseClick(p.window->windowHandle(), Qt::LeftButton, {}, point);
        if (qobject_cast<QCheckBox*>(control))
            QCOMPARE(control->property("checked").toBool(), !wasChecked);
        else if (qobject_cast<QRadioButton*>(control))
            QVERIFY2(control->property("checked").toBool(), qPrintable(name));
        if (qobject_cast<QAbstractButton*>(control))
            QCOMPARE(clicks, 1);
    }
    // 4 labels, 32 boxes, 4 port buttons, 2 push buttons.
    QCOMPARE(controls, 42);
}

void RelaisWindowTest::namesTheWindowLacksHaveNoPlace()
{
    using relaybench::testing::clickPoint;
    using relaybench::testing::WindowProgram;
    for (const char* name : {"Check0", "Check33", "Check07", "Check", "Check1x", "Option0",
                             "Option5", "Command0", "Command3", "Label0", "Label5", "Timer1",
                             "Timer2", "Relais", "CommandCOM1", "Check1_0", "Text1_0", ""})
        QVERIFY2(!clickPoint(WindowProgram::Pendrel, name), name);
}

QTEST_MAIN(RelaisWindowTest)
#include "relais_window_test.moc"
