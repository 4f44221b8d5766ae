#pragma once
// Drives the simulator from the Qt event loop: a socket notifier per line
// master (reading always, writing only while output waits), one for standard
// input and one for the signal pipe, and a precise single-shot timer for the
// next paced byte. Nothing polls; the loop sleeps when nothing is due.

#include <QObject>

#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace benchsim {

class CommandInput;
class SignalPipe;
class Simulator;

class EventLoopDriver : public QObject {
    Q_OBJECT
public:
    // inputFd < 0: no commands are read.
    EventLoopDriver(Simulator& simulator, SignalPipe* signalPipe, int inputFd, QObject* parent = nullptr);
    ~EventLoopDriver() override;

    // To be called after anything changed the lines outside the driver (a
    // click): arms the write notifiers and the timer for what is now due.
    void rearm();

signals:
    // quit command or a signal.
    void quitRequested();
    // A batch of commands has been run.
    void commandsRun();

private:
    void readLine(int number);
    void writeLine(int number);
    void readCommands();

    Simulator& m_simulator;
    std::unique_ptr<CommandInput> m_input;
    QSocketNotifier* m_inputNotifier = nullptr;
    std::vector<QSocketNotifier*> m_readers;
    std::vector<QSocketNotifier*> m_writers;
    QTimer* m_timer = nullptr;
};

} // namespace benchsim
