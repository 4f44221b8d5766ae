// The program's message box and stop signals as a normal close, offscreen and
// in this process: the signals are raised here, while a box waits for OK.

#include "formbase/program_message.h"
#include "formbase/stop_signals.h"
#include "tests/support/timer_periods.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <memory>

using formbase::StopSignals;

namespace {

// A window that notes its unload in a journal the test shares.
class JournalWindow : public QWidget {
public:
    explicit JournalWindow(QStringList& journal)
        : m_journal(journal)
    { }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        m_journal << QStringLiteral("unload");
        event->accept();
    }

private:
    QStringList& m_journal;
};

// Closes whatever box is still open after five seconds, so no test can hang.
void guardAgainstAHangingBox(QObject* context)
{
    QTimer::singleShot(5000, context, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
}

} // namespace

class FormBaseTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Sorbel")); }

    void programMessageBox();
    void stopDuringABox_data();
    void stopDuringABox();
    void stopBeforeTheEventLoopRuns();
    void noBoxOnceAStopCame();
    void earlierSignalHandlingComesBack();
};

// Modal, the exact text, one OK button and no icon (none on the button
// either), titled with the program's name; it returns once OK is pressed.
void FormBaseTest::programMessageBox()
{
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::Warning;
    QList<QAbstractButton*> buttons;
    QMessageBox::StandardButton first = QMessageBox::NoButton;
    bool modal = false;
    bool okWithoutIcon = false;
    QTimer::singleShot(0, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        text = box->text();
        title = box->windowTitle();
        icon = box->icon();
        buttons = box->buttons();
        first = box->standardButton(buttons.value(0));
        modal = box->isModal();
        okWithoutIcon = buttons.value(0)->icon().isNull();
        QTest::mouseClick(buttons.value(0), Qt::LeftButton);
    });
    guardAgainstAHangingBox(this);
    formbase::showProgramMessage(QStringLiteral("COM Interface Error"), nullptr);

    QCOMPARE(text, QStringLiteral("COM Interface Error"));
    QCOMPARE(title, QStringLiteral("Sorbel"));
    QCOMPARE(icon, QMessageBox::NoIcon);
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(first, QMessageBox::Ok);
    QVERIFY(modal);
    QVERIFY(okWithoutIcon);
}

void FormBaseTest::stopDuringABox_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// A stop signal while a box waits for OK: the box gives way, the window
// unloads, then the program's own action runs; a second signal changes nothing.
void FormBaseTest::stopDuringABox()
{
    QFETCH(int, signalNumber);

    QStringList journal;
    JournalWindow window(journal);
    StopSignals stops;
    int stoppedEmitted = 0;
    connect(&stops, &StopSignals::stopped, this, [&] { ++stoppedEmitted; });
    stops.closeOnStop(window, [&] { journal << QStringLiteral("after close"); });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!StopSignals::stopRequested());

    QTimer::singleShot(50, this, [&] {
        journal << (QApplication::activeModalWidget() ? QStringLiteral("box up")
                                                      : QStringLiteral("no box"));
        std::raise(signalNumber);
        // Noted before the stop is handled: the signal handler only flags it.
        journal << (StopSignals::stopRequested() ? QStringLiteral("requested")
                                                 : QStringLiteral("not requested"));
    });
    guardAgainstAHangingBox(this);
    formbase::showProgramMessage(QStringLiteral("COM2 Error"), &window);
    journal << QStringLiteral("box returned");

    QCOMPARE(journal,
             (QStringList{"box up", "requested", "unload", "after close", "box returned"}));
    QVERIFY(!window.isVisible());
    QCOMPARE(stoppedEmitted, 1);

    std::raise(signalNumber);
    // Its wake-up is handled in the next turns of the event loop.
    QVERIFY(relaybench::testing::waitEventLoopTurns());
    QCOMPARE(journal.size(), 5);
    QCOMPARE(stoppedEmitted, 1);
}

// A signal that came while no event loop ran (between two library calls of a
// start-up search): the program asks and closes itself.
void FormBaseTest::stopBeforeTheEventLoopRuns()
{
    QStringList journal;
    JournalWindow window(journal);
    StopSignals stops;
    stops.closeOnStop(window, [&] { journal << QStringLiteral("after close"); });
    stops.stop(); // no signal yet: nothing to do
    QVERIFY(journal.isEmpty());

    std::raise(SIGTERM);
    QVERIFY(StopSignals::stopRequested());
    stops.stop();
    QCOMPARE(journal, (QStringList{"unload", "after close"}));
    // The wake-up the signal left behind is handled later and does nothing more.
    QVERIFY(relaybench::testing::waitEventLoopTurns());
    QCOMPARE(journal.size(), 2);
}

void FormBaseTest::noBoxOnceAStopCame()
{
    StopSignals stops;
    std::raise(SIGHUP);
    bool boxSeen = false;
    QTimer::singleShot(0, this, [&] { boxSeen = QApplication::activeModalWidget() != nullptr; });
    guardAgainstAHangingBox(this);
    QElapsedTimer clock;
    clock.start();
    formbase::showProgramMessage(QStringLiteral("COM3 Error"), nullptr);
    QVERIFY(!boxSeen);
    QVERIFY(clock.elapsed() < 4000); // returned at once, not closed by the guard
}

// Destroying the object puts back what was there before (here: ignoring).
void FormBaseTest::earlierSignalHandlingComesBack()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before = {};
    QCOMPARE(::sigaction(SIGHUP, &ignore, &before), 0);
    {
        StopSignals stops;
        struct sigaction during = {};
        ::sigaction(SIGHUP, nullptr, &during);
        QVERIFY(during.sa_handler != SIG_IGN);
    }
    struct sigaction after = {};
    ::sigaction(SIGHUP, nullptr, &after);
    QVERIFY(after.sa_handler == SIG_IGN);
    ::sigaction(SIGHUP, &before, nullptr);
}

QTEST_MAIN(FormBaseTest)
#include "formbase_test.moc"
