// The bridge window against a recording serial line: layout, load, port
// buttons, what a tick shows in the boxes and sends to relay card 1, and
// unload. The line logic's own tables are unit tests (tests/unit/inputbridge);
// here only the wiring of controls and state to it is checked. Message boxes
// go into the same journal as the line's calls ("MSG ...").
#include "inputbridge/window/form1.h"
#include "tests/support/program_window.h"
#include "tests/support/recording_line.h"
#include "tests/support/timer_periods.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <array>
#include <functional>
#include <memory>

using inputbridge::Form1;
using relaybench::testing::RecordingLine;

using Answers = std::array<int, 4>; // answer to query bytes 32..35; -1: none
Q_DECLARE_METATYPE(Answers)

namespace {

// Timer1's period: the waits for "no tick came" last whole periods of it.
constexpr std::chrono::milliseconds kTickPeriod{inputbridge::kTimer1IntervalMs};

std::vector<std::string> queryCalls()
{
    std::vector<std::string> calls;
    for (int q = 32; q <= 35; ++q) {
        calls.push_back("SENDBYTE " + std::to_string(q));
        calls.push_back("READBYTE");
    }
    return calls;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "1" or "0" per input, input 1 first, as the given answers report them.
QString patternOf(const Answers& answers)
{
    QString pattern;
    for (int i = 0; i < 30; ++i) {
        const int answer = answers[static_cast<std::size_t>(i / 8)];
        pattern += (answer >= 0 && (answer >> (i % 8)) & 1) ? QChar('1') : QChar('0');
    }
    return pattern;
}

QString patternWith(QString pattern, std::initializer_list<int> inputs, QChar value)
{
    for (int n : inputs)
        pattern[n - 1] = value;
    return pattern;
}

const Answers kAllOff{0, 0, 0, 0};
const Answers kAllOn{255, 255, 255, 255};
const Answers kMixed{0x55, 0xAA, 0x0F, 0x30};

} // namespace

class Form1Test : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<RecordingLine> m_line;
    std::unique_ptr<Form1> m_form;
    std::function<void()> m_duringMessage;

    QCheckBox* check(int i)
    {
        return m_form->findChild<QCheckBox*>(QStringLiteral("Check1_%1").arg(i));
    }
    QPushButton* button(int n)
    {
        return m_form->findChild<QPushButton*>(QStringLiteral("CommandCOM%1").arg(n));
    }
    QTimer* timer1() { return m_form->findChild<QTimer*>(QStringLiteral("Timer1")); }
    QLineEdit* text(int k)
    {
        return m_form->findChild<QLineEdit*>(QStringLiteral("Text1_%1").arg(k));
    }

    // One tick called by the test; the bytes it sent.
    std::vector<int> tick(QList<int> eventBytes = {})
    {
        m_line->clearSent();
        for (int b : eventBytes)
            m_line->incoming.push_back(b);
        m_form->Timer1_Timer();
        return m_line->sentBytes();
    }

    // The module on the line answers each query byte with the group's answer
    // (none for -1).
    void moduleAnswers(const Answers& answers)
    {
        RecordingLine* line = m_line.get();
        line->onSend = [line, answers](int b) {
            if (b >= 32 && b <= 35 && answers[static_cast<std::size_t>(b - 32)] >= 0)
                line->incoming.push_back(answers[static_cast<std::size_t>(b - 32)]);
        };
    }

    void loadWith(const Answers& answers)
    {
        moduleAnswers(answers);
        m_form->Form_Load();
        QVERIFY(timer1()->isActive());
        m_line->clearJournal();
        m_line->clearSent();
    }

    std::vector<std::string> journal() const { return m_line->journal(); }

    // Boxes as "0"/"1" per input.
    QString boxPattern()
    {
        QString pattern;
        for (int i = 0; i < 30; ++i)
            pattern += check(i)->checkState() == Qt::Checked ? QChar('1') : QChar('0');
        return pattern;
    }
    // Fails the test unless every box shows its InputState entry.
    void verifyBoxesMatchInputState() { QCOMPARE(boxPattern(), tablePattern()); }
    // Boxes as "0"/"1" per input; fails the test (the caller returns at its
    // next check) when InputState says otherwise.
    QString shownPattern()
    {
        verifyBoxesMatchInputState();
        if (QTest::currentTestFailed())
            return QStringLiteral("boxes and InputState differ");
        return boxPattern();
    }
    QString tablePattern() const
    {
        QString pattern;
        for (int i = 0; i < 30; ++i)
            pattern += m_form->inputState().isOn(i) ? QChar('1') : QChar('0');
        return pattern;
    }

private slots:
    void init()
    {
        m_line = std::make_unique<RecordingLine>();
        m_duringMessage = nullptr;
        m_form = std::make_unique<Form1>(*m_line, [this](const QString& text) {
            m_line->note("MSG " + text.toStdString());
            if (m_duringMessage)
                m_duringMessage();
        });
    }
    void cleanup()
    {
        m_form.reset();
        m_line.reset();
    }

