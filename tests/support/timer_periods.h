#pragma once
// For the window tests that must show that nothing happens (no tick after the
// port closed, no step after the window closed): instead of sleeping a fixed
// time, they let the event loop run until a timer of the window's own period
// has fired, so the window's timers had their chance however busy the machine
// is. Header only: the tests that include it link Qt Test themselves.

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <chrono>

namespace relaybench::testing {

// Runs the event loop until a precise timer of interval, started now, has
// fired periods times (at most 30 s; false then). A timer of the thread is
// handled in the order it falls due, so a timer of the same interval that was
// already running (Timer1, Timer2) has fired at least periods times by then,
// had it been running at all.
inline bool waitTimerPeriods(std::chrono::milliseconds interval, int periods)
{
    QTimer sentinel;
    sentinel.setTimerType(Qt::PreciseTimer);
    sentinel.setInterval(interval);
    int fired = 0;
    QObject::connect(&sentinel, &QTimer::timeout, [&fired] { ++fired; });
    sentinel.start();
    QElapsedTimer waited;
    waited.start();
    while (fired < periods && waited.elapsed() < 30000)
        QTest::qWait(1);
    return fired >= periods;
}

// Runs the event loop until everything that was waiting for it when this was
// called (a socket notifier's wake-up, posted events) has been handled: two
// turns of the loop, each marked by a zero timer.
inline bool waitEventLoopTurns(int turns = 2)
{
    int done = 0;
    QElapsedTimer waited;
    waited.start();
    while (done < turns && waited.elapsed() < 30000) {
        bool turned = false;
        QObject context; // a call still pending when it goes is dropped
        QTimer::singleShot(0, &context, [&turned] { turned = true; });
        while (!turned && waited.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        done += turned;
    }
    return done >= turns;
}

} // namespace relaybench::testing
