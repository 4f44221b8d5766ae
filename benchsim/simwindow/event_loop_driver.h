#pragma once
// Drives the simulator from the Qt event loop: per line a socket notifier on
// its master (reading unless stalled, writing only while output waits) and one
// on its port watch, one for standard input, one for standard output while
// lines wait for its reader, one for the stop signals' wake-up, and a precise
// single-shot timer for the next paced byte or stall end. Nothing polls; the
// loop sleeps when nothing is due. A line that is hung up and plugged in again
// gets new descriptors, and so new notifiers.

#include <QObject>

#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace relaylink {
class StopSignalTrap;
}

namespace benchsim {

class CommandInput;
class EventOutput;
class Simulator;

class EventLoopDriver : public QObject {
    Q_OBJECT
public:
    // inputFd < 0: no commands are read. output, when given, is written as its
    // reader takes it.
    EventLoopDriver(Simulator& simulator, relaylink::StopSignalTrap* stopSignals, int inputFd,
                    EventOutput* output = nullptr, QObject* parent = nullptr);
    ~EventLoopDriver() override;

    // To be called after anything changed the lines outside the driver (a
    // click): arms the notifiers and the timer for what is now due.
    void rearm();

signals:
    // quit command or a signal.
    void quitRequested();
    // A batch of commands has been run.
    void commandsRun();

private:
    struct LineNotifiers {
        int generation = -1; // of the pair they were made for; -1: none
        QSocketNotifier* reader = nullptr;
        QSocketNotifier* writer = nullptr;
        QSocketNotifier* watch = nullptr;
    };
    void attach(int number);
    void detach(int number);
    void readLine(int number);
    void writeLine(int number);
    void watchLine(int number);
    void readCommands();

    Simulator& m_simulator;
    EventOutput* m_output;
    std::unique_ptr<CommandInput> m_input;
    QSocketNotifier* m_inputNotifier = nullptr;
    QSocketNotifier* m_outputNotifier = nullptr;
    std::vector<LineNotifiers> m_lines;
    QTimer* m_timer = nullptr;
};

} // namespace benchsim