    void layout_data();
    void layout();
    void namedClicksLandOnTheirControls();
    void namesTheWindowLacksHaveNoPlace();
    void windowDesign();
    void tabOrder();
    void loadConnected();
    void loadWithoutPortThenButtonConnects();
    void portButtonsOpenTheirPort_data();
    void portButtonsOpenTheirPort();
    void eventTable_data();
    void eventTable();
    void ticksComeFromTimer1();
    void failedOpenWhileConnected();
    void samePortTwiceQueriesTwice();
    void operatorClickChangesOnlyTheDisplay();
    void unload_data();
    void unload();
    void firstTickAfterLoad_data();
    void firstTickAfterLoad();
    void oneFrameThenSilence();
    void reportsThatCancelInOneTickSendNothing();
    void portChangeKeepsLastRelayByte();
    void editCountsFromTheNextTick();
    void pastedTexts_data();
    void pastedTexts();
};

// Each control's place and size in twips, as the window's design gives them.
void Form1Test::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");

    const int buttonLeft[] = {120, 1080, 2040, 3000};
    for (int n = 1; n <= 4; ++n)
        QTest::addRow("CommandCOM%d", n)
            << QStringLiteral("CommandCOM%1").arg(n) << QStringLiteral("COM%1").arg(n)
            << buttonLeft[n - 1] << 3240 << (n == 4 ? 855 : 735) << 375;
    // The boxes as drawn: left, top and width in twips, each 255 high.
    struct Box {
        int left, top, width;
    };
    const Box boxes[30] = {
        {360, 240, 495},   {360, 600, 495},   {360, 960, 495},   {360, 1320, 495},
        {360, 1680, 495},  {360, 2040, 495},  {360, 2400, 495},  {360, 2760, 495},
        {1200, 240, 735},  {1200, 600, 855},  {1200, 960, 855},  {1200, 1320, 855},
        {1200, 1680, 855}, {1200, 2040, 855}, {1200, 2400, 855}, {1200, 2760, 735},
        {2040, 240, 735},  {2040, 600, 855},  {2040, 960, 855},  {2040, 1320, 855},
        {2040, 1680, 855}, {2040, 2040, 855}, {2040, 2400, 855}, {2040, 2760, 975},
        {3120, 240, 735},  {3120, 600, 735},  {3120, 960, 735},  {3120, 1320, 735},
        {3120, 1680, 735}, {3120, 2040, 735},
    };
    for (int i = 0; i < 30; ++i)
        QTest::addRow("Check1_%d", i) << QStringLiteral("Check1_%1").arg(i) << QStringLiteral("1")
                                      << boxes[i].left << boxes[i].top << boxes[i].width << 255;
    for (int r = 0; r < 8; ++r)
        QTest::addRow("Text1_%d", r) << QStringLiteral("Text1_%1").arg(r) << QStringLiteral("0")
                                     << 4320 << 240 + 360 * r << 615 << 285;
    for (int r = 0; r < 8; ++r)
        QTest::addRow("Label1_%d", r)
            << QStringLiteral("Label1_%1").arg(r) << QStringLiteral("> Relais %1").arg(r + 1)
            << 5040 << 240 + 360 * r << 975 << (r == 1 ? 375 : 255);
}

void Form1Test::layout()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, width);
    QFETCH(int, height);

    auto* widget = m_form->findChild<QWidget*>(name);
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(widget->parentWidget(), m_form.get());
    QCOMPARE(widget->geometry(), QRect(left / 15, top / 15, width / 15, height / 15));
    QString shown;
    if (auto* b = qobject_cast<QAbstractButton*>(widget))
        shown = b->text();
    else if (auto* e = qobject_cast<QLineEdit*>(widget))
        shown = e->text();
    else if (auto* l = qobject_cast<QLabel*>(widget))
        shown = l->text();
    QCOMPARE(shown, text);
    QCOMPARE(widget->font().bold(), true);
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
        QVERIFY(!box->isTristate());
        QCOMPARE(box->checkState(), Qt::Unchecked);
    }
}

