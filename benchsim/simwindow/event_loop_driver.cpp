#include "event_loop_driver.h"

#include "command_input.h"
#include "signal_pipe.h"
#include "simulator.h"

#include <QSocketNotifier>
#include <QTimer>

namespace benchsim {

EventLoopDriver::EventLoopDriver(Simulator& simulator, SignalPipe* signalPipe, int inputFd, QObject* parent)
    : QObject(parent), m_simulator(simulator)
{
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_simulator.service();
        rearm();
    });

    for (int i = 1; i <= simulator.lineCount(); ++i) {
        const int fd = simulator.line(i).masterFd();
        auto* reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(reader, &QSocketNotifier::activated, this, [this, i] { readLine(i); });
        auto* writer = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        writer->setEnabled(false);
        connect(writer, &QSocketNotifier::activated, this, [this, i] { writeLine(i); });
        m_readers.push_back(reader);
        m_writers.push_back(writer);
    }

    if (signalPipe) {
        auto* notifier = new QSocketNotifier(signalPipe->fd(), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, signalPipe] {
            if (signalPipe->drain())
                emit quitRequested();
        });
    }
    if (inputFd >= 0) {
        m_input = std::make_unique<CommandInput>(inputFd);
        m_inputNotifier = new QSocketNotifier(inputFd, QSocketNotifier::Read, this);
        connect(m_inputNotifier, &QSocketNotifier::activated, this, [this] { readCommands(); });
    }
}

EventLoopDriver::~EventLoopDriver() = default;

void EventLoopDriver::readLine(int number)
{
    m_simulator.line(number).readable(m_simulator.now());
    rearm();
}

void EventLoopDriver::writeLine(int number)
{
    m_simulator.line(number).writable(m_simulator.now());
    rearm();
}

void EventLoopDriver::readCommands()
{
    bool quit = false;
    m_input->readable([&](const std::string& text) {
        quit = !m_simulator.execute(text);
        return !quit;
    });
    if (m_input->ended()) {
        // In the window, end of input only ends the commands: the window stays
        // until it is closed (a demo starts benchsim with no input at all).
        m_inputNotifier->setEnabled(false);
    }
    rearm();
    emit commandsRun();
    if (quit)
        emit quitRequested();
}

void EventLoopDriver::rearm()
{
    for (int i = 1; i <= m_simulator.lineCount(); ++i) {
        const PtyLine& line = m_simulator.line(i);
        const auto index = static_cast<std::size_t>(i - 1);
        if (line.hungUp()) {
            // The descriptor is closed; a notifier on it would fire forever.
            m_readers[index]->setEnabled(false);
            m_writers[index]->setEnabled(false);
            continue;
        }
        m_writers[index]->setEnabled(line.wantsWrite());
    }
    if (const auto due = m_simulator.nextDue()) {
        const long long left = *due - m_simulator.now();
        const int ms = left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
        m_timer->start(ms);
    } else {
        m_timer->stop();
    }
}

} // namespace benchsim
