/*
 * Runs the single-threaded event loop of the command-line mode. Each pass first lets the simulator
 * do its due work. It then polls the signal trap's wake descriptor, standard input, standard
 * output, and each line's pseudo-terminal master and port watch, and handles whatever is ready.
 * The poll timeout is the simulator's next due time, so timed events run even when no descriptor
 * is ready. The loop ends on a wake from the signal trap, when execute() returns false, or at end
 * of input unless stay is set.
 */
#include "benchsim/simcore/command_line_loop.h"

#include "benchsim/simcore/command_input.h"
#include "benchsim/simcore/event_output.h"
#include "benchsim/simcore/simulator.h"
#include "relaylink/stop_signal_trap.h"

#include <cerrno>
#include <poll.h>
#include <vector>

namespace benchsim {

int runCommandLine(Simulator& simulator, relaylink::StopSignalTrap& signals, int inputFd, bool stay,
                   EventOutput* output)
{
    CommandInput input(inputFd);
    bool running = true;
    // Per line: its master, then its port watch.
    constexpr std::size_t kFirstLine = 3;
    while (running) {
        simulator.service();

        std::vector<pollfd> fds;
        fds.push_back({signals.wakeFd(), POLLIN, 0});
        // Once input has ended, its slot is -1. poll skips it and reports no events for it, so a
        // closed standard input no longer wakes the loop.
        fds.push_back({input.ended() ? -1 : input.fd(), POLLIN, 0});
        fds.push_back({output && output->wantsWrite() ? output->fd() : -1, POLLOUT, 0});
        for (int i = 1; i <= simulator.lineCount(); ++i) {
            const PtyLine& line = simulator.line(i);
            const short wanted = static_cast<short>((line.wantsRead() ? POLLIN : 0)
                                                    | (line.wantsWrite() ? POLLOUT : 0));
            // A descriptor of -1 (hung up, or nothing wanted) is skipped by poll.
            fds.push_back({wanted ? line.masterFd() : -1, wanted, 0});
            fds.push_back({line.watchFd(), POLLIN, 0});
        }

        timespec timeout{};
        timespec* wait = nullptr;
        if (const auto due = simulator.nextDue()) {
            const TimeNs left = *due - simulator.now();
            // A due time already past leaves the timeout at zero, so ppoll returns at once. With
            // nothing due, wait stays null and ppoll blocks until a descriptor is ready.
            if (left > 0) {
                timeout.tv_sec = left / 1'000'000'000;
                timeout.tv_nsec = left % 1'000'000'000;
            }
            wait = &timeout;
        }
        const int rc = ppoll(fds.data(), fds.size(), wait, nullptr);
        // EINTR starts a new pass; any other poll error ends the loop with 1.
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }

        if (fds[0].revents && signals.drainWake())
            break;
        if (fds[2].revents && output)
            output->writable();
        for (int i = 1; i <= simulator.lineCount(); ++i) {
            const std::size_t at = kFirstLine + 2 * static_cast<std::size_t>(i - 1);
            PtyLine& line = simulator.line(i);
            // Opens and closes first: bytes from a program that just opened
            // must find its port open.
            if (fds[at + 1].revents)
                line.watchReadable(simulator.now());
            const short ev = fds[at].revents;
            if (ev & (POLLIN | POLLHUP | POLLERR))
                line.readable(simulator.now());
            if ((ev & POLLOUT) && !line.hungUp())
                line.writable(simulator.now());
        }
        if (fds[1].revents) {
            input.readable(
                [&](const std::string& text) {
                    running = simulator.execute(text);
                    return running;
                },
                [&](const std::string& start, std::size_t length) {
                    simulator.refuseLongLine(start, length);
                    // A too-long line is refused, and reading goes on with the next line.
                    return true;
                });
            // With stay set, the loop goes on after end of input and keeps serving the lines until
            // a signal or a command ends it.
            if (input.ended() && !stay)
                running = false;
        }
    }
    return 0;
}

} // namespace benchsim