void Form1Test::windowDesign()
{
    QCOMPARE(m_form->objectName(), QStringLiteral("Form1"));
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Tarvik und Relais-Interface"));
    QCOMPARE(m_form->geometry(), QRect(1590 / 15, 1500 / 15, 6600 / 15, 3855 / 15));
    QVERIFY(m_form->autoFillBackground());
    QCOMPARE(m_form->palette().color(QPalette::Window), QColor(255, 255, 255));
    QCOMPARE(m_form->font().pointSizeF(), 8.25);
    QVERIFY(m_form->font().bold());

    QTimer* timer = timer1();
    QVERIFY(timer);
    QCOMPARE(timer->parent(), m_form.get());
    QCOMPARE(timer->interval(), 500);
    QCOMPARE(timer->timerType(), Qt::PreciseTimer);
    QVERIFY(!timer->isActive());

    // Nothing touches the line before the load.
    QVERIFY(journal().empty());
    QCOMPARE(m_form->findChildren<QCheckBox*>().size(), 30);
    QCOMPARE(m_form->findChildren<QLineEdit*>().size(), 8);
    QCOMPARE(m_form->findChildren<QLabel*>().size(), 8);
    QCOMPARE(m_form->findChildren<QPushButton*>().size(), 4);
}

void Form1Test::tabOrder()
{
    QStringList expected;
    for (int n = 1; n <= 4; ++n)
        expected << QStringLiteral("CommandCOM%1").arg(n);
    for (int i = 0; i < 30; ++i)
        expected << QStringLiteral("Check1_%1").arg(i);
    for (int r = 0; r < 8; ++r)
        expected << QStringLiteral("Text1_%1").arg(r);

    QStringList chain;
    QWidget* w = button(1);
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w != button(1) && chain.size() <= expected.size());
    QCOMPARE(chain, expected);

    for (auto* label : m_form->findChildren<QLabel*>())
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
}

void Form1Test::loadConnected()
{
    moduleAnswers({0x05, 0x80, 0x00, 0xFF});
    // The timer starts only once the query has finished.
    bool timerActiveDuringQuery = false;
    auto module = m_line->onSend;
    m_line->onSend = [&](int b) {
        timerActiveDuringQuery = timerActiveDuringQuery || timer1()->isActive();
        module(b);
    };
    m_form->Form_Load();
    QVERIFY(!timerActiveDuringQuery);

    // COM1 as it stands (no close first), then the four queries.
    QCOMPARE(journal(), concat({"OPENCOM COM1:9600,N,8,1"}, queryCalls()));
    QVERIFY(timer1()->isActive());
    QCOMPARE(m_form->lastRelayByte(), 0);
    for (int i = 0; i < 30; ++i)
        QCOMPARE(check(i)->text(), QString::number(i + 1));
    QCOMPARE(shownPattern(), QStringLiteral("101000000000000100000000111111"));
    QCOMPARE(m_form->inputState().entry(30), 0.0);
}

void Form1Test::loadWithoutPortThenButtonConnects()
{
    m_line->failingPorts = {"COM1"};
    bool timerActiveDuringMessage = true;
    m_duringMessage = [&] { timerActiveDuringMessage = timer1()->isActive(); };
    m_form->Form_Load();

    QCOMPARE(journal(),
             (std::vector<std::string>{"OPENCOM COM1:9600,N,8,1", "MSG COM Interface Error"}));
    QVERIFY(!timerActiveDuringMessage);
    QVERIFY(!timer1()->isActive());
    QCOMPARE(m_form->lastRelayByte(), 0);
    QCOMPARE(shownPattern(), QString(30, QChar('0')));
    for (int i = 0; i < 30; ++i)
        QCOMPARE(check(i)->text(), QString::number(i + 1));
    // No ticks follow while no port is open.
    QVERIFY(relaybench::testing::waitTimerPeriods(kTickPeriod, 2));
    QCOMPARE(journal().size(), std::size_t{2});

    m_line->clearJournal();
    moduleAnswers({0, 0x02, 0, 0});
    button(2)->click();
    QCOMPARE(journal(), concat({"CLOSECOM", "OPENCOM COM2:9600,N,8,1"}, queryCalls()));
    QVERIFY(timer1()->isActive());
    QCOMPARE(shownPattern(), patternOf({0, 0x02, 0, 0}));
}

