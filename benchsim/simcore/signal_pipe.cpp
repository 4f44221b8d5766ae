/*
 * A self-pipe: the constructor makes a non-blocking pipe and routes SIGINT, SIGTERM and SIGHUP to
 * onSignal, which writes one byte into it. The event loop watches fd() and calls drain() to empty
 * it. Every SignalPipe uses the same file-scope g_pipe.
 */
#include "benchsim/simcore/signal_pipe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace benchsim {

namespace {

int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int)
{
    // errno is saved and restored so the interrupted code never sees the write's error.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalPipe::SignalPipe()
{
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("signal pipe: ") + std::strerror(errno));
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        sigaction(s, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

SignalPipe::~SignalPipe()
{
    for (int s : kSignals)
        std::signal(s, SIG_DFL);
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

int SignalPipe::fd() const
{
    return g_pipe[0];
}

bool SignalPipe::drain()
{
    char buffer[16];
    bool any = false;
    // Reads until the non-blocking pipe is empty, so many signals collapse into a single true.
    while (read(g_pipe[0], buffer, sizeof buffer) > 0)
        any = true;
    return any;
}

} // namespace benchsim
