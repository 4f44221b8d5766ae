/*
 * Connects the simulator's descriptors and its next due time to Qt notifiers and one precise
 * single-shot timer. Each handler calls into the simulator and then rearm. rearm recomputes which
 * notifiers are enabled from what each line and the output want, and restarts the timer for the
 * simulator's next due time. Each line's notifiers carry the generation they were made for. When a
 * line hangs up or comes back with a new generation, rearm detaches them and attaches new ones.
 */
#include "benchsim/simwindow/event_loop_driver.h"

#include "benchsim/simcore/command_input.h"
#include "benchsim/simcore/event_output.h"
#include "benchsim/simcore/simulator.h"
#include "relaylink/stop_signal_trap.h"

#include <QSocketNotifier>
#include <QTimer>

namespace benchsim {

EventLoopDriver::EventLoopDriver(Simulator& simulator, relaylink::StopSignalTrap* stopSignals,
                                 int inputFd, EventOutput* output, QObject* parent)
    : QObject(parent)
    , m_simulator(simulator)
    , m_output(output)
{
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // The timer is single-shot, so after the due work is serviced, rearm must start it again
        // for the next due time.
        m_simulator.service();
        rearm();
    });

    // m_lines is indexed by line number minus one and must be sized before attach writes into it.
    m_lines.resize(static_cast<std::size_t>(simulator.lineCount()));
    for (int i = 1; i <= simulator.lineCount(); ++i)
        attach(i);

    if (stopSignals) {
        auto* notifier = new QSocketNotifier(stopSignals->wakeFd(), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, stopSignals] {
            // quitRequested is emitted only when drainWake returns true.
            if (stopSignals->drainWake())
                emit quitRequested();
        });
    }
    if (inputFd >= 0) {
        m_input = std::make_unique<CommandInput>(inputFd);
        m_inputNotifier = new QSocketNotifier(inputFd, QSocketNotifier::Read, this);
        connect(m_inputNotifier, &QSocketNotifier::activated, this, [this] { readCommands(); });
    }
    if (m_output) {
        m_outputNotifier = new QSocketNotifier(m_output->fd(), QSocketNotifier::Write, this);
        // The write notifier starts disabled. rearm turns it on only while the output wants
        // writing, because a notifier on a writable descriptor would keep firing.
        m_outputNotifier->setEnabled(false);
        connect(m_outputNotifier, &QSocketNotifier::activated, this, [this] {
            m_output->writable();
            rearm();
        });
    }
    rearm();
}

EventLoopDriver::~EventLoopDriver() = default;

void EventLoopDriver::attach(int number)
{
    PtyLine& line = m_simulator.line(number);
    LineNotifiers& n = m_lines[static_cast<std::size_t>(number - 1)];
    // A hung-up line gets no notifiers and keeps generation -1, which is the value rearm uses for
    // a hung-up line, so it is not detached and attached again on every pass.
    if (line.hungUp())
        return;
    n.generation = line.generation();
    n.reader = new QSocketNotifier(line.masterFd(), QSocketNotifier::Read, this);
    connect(n.reader, &QSocketNotifier::activated, this, [this, number] { readLine(number); });
    n.writer = new QSocketNotifier(line.masterFd(), QSocketNotifier::Write, this);
    // Like the output notifier, the writer stays off until rearm sees wantsWrite.
    n.writer->setEnabled(false);
    connect(n.writer, &QSocketNotifier::activated, this, [this, number] { writeLine(number); });
    if (line.watchFd() >= 0) {
        n.watch = new QSocketNotifier(line.watchFd(), QSocketNotifier::Read, this);
        connect(n.watch, &QSocketNotifier::activated, this, [this, number] { watchLine(number); });
    }
}

void EventLoopDriver::detach(int number)
{
    LineNotifiers& n = m_lines[static_cast<std::size_t>(number - 1)];
    // Off at once (the descriptors are closed, a notifier on them would fire
    // for ever); deleted later, as one of them may be the sender right now.
    for (QSocketNotifier* notifier : {n.reader, n.writer, n.watch}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    // Resetting to the defaults sets generation to -1 and clears the pointers, so the next attach
    // starts fresh.
    n = LineNotifiers{};
}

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

void EventLoopDriver::watchLine(int number)
{
    m_simulator.line(number).watchReadable(m_simulator.now());
    rearm();
}

void EventLoopDriver::readCommands()
{
    bool quit = false;
    m_input->readable(
        [&](const std::string& text) {
            // quit is set when execute returns false, and the callback then returns false to
            // CommandInput.
            quit = !m_simulator.execute(text);
            return !quit;
        },
        [&](const std::string& start, std::size_t length) {
            m_simulator.refuseLongLine(start, length);
            // An overlong line is reported through the simulator, and reading goes on.
            return true;
        });
    if (m_input->ended()) {
        // In the window, end of input only ends the commands: the window stays
        // until it is closed (a demo starts benchsim with no input at all).
        m_inputNotifier->setEnabled(false);
    }
    rearm();
    // Emitted after rearm; runWindow connects it to BenchWindow::refreshAll.
    emit commandsRun();
    if (quit)
        emit quitRequested();
}

void EventLoopDriver::rearm()
{
    for (int i = 1; i <= m_simulator.lineCount(); ++i) {
        const PtyLine& line = m_simulator.line(i);
        LineNotifiers& n = m_lines[static_cast<std::size_t>(i - 1)];
        // Hung up, or plugged in again since (new descriptors, perhaps under
        // the old numbers): the notifiers go, new ones come for a line that is up.
        const int generation = line.hungUp() ? -1 : line.generation();
        if (n.generation != generation) {
            detach(i);
            attach(i);
        }
        // A hung-up line has null notifiers after detach/attach, so it must be skipped before they
        // are dereferenced.
        if (line.hungUp())
            continue;
        n.reader->setEnabled(line.wantsRead());
        n.writer->setEnabled(line.wantsWrite());
    }
    if (m_outputNotifier)
        m_outputNotifier->setEnabled(m_output->wantsWrite());
    if (const auto due = m_simulator.nextDue()) {
        const long long left = *due - m_simulator.now();
        // Rounds the nanoseconds left up to whole milliseconds, so the timer never fires before
        // the due time. For example, 1,500,000 ns gives 2 ms and 1 ns gives 1 ms. A due time
        // already passed gives 0, which fires on the next pass.
        const int ms = left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
        m_timer->start(ms);
    } else {
        // Nothing is due, so no timer runs and the loop sleeps until a notifier fires.
        m_timer->stop();
    }
}

} // namespace benchsim