void Form1Test::portButtonsOpenTheirPort_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("mode");
    for (int n = 1; n <= 4; ++n)
        QTest::addRow("COM%d", n) << n << QStringLiteral("COM%1:9600,N,8,1").arg(n);
}

void Form1Test::portButtonsOpenTheirPort()
{
    QFETCH(int, port);
    QFETCH(QString, mode);
    loadWith(kAllOff);
    button(port)->click();
    QCOMPARE(journal(), concat({"CLOSECOM", "OPENCOM " + mode.toStdString()}, queryCalls()));
    QCOMPARE(QString::fromStdString(m_line->openPort()), QStringLiteral("COM%1").arg(port));
    QVERIFY(timer1()->isActive());
}

// One tick's input step: bytes applied in order, unknown bytes dropped, reading
// until no byte waits.
void Form1Test::eventTable_data()
{
    QTest::addColumn<Answers>("before");
    QTest::addColumn<QList<int>>("bytes");
    QTest::addColumn<QString>("expected");

    const QString off = patternOf(kAllOff);
    const QString on = patternOf(kAllOn);
    QTest::newRow("129_ticks_input1") << kAllOff << QList<int>{129} << patternWith(off, {1}, '1');
    QTest::newRow("94_clears_input30") << kAllOn << QList<int>{94} << patternWith(on, {30}, '0');
    QTest::newRow("131_then_67_leaves_input3_off") << kAllOff << QList<int>{131, 67} << off;
    QTest::newRow("67_then_131_leaves_input3_on")
        << kAllOff << QList<int>{67, 131} << patternWith(off, {3}, '1');
    QTest::newRow("out_of_range_change_nothing")
        << kMixed << QList<int>{64, 95, 128, 159, 200, 0} << patternOf(kMixed);
}

// A tick's input step as the boxes show it: each reported input's box shows
// its table entry after the last report.
void Form1Test::eventTable()
{
    QFETCH(Answers, before);
    QFETCH(QList<int>, bytes);
    QFETCH(QString, expected);

    loadWith(before);
    timer1()->stop(); // the test calls the tick itself
    for (int b : bytes)
        m_line->incoming.push_back(b);
    m_form->Timer1_Timer();

    QCOMPARE(shownPattern(), expected);
    QCOMPARE(tablePattern(), expected);
    QVERIFY(m_line->incoming.empty());
    // With every text "0" nothing goes out.
    QVERIFY(m_line->sentBytes().empty());
}

