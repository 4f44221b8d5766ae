#include "formbase/stop_signals.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace formbase {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal handler may only touch these: a lock-free flag and a write end.
std::atomic<bool> g_requested{false};
int g_wakeFds[2] = {-1, -1};
struct sigaction g_previous[std::size(kStopSignals)];
bool g_installed = false;

static_assert(std::atomic<bool>::is_always_lock_free);

void onStopSignal(int)
{
    const int savedErrno = errno;
    g_requested.store(true);
    const char byte = 1;
    // A full socket only means a wake-up is already waiting.
    [[maybe_unused]] const auto written = ::send(g_wakeFds[0], &byte, 1, MSG_DONTWAIT);
    errno = savedErrno;
}

} // namespace

StopSignals::StopSignals(QObject* parent)
    : QObject(parent)
{
    if (g_installed)
        throw std::runtime_error("stop signals are already caught by another object");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_wakeFds) != 0)
        throw std::runtime_error(std::string("cannot catch stop signals: ") + std::strerror(errno));
    g_requested.store(false);
    m_notifier = new QSocketNotifier(g_wakeFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(g_wakeFds[1], buffer, sizeof buffer) > 0) { }
        stop();
    });

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Library calls in progress go on; the stop is handled between events.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        ::sigaction(kStopSignals[i], &action, &g_previous[i]);
    g_installed = true;
}

StopSignals::~StopSignals()
{
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
    delete m_notifier;
    ::close(g_wakeFds[0]);
    ::close(g_wakeFds[1]);
    g_wakeFds[0] = g_wakeFds[1] = -1;
    g_installed = false;
}

void StopSignals::closeOnStop(QWidget& window, std::function<void()> afterClose)
{
    m_window = &window;
    m_afterClose = std::move(afterClose);
}

bool StopSignals::stopRequested()
{
    return g_requested.load();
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
