/*
 * Installs one process-wide handler for SIGINT, SIGTERM and SIGHUP that records the first signal
 * in an atomic and pokes a nonblocking socket pair, so a program watches a descriptor instead of
 * acting inside the handler. The constructor claims the single-trap flag, makes the pair and then
 * installs the handlers, keeping the previous ones. The destructor restores those before closing
 * the descriptors. Hold blocks the same signals in one thread for a scope.
 */
#include "relaylink/stop_signal_trap.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace relaylink {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler touches only these: a lock-free number and a descriptor.
std::atomic<int> g_received{0};
std::atomic<int> g_wakeWriteFd{-1};
std::atomic<bool> g_trapSet{false};
struct sigaction g_previous[std::size(kStopSignals)];

static_assert(std::atomic<int>::is_always_lock_free);

void onStopSignal(int signalNumber)
{
    // The send may change errno, so it is put back for the code the signal interrupted.
    const int savedErrno = errno;
    int none = 0;
    // Only a 0 is replaced, so the first signal wins: SIGINT followed by SIGTERM leaves SIGINT.
    g_received.compare_exchange_strong(none, signalNumber);
    const char byte = 1;
    // A full socket only means a wake-up is already waiting.
    [[maybe_unused]] const auto sent
        = ::send(g_wakeWriteFd.load(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = savedErrno;
}

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals)
        sigaddset(&set, s);
    return set;
}

} // namespace

StopSignalTrap::StopSignalTrap()
{
    if (g_trapSet.exchange(true))
        throw std::runtime_error("stop signals are already caught by another trap");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_wakeFds) != 0) {
        const int error = errno;
        g_trapSet = false;
        throw std::runtime_error(std::string("cannot catch stop signals: ") + std::strerror(error));
    }
    g_received = 0;
    // This is set before the handlers go in, so a signal that comes at once already has a
    // descriptor to write to.
    g_wakeWriteFd = m_wakeFds[0];

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    // One stop signal's handler is never cut by another's.
    action.sa_mask = stopSet();
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        ::sigaction(kStopSignals[i], &action, &g_previous[i]);
}

StopSignalTrap::~StopSignalTrap()
{
    // The old handlers come back first, so onStopSignal no longer runs once the descriptors are
    // closed.
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
    g_wakeWriteFd = -1;
    ::close(m_wakeFds[0]);
    ::close(m_wakeFds[1]);
    g_trapSet = false;
}

int StopSignalTrap::received()
{
    return g_received.load();
}

bool StopSignalTrap::drainWake()
{
    char buffer[16];
    bool any = false;
    ssize_t n;
    // An EINTR read is retried; the loop ends at EAGAIN on the emptied nonblocking socket.
    while ((n = ::read(m_wakeFds[1], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        any = any || n > 0;
    return any;
}

StopSignalTrap::Hold::Hold()
{
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, &m_old);
}

StopSignalTrap::Hold::~Hold()
{
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

} // namespace relaylink