void Form1Test::ticksComeFromTimer1()
{
    text(0)->setText(QStringLiteral("5"));
    loadWith(kAllOff);
    m_line->incoming.push_back(133);
    QTRY_VERIFY_WITH_TIMEOUT(check(4)->isChecked(), 5000);
    QVERIFY(m_form->inputState().isOn(4));
    QTRY_COMPARE_WITH_TIMEOUT(m_line->sentBytes(), (std::vector<int>{27, 1, 64, 1, 0}), 5000);
    m_line->incoming.push_back(69);
    QTRY_VERIFY_WITH_TIMEOUT(!check(4)->isChecked(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_line->sentBytes(),
                              (std::vector<int>{27, 1, 64, 1, 0, 27, 1, 64, 0, 0}), 5000);
    QCOMPARE(m_form->lastRelayByte(), 0);
}

void Form1Test::failedOpenWhileConnected()
{
    loadWith({0x0F, 0, 0, 0x01});
    const QString before = shownPattern();
    m_line->failingPorts = {"COM2"};

    bool timerActiveDuringMessage = false;
    m_duringMessage = [&] {
        timerActiveDuringMessage = timer1()->isActive();
        // The operator reads the message for more than two tick periods.
        QVERIFY(relaybench::testing::waitTimerPeriods(kTickPeriod, 3));
    };
    button(2)->click();

    QCOMPARE(journal(),
             (std::vector<std::string>{"CLOSECOM", "OPENCOM COM2:9600,N,8,1",
                                       "MSG COM Interface Error"}));
    QVERIFY(timerActiveDuringMessage); // disabled only once the box is closed
    QVERIFY(!timer1()->isActive());
    QVERIFY(m_line->openPort().empty());
    QCOMPARE(shownPattern(), before);
    QCOMPARE(tablePattern(), before);
    QCOMPARE(m_form->lastRelayByte(), 0);
    QVERIFY(relaybench::testing::waitTimerPeriods(kTickPeriod, 2));
    QCOMPARE(journal().size(), std::size_t{3});
}

void Form1Test::samePortTwiceQueriesTwice()
{
    loadWith(kAllOff);
    moduleAnswers(kMixed);
    button(1)->click();
    QCOMPARE(shownPattern(), patternOf(kMixed));
    moduleAnswers({1, 0, 0, 0});
    button(1)->click();

    const auto once = concat({"CLOSECOM", "OPENCOM COM1:9600,N,8,1"}, queryCalls());
    QCOMPARE(journal(), concat(once, once));
    QCOMPARE(shownPattern(), patternOf({1, 0, 0, 0}));
    QVERIFY(timer1()->isActive());
    QCOMPARE(m_line->openPort(), std::string("COM1"));
}

void Form1Test::operatorClickChangesOnlyTheDisplay()
{
    loadWith(kAllOff);
    timer1()->stop();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));

    QCheckBox* box = check(4);
    QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
    QVERIFY(box->isChecked());
    QVERIFY(!m_form->inputState().isOn(4));

    m_form->Timer1_Timer(); // no byte waiting: the display stays as clicked
    QVERIFY(box->isChecked());
    QVERIFY(!m_form->inputState().isOn(4));

    m_line->incoming.push_back(69); // the module reports input 5 off
    m_form->Timer1_Timer();
    QVERIFY(!box->isChecked());

    QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
    QVERIFY(box->isChecked());
    button(1)->click(); // a new query sets the box from the module again
    QVERIFY(!box->isChecked());
    // Clicks put nothing on the line.
    for (const std::string& call : journal())
        QVERIFY2(call.rfind("SENDBYTE", 0) != 0 || call == "SENDBYTE 32" || call == "SENDBYTE 33"
                     || call == "SENDBYTE 34" || call == "SENDBYTE 35",
                 call.c_str());
}

void Form1Test::unload_data()
{
    QTest::addColumn<bool>("connected");
    QTest::newRow("connected") << true;
    QTest::newRow("not_connected") << false;
}

void Form1Test::unload()
{
    QFETCH(bool, connected);
    if (connected) {
        loadWith(kMixed);
    } else {
        m_line->failingPorts = {"COM1"};
        m_form->Form_Load();
        m_line->clearJournal();
    }
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QVERIFY(m_form->close());

    // Only the close: the relays are left as they are, no frame goes out.
    QCOMPARE(journal(), std::vector<std::string>{"CLOSECOM"});
    QVERIFY(!timer1()->isActive());
    QVERIFY(relaybench::testing::waitTimerPeriods(kTickPeriod, 2));
    QCOMPARE(journal(), std::vector<std::string>{"CLOSECOM"});
}

// The first tick after the load sends a frame only when an assigned input is
// on: the load leaves LastRelayByte at 0. Each box drives its own relay.
void Form1Test::firstTickAfterLoad_data()
{
    QTest::addColumn<QStringList>("texts"); // Text1_0.. Text1_7; missing ones stay "0"
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<QList<int>>("sent");

    QTest::newRow("all_texts_0_every_input_on") << QStringList{} << kAllOn << QList<int>{};
    QTest::newRow("text0_3_input3_off")
        << QStringList{"3"} << Answers{0xFB, 255, 255, 255} << QList<int>{};
    QTest::newRow("text0_3_input3_on")
        << QStringList{"3"} << Answers{0x04, 0, 0, 0} << QList<int>{27, 1, 64, 1, 0};
    QTest::newRow("text7_30_input30_on") << QStringList{"0", "0", "0", "0", "0", "0", "0", "30"}
                                         << Answers{0, 0, 0, 0x20} << QList<int>{27, 1, 64, 128, 0};
    QTest::newRow("same_input_in_all_eight")
        << QStringList(8, QStringLiteral("9")) << Answers{0, 0x01, 0, 0}
        << QList<int>{27, 1, 64, 255, 0};
    QTest::newRow("text2_2.5_input3_on")
        << QStringList{"0", "0", "2.5"} << Answers{0x04, 0, 0, 0} << QList<int>{27, 1, 64, 4, 0};
}

