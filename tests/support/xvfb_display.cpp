/*
 * Starts a private Xvfb that picks its own display number and reports it through a pipe, then acts
 * on that display's windows. Searches, clicks and keys run the xdotool program with DISPLAY naming
 * this server, and the close request goes over a short Xlib connection. m_name is set only once
 * the constructor has read the number, and every other method relies on it.
 */
#include "tests/support/xvfb_display.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace relaybench::testing {

XvfbDisplay::XvfbDisplay()
{
    int fds[2];
    // Close-on-exec keeps both ends out of the child; only the copy made by dup, which does not
    // carry that flag, reaches Xvfb.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The write end must survive the exec: Xvfb writes its display number there.
    const int writeEnd = ::dup(fds[1]);
    ::close(fds[1]);
    // If the program cannot be started, both pipe ends are closed before rethrowing.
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
        // Polls in 100 ms slices so the 10 s deadline is rechecked even when nothing arrives.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // Zero means every write end is closed, since the parent already dropped its copy: Xvfb
        // exited without a full line, so waiting longer is useless.
        if (n <= 0)
            break;
        number.append(buf, static_cast<std::size_t>(n));
        // The number may arrive in pieces; reading stops at the first newline.
        if (number.find('\n') != std::string::npos)
            break;
    }
    ::close(fds[0]);
    // "99\n" becomes "99", and the name ":99".
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty())
        throw std::runtime_error("Xvfb did not report a display");
    m_name = ":" + number;
}

namespace {

// The title as a whole-name pattern for xdotool search, its special
// characters taken literally.
std::string exactTitle(const std::string& title)
{
    // For example the title a.b (1) becomes ^a\.b \(1\)$.
    std::string pattern = "^";
    for (char c : title) {
        if (std::strchr("\\^$.|?*+()[]{}", c))
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

} // namespace

ProgramResult XvfbDisplay::xdotool(const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) const
{
    return runProgram("xdotool", args, {{"DISPLAY", m_name}}, limit);
}

unsigned long XvfbDisplay::findWindow(const std::string& title,
                                      std::chrono::milliseconds timeout) const
{
    // --sync waits until such a window exists; the run's time limit bounds it.
    const auto r
        = xdotool({"search", "--sync", "--onlyvisible", "--name", exactTitle(title)}, timeout);
    // Stays 0 when xdotool printed nothing or ran out of time; when several windows match, only
    // the first id printed is taken.
    unsigned long window = 0;
    std::istringstream(r.output) >> window;
    return window;
}

int XvfbDisplay::visibleWindows(const std::string& title) const
{
    const auto r = xdotool({"search", "--onlyvisible", "--name", exactTitle(title)});
    std::istringstream ids(r.output);
    int count = 0;
    for (unsigned long id; ids >> id;)
        ++count;
    return count;
}

bool XvfbDisplay::waitUntilNoWindow(const std::string& title,
                                    std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count comes before the deadline test, so a title already gone gives true even with a
    // zero timeout; otherwise it asks again every 50 ms.
    for (;;) {
        if (visibleWindows(title) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool XvfbDisplay::click(unsigned long window, int x, int y) const
{
    // --sync makes the click wait until the pointer has reached the point inside the window.
    return xdotool({"mousemove", "--sync", "--window", std::to_string(window), std::to_string(x),
                    std::to_string(y), "click", "1"})
               .status
        == 0;
}

bool XvfbDisplay::pressKeys(const std::string& keys) const
{
    return xdotool({"key", keys}).status == 0;
}

bool XvfbDisplay::type(const std::string& text) const
{
    // "--" keeps text that starts with a dash from being read as an option.
    return xdotool({"type", "--", text}).status == 0;
}

bool XvfbDisplay::requestClose(unsigned long window) const
{
    Display* dpy = XOpenDisplay(m_name.c_str());
    if (!dpy)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // XSync sends the event and waits before the connection closes; the result only says whether
    // XSendEvent accepted it.
    const bool sent = XSendEvent(dpy, window, False, NoEventMask, &event) != 0;
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return sent;
}

} // namespace relaybench::testing
