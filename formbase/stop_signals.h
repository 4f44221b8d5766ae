#pragma once
// Stop signals as a normal close. SIGINT, SIGTERM and SIGHUP (Ctrl-C in a
// terminal, a script's kill, the end of the desktop session) would end the
// program on the spot and leave its port set up as the program set it. While a
// StopSignals exists they are caught (relaylink::StopSignalTrap, the one way
// every program of the bench takes them) and turned into the operator's close
// instead; on the window's thread, at the next event (also while a message box
// waits for OK):
//   1. every message box waiting for OK is closed,
//   2. the window is closed, so its unload runs (CLOSECOM),
//   3. the afterClose action runs (the program seals its serial line there),
//   4. every event loop is told to end.
// A handler that was in the middle of something when the box closed goes on
// after this; stopRequested() tells it (and the serial line) not to start
// anything new. Further stop signals change nothing.
//
// Make one object, before the first port is opened, and keep it for the
// program's life; its destructor puts the earlier signal handling back.

#include "relaylink/stop_signal_trap.h"

#include <QObject>

#include <functional>

class QSocketNotifier;
class QWidget;

namespace formbase {

class StopSignals final : public QObject {
    Q_OBJECT
public:
    // Throws std::runtime_error when the signals cannot be caught (also when
    // another StopSignals or StopSignalTrap catches them).
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The window to close on a stop; afterClose runs right after its unload.
    void closeOnStop(QWidget& window, std::function<void()> afterClose = {});

    // True from the moment a stop signal arrived, even before the window's
    // thread has handled it; false again only with a new StopSignals.
    static bool stopRequested();

    // The close above, at once when a stop was requested; does nothing otherwise
    // or the second time. The signal's wake-up calls it; a program calls it
    // itself when it finds stopRequested() before its event loop has run.
    void stop();

signals:
    // Emitted once the close above has been done.
    void stopped();

private:
    relaylink::StopSignalTrap m_trap;
    QSocketNotifier* m_notifier = nullptr;
    QWidget* m_window = nullptr;
    std::function<void()> m_afterClose;
    bool m_handled = false;
};

} // namespace formbase