void Form1Test::firstTickAfterLoad()
{
    QFETCH(QStringList, texts);
    QFETCH(Answers, answers);
    QFETCH(QList<int>, sent);

    for (int k = 0; k < texts.size(); ++k)
        text(k)->setText(texts[k]);
    loadWith(answers);
    timer1()->stop();
    QCOMPARE(m_form->lastRelayByte(), 0);

    QCOMPARE(tick(), std::vector<int>(sent.begin(), sent.end()));
    const int relayByte = sent.isEmpty() ? 0 : sent[3];
    QCOMPARE(m_form->lastRelayByte(), relayByte);
    // Nothing changes: the next ticks stay silent.
    QCOMPARE(tick(), std::vector<int>{});
    QCOMPARE(tick(), std::vector<int>{});
}

// An input assigned to relay 1 switches on: one frame at the next tick, then
// nothing while nothing changes, and one frame when it switches off.
void Form1Test::oneFrameThenSilence()
{
    text(0)->setText(QStringLiteral("3"));
    loadWith(kAllOff);
    timer1()->stop();
    QCOMPARE(tick(), std::vector<int>{});

    QCOMPARE(tick({131}), (std::vector<int>{27, 1, 64, 1, 0}));
    QCOMPARE(m_form->lastRelayByte(), 1);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(tick(), std::vector<int>{});
    // A report of an unassigned input changes no relay.
    QCOMPARE(tick({135}), std::vector<int>{});
    QCOMPARE(tick({67}), (std::vector<int>{27, 1, 64, 0, 0}));
    QCOMPARE(tick(), std::vector<int>{});
    QCOMPARE(m_form->lastRelayByte(), 0);
}

// An input that switches on and off again between two ticks reaches the relay
// assignment only as its last state: the relay byte stays and nothing goes out.
void Form1Test::reportsThatCancelInOneTickSendNothing()
{
    text(0)->setText(QStringLiteral("3"));
    loadWith(kAllOff);
    timer1()->stop();
    QCOMPARE(tick({131, 67}), std::vector<int>{});
    QCOMPARE(m_form->lastRelayByte(), 0);

    QCOMPARE(tick({131}), (std::vector<int>{27, 1, 64, 1, 0}));
    QCOMPARE(tick({67, 131}), std::vector<int>{});
    QCOMPARE(m_form->lastRelayByte(), 1);
    // Every read comes before the frame of its tick.
    m_line->clearJournal();
    tick({67});
    QCOMPARE(journal(),
             (std::vector<std::string>{"READBYTE", "READBYTE", "SENDBYTE 27", "SENDBYTE 1",
                                       "SENDBYTE 64", "SENDBYTE 0", "SENDBYTE 0"}));
}

// A port change keeps LastRelayByte: the first frame on the new port goes out
// only when the relay byte differs from the one last sent on the former port,
// also across a port that failed.
void Form1Test::portChangeKeepsLastRelayByte()
{
    text(0)->setText(QStringLiteral("3"));
    loadWith({0x04, 0, 0, 0});
    timer1()->stop();
    QCOMPARE(tick(), (std::vector<int>{27, 1, 64, 1, 0}));

    moduleAnswers({0x04, 0, 0, 0});
    button(2)->click();
    timer1()->stop();
    QCOMPARE(m_line->openPort(), std::string("COM2"));
    QCOMPARE(m_form->lastRelayByte(), 1);
    QCOMPARE(tick(), std::vector<int>{});

    m_line->failingPorts = {"COM3"};
    button(3)->click();
    QCOMPARE(m_form->lastRelayByte(), 1);

    moduleAnswers(kAllOff);
    button(4)->click();
    timer1()->stop();
    QCOMPARE(m_form->lastRelayByte(), 1);
    QCOMPARE(tick(), (std::vector<int>{27, 1, 64, 0, 0}));
}

// Typing in a box sends nothing of its own; the text as it stands at the next
// tick counts.
void Form1Test::editCountsFromTheNextTick()
{
    loadWith({0x10, 0, 0, 0}); // input 5 on
    timer1()->stop();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QCOMPARE(tick(), std::vector<int>{});

    QLineEdit* box = text(2);
    box->setFocus();
    box->selectAll();
    m_line->clearJournal();
    QTest::keyClicks(box, QStringLiteral("5"));
    QCOMPARE(box->text(), QStringLiteral("5"));
    QVERIFY(journal().empty());
    QCOMPARE(tick(), (std::vector<int>{27, 1, 64, 4, 0}));

    // Half-typed texts count as they stand: "1" names input 1 (off).
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("1"));
    QCOMPARE(tick(), (std::vector<int>{27, 1, 64, 0, 0}));
    QTest::keyClicks(box, QStringLiteral("5"));
    QCOMPARE(tick(), std::vector<int>{});
}

