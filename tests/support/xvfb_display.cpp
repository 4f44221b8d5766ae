#include "tests/support/xvfb_display.h"

#include <chrono>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace relaybench::testing {

XvfbDisplay::XvfbDisplay()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The write end must survive the exec: Xvfb writes its display number there.
    const int writeEnd = ::dup(fds[1]);
    ::close(fds[1]);
    try {
        m_server.emplace("Xvfb",
                         std::vector<std::string>{"-displayfd", std::to_string(writeEnd), "-screen",
                                                  "0", "640x480x24", "-nolisten", "tcp"});
    } catch (...) {
        ::close(writeEnd);
        ::close(fds[0]);
        throw;
    }
    ::close(writeEnd);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty())
        throw std::runtime_error("Xvfb did not report a display");
    m_name = ":" + number;
}

unsigned long XvfbDisplay::findWindow(const std::string& title,
                                      std::chrono::milliseconds timeout) const
{
    const auto r
        = runProgram("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"},
                     {{"DISPLAY", m_name}}, timeout);
    unsigned long window = 0;
    std::istringstream(r.output) >> window;
    return window;
}

bool XvfbDisplay::clickTwips(unsigned long window, int left, int top, int width, int height) const
{
    const auto r = runProgram("xdotool",
                              {"mousemove", "--sync", "--window", std::to_string(window),
                               std::to_string((left + width / 2) / 15),
                               std::to_string((top + height / 2) / 15), "click", "1"},
                              {{"DISPLAY", m_name}});
    return r.status == 0;
}

} // namespace relaybench::testing
