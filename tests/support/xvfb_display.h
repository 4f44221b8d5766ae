#pragma once
// An X server of the test's own (Xvfb) on a display number it picks itself, so
// tests and benchmarks that drive real windows never meet the desktop or each
// other. The server is stopped when the object goes.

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
    // timeout (xdotool search --sync); 0 when none came.
    unsigned long findWindow(const std::string& title,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Clicks the middle of a control given in twips inside window (15 twips a
    // pixel); false when xdotool failed.
    bool clickTwips(unsigned long window, int left, int top, int width, int height) const;

private:
    std::optional<ChildProcess> m_server;
    std::string m_name;
};

} // namespace relaybench::testing
