#include "command_line_loop.h"

#include "command_input.h"
#include "signal_pipe.h"
#include "simulator.h"

#include <cerrno>
#include <poll.h>
#include <vector>

namespace benchsim {

int runCommandLine(Simulator& simulator, SignalPipe& signals, int inputFd)
{
    CommandInput input(inputFd);
    bool running = true;
    while (running) {
        simulator.service();

        std::vector<pollfd> fds;
        fds.push_back({signals.fd(), POLLIN, 0});
        fds.push_back({input.fd(), POLLIN, 0});
        for (int i = 1; i <= simulator.lineCount(); ++i) {
            const PtyLine& line = simulator.line(i);
            const short wanted = static_cast<short>(POLLIN | (line.wantsWrite() ? POLLOUT : 0));
            fds.push_back({line.masterFd(), wanted, 0}); // -1 (hung up) is skipped by poll
        }

        timespec timeout{};
        timespec* wait = nullptr;
        if (const auto due = simulator.nextDue()) {
            const TimeNs left = *due - simulator.now();
            if (left > 0) {
                timeout.tv_sec = left / 1'000'000'000;
                timeout.tv_nsec = left % 1'000'000'000;
            }
            wait = &timeout;
        }
        const int rc = ppoll(fds.data(), fds.size(), wait, nullptr);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }

        if (fds[0].revents && signals.drain())
            break;
        for (int i = 1; i <= simulator.lineCount(); ++i) {
            const short ev = fds[static_cast<std::size_t>(i) + 1].revents;
            PtyLine& line = simulator.line(i);
            if (ev & (POLLIN | POLLHUP | POLLERR))
                line.readable(simulator.now());
            if ((ev & POLLOUT) && !line.hungUp())
                line.writable(simulator.now());
        }
        if (fds[1].revents) {
            input.readable([&](const std::string& text) {
                running = simulator.execute(text);
                return running;
            });
            if (input.ended())
                running = false;
        }
    }
    return 0;
}

} // namespace benchsim
