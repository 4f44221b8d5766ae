#include "formbase/stop_signals.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

namespace formbase {

StopSignals::StopSignals(QObject* parent)
    : QObject(parent)
{
    m_notifier = new QSocketNotifier(m_trap.wakeFd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        m_trap.drainWake();
        stop();
    });
}

StopSignals::~StopSignals()
{
    // The notifier goes before the trap closes the descriptor it watches.
    delete m_notifier;
}

void StopSignals::closeOnStop(QWidget& window, std::function<void()> afterClose)
{
    m_window = &window;
    m_afterClose = std::move(afterClose);
}

bool StopSignals::stopRequested()
{
    return relaylink::StopSignalTrap::requested();
}

void StopSignals::stop()
{
    if (m_handled || !stopRequested())
        return;
    m_handled = true;

    // Boxes first: each one's wait ends once control returns to it, and the
    // handler that opened it sees stopRequested() when it goes on.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QDialog*>(widget);
        if (box && box->isVisible())
            box->close();
    }
    QPointer<QWidget> window = m_window;
    if (window)
        window->close();
    if (m_afterClose)
        m_afterClose();
    QCoreApplication::quit();
    emit stopped();
}

} // namespace formbase
