#pragma once
// Pendrel or Sorbel run as the operator runs it, through its real window: the
// program under an X display of the test's own (XvfbDisplay) with its four COM
// ports on given lines (a benchsim slave, a pseudo-terminal, a network
// address, or nothing), its window found by its title, a control clicked by
// its objectName, keys pressed, text typed into a text box, the window asked
// to close and the exit waited for. The one way tests and benchmarks operate
// the programs' windows: none of them clicks by place or calls xdotool itself.
//
// Where a control is clicked comes from the window's own layout table
// (relaypanel/window/panel_layout.h, inputbridge/window/form1_layout.h, in
// twips, 15 to a pixel, as the window places its widgets): a check box or an
// option button at its indicator, anything else at its middle. So a control
// that moves in the table moves under the pointer too; the window tests check
// that each point lands on its control.

#include "tests/support/child_process.h"
#include "tests/support/xvfb_display.h"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace relaybench::testing {

enum class WindowProgram { Pendrel, Sorbel };

// What the operator sees of each program.
struct ProgramLook {
    const char* name; // the program, and the title of its message boxes
    const char* windowTitle;
};
const ProgramLook& lookOf(WindowProgram program);

// A place in a window's client area, in pixels.
struct PixelPoint {
    int x;
    int y;
};

// Where the driver clicks the control named objectName in the program's
// window ("Check7", "Option2", "Command1"; "CommandCOM3", "Check1_12",
// "Text1_0", "Label1_1"); nothing for a name the window has no such control
// of (timers, the window itself, a misspelt name).
std::optional<PixelPoint> clickPoint(WindowProgram program, std::string_view objectName);

// How the program is started.
struct ProgramSetup {
    // RELAYBENCH_COM1..4; an empty entry is a device that does not exist, so
    // that port never opens (and no test reaches a real serial port).
    std::array<std::string, 4> ports;
    // Further environment settings (RELAYBENCH_READ_WAIT_MS, LD_LIBRARY_PATH,
    // ...); an empty value removes the variable.
    std::map<std::string, std::string> environment;
    // The program's current directory (Pendrel looks its script up there);
    // empty: ours.
    std::string directory;
    // Becomes the program's standard error (the caller keeps and closes it);
    // -1: ours.
    int standardError = -1;
};

class ProgramWindow {
public:
    // Starts the program file path (Pendrel or Sorbel, as program says) on
    // display with Qt's X11 platform. Throws std::runtime_error when it cannot
    // start. Its window is not waited for: see window().
    ProgramWindow(const XvfbDisplay& display, WindowProgram program, const std::string& path,
                  ProgramSetup setup = {});
    // A program still running is stopped as ChildProcess stops it.
    ~ProgramWindow() = default;
    ProgramWindow(const ProgramWindow&) = delete;
    ProgramWindow& operator=(const ProgramWindow&) = delete;

    // The program's main window, waited for up to timeout the first time it
    // is asked for; 0 when it did not show.
    unsigned long window(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits up to timeout for one of the program's message boxes; true when
    // one is shown.
    bool waitForMessage(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits up to timeout until none of its message boxes is shown.
    bool waitUntilNoMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // How many of its message boxes, and of its main windows, are shown now.
    int messagesShown() const;
    int windowsShown() const;

    // Clicks the control objectName of the main window; false when the name
    // has no place, the window did not show, or the click failed.
    bool click(std::string_view objectName);
    // Presses keys on whatever has the keyboard focus (a message box that is
    // up: "Return" is its OK).
    bool pressKeys(const std::string& keys);
    // Clicks the text box objectName, selects all its text and types text in
    // its place.
    bool typeInto(std::string_view objectName, const std::string& text);
    // Asks the main window to close, as its close button does.
    bool requestClose();

    // Exit status (or 128 + signal) once the program ended within timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    void signal(int sig) { m_process.signal(sig); }
    bool running() { return m_process.running(); }
    pid_t pid() const { return m_process.pid(); }
    const ProgramLook& look() const { return lookOf(m_program); }

private:
    const XvfbDisplay& m_display;
    WindowProgram m_program;
    ChildProcess m_process;
    unsigned long m_window = 0;
};

} // namespace relaybench::testing