void Form1Test::pastedTexts_data()
{
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<int>("kept"); // characters the box keeps
    QTest::addColumn<int>("relayByte"); // after the next tick; input 3 is on

    const int mb = 1 << 20;
    // The box keeps 32767 characters: what stands beyond is never read.
    QTest::newRow("megabyte: 3 then letters")
        << QStringLiteral("3") + QString(mb, 'x') << 32767 << 1;
    QTest::newRow("megabyte: blanks then 3")
        << QString(mb, ' ') + QStringLiteral("3") << 32767 << 0;
    QTest::newRow("megabyte of digits") << QStringLiteral("3") + QString(mb, '0') << 32767 << 0;
    // The box keeps control characters and hands non-ASCII text on as it
    // stands; how each text reads is the relay assignment's unit table.
    QTest::newRow("control character after") << QStringLiteral("3\x07"
                                                               "9")
                                             << 3 << 1;
    QTest::newRow("fullwidth three") << QStringLiteral("\uff13") << 1 << 0;
    QTest::newRow("euro sign after") << QStringLiteral("3\u20ac") << 2 << 1;
}

// Whatever the operator pastes, the tick gives the documented relay byte.
void Form1Test::pastedTexts()
{
    QFETCH(QString, pasted);
    QFETCH(int, kept);
    QFETCH(int, relayByte);

    loadWith({0x04, 0, 0, 0}); // input 3 on
    timer1()->stop();
    QLineEdit* box = text(0);
    box->selectAll();
    QGuiApplication::clipboard()->setText(pasted);
    box->paste();
    QCOMPARE(box->text().size(), kept);
    QCOMPARE(box->text(), pasted.left(kept));
    const std::vector<int> sent = tick();
    QCOMPARE(m_form->lastRelayByte(), relayByte);
    const std::vector<int> frame
        = relayByte ? std::vector<int>{27, 1, 64, relayByte, 0} : std::vector<int>{};
    QCOMPARE(sent, frame);
}

// The e2e tests and benchmarks click controls by name (ProgramWindow, from
// the layout table): each control's point lies on that control and nothing
// above it, and a click there through the window works it: a box toggles, a
// port button is clicked, a text box takes the keyboard.
void Form1Test::namedClicksLandOnTheirControls()
{
    loadWith(kAllOff);
    m_form->show();
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    int controls = 0;
    for (QWidget* control : m_form->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        const QString name = control->objectName();
        const auto place = relaybench::testing::clickPoint(
            relaybench::testing::WindowProgram::Sorbel, name.toStdString());
        QVERIFY2(place, qPrintable(name));
        const QPoint point(place->x, place->y);
        QVERIFY2(m_form->childAt(point) == control, qPrintable(name));
        ++controls;

        int clicks = 0;
        if (auto* button = qobject_cast<QAbstractButton*>(control))
            connect(button, &QAbstractButton::clicked, this, [&clicks] { ++clicks; });
        const bool wasChecked = control->property("checked").toBool();
        QTest::mouseClick(m_form->windowHandle(), Qt::LeftButton, {}, point);
        if (qobject_cast<QCheckBox*>(control))
            QCOMPARE(control->property("checked").toBool(), !wasChecked);
        if (qobject_cast<QAbstractButton*>(control))
            QCOMPARE(clicks, 1);
        if (qobject_cast<QLineEdit*>(control))
            QCOMPARE(QApplication::focusWidget(), control);
    }
    // 4 port buttons, 30 boxes, 8 text boxes, 8 labels.
    QCOMPARE(controls, 50);
}

void Form1Test::namesTheWindowLacksHaveNoPlace()
{
    using relaybench::testing::clickPoint;
    using relaybench::testing::WindowProgram;
    for (const char* name :
         {"Check1_30", "Check1_-1", "Check1_07", "Check1", "Check7", "Text1_8", "Label1_8",
          "CommandCOM0", "CommandCOM5", "Option1", "Command1", "Timer1", "Form1", ""})
        QVERIFY2(!clickPoint(WindowProgram::Sorbel, name), name);
}

QTEST_MAIN(Form1Test)
#include "form1_test.moc"
