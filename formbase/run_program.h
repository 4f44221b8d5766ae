#pragma once
// The main of either program: one window on one serial line, with the program's
// serial port library loaded by its bare name, stop signals taken as the
// operator's close, and the window's load run before it is shown.
//
// runProgram:
//   0. answers --version with one line ("Pendrel 0.1") and status 0, before
//      anything else;
//   1. makes the application, named programName (the title of its message
//      boxes), or ends with one line on standard error and status 1 when no
//      window can open (application_start.h); catches SIGINT, SIGTERM and
//      SIGHUP (stop_signals.h);
//   2. binds the serial port library ("TALVO" -> libTALVO.so) behind a line
//      that stops with the program (relaylink/stoppable_line.h);
//   3. makes the window with that line and the program's message box, runs its
//      load and shows it, then runs the event loop until the window closes.
// A stop signal closes the window as the operator would: a message box that
// waits for OK gives way, no further port opens and no further byte goes out,
// the port is closed once (so the device gets its own settings back) and the
// program ends with status 0; a stop during the load ends the program before
// the window was ever shown. A missing library or routine is reported once
// (standard error and one box), the port is closed, and the program ends with
// status 3 (relaylink::kExitLibraryMissing).

#include "relaylink/serial_line.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace formbase {

// Shows one text to the operator and returns once it has been acknowledged.
using MessageFunction = std::function<void(const QString& text)>;

// A window made for the program, and its load handler (run once, before it is
// shown).
struct ProgramWindow {
    std::unique_ptr<QWidget> window;
    std::function<void()> load;
};

// Makes the window on the program's line and message box; both outlive it.
using WindowFactory
    = std::function<ProgramWindow(relaylink::SerialLine& line, MessageFunction message)>;

// The program's exit status.
int runProgram(int argc, char** argv, const char* programName, const char* libraryName,
               const WindowFactory& makeWindow);

// The same for a window class made as Window(line, message), whose load handler
// is Form_Load().
template <class Window>
int runProgram(int argc, char** argv, const char* programName, const char* libraryName)
{
    return runProgram(argc, argv, programName, libraryName,
                      [](relaylink::SerialLine& line, MessageFunction message) {
                          auto window = std::make_unique<Window>(line, std::move(message));
                          Window* made = window.get();
                          return ProgramWindow{std::move(window), [made] { made->Form_Load(); }};
                      });
}

} // namespace formbase
