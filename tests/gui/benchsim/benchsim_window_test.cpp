// Smoke test of benchsim's window, offscreen: a frame written by a "program"
// on the slave lights the right lamps, a click on an input switch sends its
// event byte, and a command from the input side shows in the window.

#include "benchsim/simwindow/bench_window.h"
#include "benchsim/simwindow/event_loop_driver.h"
#include "benchsim/simwindow/lamp_widget.h"
#include "benchsim/simwindow/line_panel.h"
#include "benchsim/simcore/simulator.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace benchsim;

class BenchWindowTest : public QObject {
    Q_OBJECT
private slots:
    void lampsInputsAndFrames();
    void lineStatesAndPlugAfterHangup();
};

void BenchWindowTest::lampsInputsAndFrames()
{
    Options options;
    options.lines = 2;
    Simulator simulator(options);
    int commandPipe[2];
    QVERIFY(pipe(commandPipe) == 0);
    EventLoopDriver driver(simulator, nullptr, commandPipe[0]);
    BenchWindow window(simulator, [&driver] { driver.rearm(); });
    simulator.addListener([&window](const SimEvent& e) { window.take(e); });
    QObject::connect(&driver, &EventLoopDriver::commandsRun, &window, &BenchWindow::refreshAll);
    window.show();

    QCOMPARE(window.findChildren<LampWidget*>().size(), 64);
    QCOMPARE(window.findChildren<QPushButton*>().size(), 60);
    QVERIFY(window.findChild<QGroupBox*>("Line1")->title().startsWith("Leitung 1: /dev/pts/"));

    // The program's side of line 1.
    const int program = open(simulator.line(1).slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(program >= 0);
    termios t{};
    tcgetattr(program, &t);
    cfmakeraw(&t);
    tcsetattr(program, TCSANOW, &t);

    const unsigned char frame[] = {27, 1, 64, 65, 0, 99};
    QCOMPARE(write(program, frame, sizeof frame), ssize_t(6));
    LinePanel* panel = window.panel(1);
    QTRY_VERIFY_WITH_TIMEOUT(panel->lamp(1, 7)->isLit(), 5000);
    QVERIFY(panel->lamp(1, 1)->isLit());
    QVERIFY(!panel->lamp(1, 8)->isLit());
    QVERIFY(!panel->lamp(2, 1)->isLit());
    QTRY_COMPARE_WITH_TIMEOUT(window.findChild<QLabel*>("L1Errors")->text(),
                              QString("Leitungsfehler: 1"), 5000);
    QVERIFY(window.findChild<QLabel*>("L1Frames")->text().contains("27 1 64 65 0"));
    // Relays 8..1 from left to right, as the panel shows its boxes.
    QVERIFY(panel->lamp(1, 8)->mapTo(&window, QPoint()).x()
            < panel->lamp(1, 1)->mapTo(&window, QPoint()).x());

    // A click on input 3 sends 131 to the program.
    QTest::mouseClick(panel->inputSwitch(3), Qt::LeftButton);
    QVERIFY(simulator.line(1).model().inputs().input(3));
    unsigned char got = 0;
    pollfd p{program, POLLIN, 0};
    QVERIFY(poll(&p, 1, 5000) == 1);
    QCOMPARE(read(program, &got, 1), ssize_t(1));
    QCOMPARE(int(got), 131);

    // A command switches input 30 of line 2; the window follows.
    const char command[] = "L2 on 30\n";
    QCOMPARE(write(commandPipe[1], command, sizeof command - 1), ssize_t(sizeof command - 1));
    QTRY_VERIFY_WITH_TIMEOUT(window.panel(2)->inputSwitch(30)->isChecked(), 5000);
    QVERIFY(!window.panel(1)->inputSwitch(30)->isChecked());

    close(program);
    close(commandPipe[1]);
    close(commandPipe[0]);
}

// The line's state in the window: faults, a stall, the program's port, a
// hangup; after plug the window works the new pseudo-terminal.
void BenchWindowTest::lineStatesAndPlugAfterHangup()
{
    Options options;
    Simulator simulator(options);
    int commandPipe[2];
    QVERIFY(pipe(commandPipe) == 0);
    EventLoopDriver driver(simulator, nullptr, commandPipe[0]);
    BenchWindow window(simulator, [&driver] { driver.rearm(); });
    simulator.addListener([&window](const SimEvent& e) { window.take(e); });
    QObject::connect(&driver, &EventLoopDriver::commandsRun, &window, &BenchWindow::refreshAll);
    window.show();
    auto* port = window.findChild<QLabel*>("L1Port");
    auto* faults = window.findChild<QLabel*>("L1Faults");
    const auto command = [&](const char* text) {
        const std::string line = std::string(text) + '\n';
        QCOMPARE(write(commandPipe[1], line.data(), line.size()), ssize_t(line.size()));
    };
    QCOMPARE(faults->text(), QString("Störungen: keine"));
    QVERIFY(port->text().endsWith("nicht geöffnet"));

    command("fault late 300");
    command("fault double on");
    command("fault stall");
    QTRY_COMPARE_WITH_TIMEOUT(
        faults->text(), QString("Störungen: Antworten 300 ms später, Antworten doppelt"), 5000);
    QVERIFY(port->text().endsWith(", Empfang angehalten"));

    command("hangup");
    QTRY_COMPARE_WITH_TIMEOUT(port->text(), QString("Leitung aufgelegt"), 5000);
    QVERIFY(!window.panel(1)->inputSwitch(1)->isEnabled());

    command("plug");
    QTRY_VERIFY_WITH_TIMEOUT(port->text().startsWith("Schnittstelle: 9600 8N1"), 5000);
    QVERIFY(window.panel(1)->inputSwitch(1)->isEnabled());
    QCOMPARE(window.findChild<QGroupBox*>("Line1")->title(),
             QString("Leitung 1: %1").arg(QString::fromStdString(simulator.line(1).slavePath())));

    // A program on the new slave: the window sees it open and takes its frame.
    const int program = open(simulator.line(1).slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(program >= 0);
    termios t{};
    tcgetattr(program, &t);
    cfmakeraw(&t);
    tcsetattr(program, TCSANOW, &t);
    QTRY_VERIFY_WITH_TIMEOUT(port->text().endsWith("vom Programm geöffnet"), 5000);
    const unsigned char frame[] = {27, 2, 64, 128, 0};
    QCOMPARE(write(program, frame, sizeof frame), ssize_t(5));
    QTRY_VERIFY_WITH_TIMEOUT(window.panel(1)->lamp(2, 8)->isLit(), 5000);

    close(program);
    QTRY_VERIFY_WITH_TIMEOUT(port->text().endsWith("nicht geöffnet"), 5000);
    close(commandPipe[1]);
    close(commandPipe[0]);
}

QTEST_MAIN(BenchWindowTest)
#include "benchsim_window_test.moc"
