#pragma once
// An X server of the test's own (Xvfb) on a display number it picks itself, so
// tests and benchmarks that drive real windows never meet the desktop or each
// other, with the pointer, the keyboard and the window manager's close request
// on its windows. The server is stopped when the object goes.
//
// Pointer and keyboard go through xdotool (XTEST, as a real device: Qt takes
// them like the operator's); the close request is the WM_DELETE_WINDOW message
// a window manager sends when the operator clicks the close button. There is no
// window manager: a window's origin is the top left corner of its client area.
// Tests name controls, not places: ProgramWindow (program_window.h) turns a
// control's name into its place.

#include "tests/support/child_process.h"

#include <chrono>
#include <optional>
#include <string>

namespace relaybench::testing {

class XvfbDisplay {
public:
    // Starts Xvfb (640x480, 24 bit, no TCP); throws when it does not come up
    // within 10 s.
    XvfbDisplay();
    const std::string& name() const { return m_name; } // ":99"

    // The visible window whose title is exactly title, waited for up to
    // timeout; 0 when none came.
    unsigned long findWindow(const std::string& title,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // How many visible windows have exactly this title now.
    int visibleWindows(const std::string& title) const;
    // Waits up to timeout until no visible window has this title; true when
    // none has.
    bool waitUntilNoWindow(const std::string& title, std::chrono::milliseconds timeout) const;

    // Moves the pointer to pixel (x, y) of window (its client area) and clicks
    // the left button; false when xdotool failed.
    bool click(unsigned long window, int x, int y) const;
    // Presses and releases keys (xdotool names: "Return", "ctrl+a") on the
    // window that has the keyboard focus; false when xdotool failed.
    bool pressKeys(const std::string& keys) const;
    // Types text (plain characters) on the window that has the keyboard focus.
    bool type(const std::string& text) const;
    // Asks window to close, as the window manager does for the close button;
    // false when the display could not be reached.
    bool requestClose(unsigned long window) const;

private:
    ProgramResult xdotool(const std::vector<std::string>& args,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    std::optional<ChildProcess> m_server;
    std::string m_name;
};

} // namespace relaybench::testing
