#pragma once
// The QApplication of a window program, or one clear line when no window can
// open. Qt's own answer to a missing or silent display is a page of platform
// plugin advice and an abort (status 134, a core dump on some systems); an
// operator who started the program from a terminal without a desktop, or a
// test farm's script, gets this instead:
//
//   Pendrel: cannot open its window: no display (DISPLAY is not set); start it on a desktop or under xvfb-run
//
// and the process ends with status 1 before anything else has happened (no
// port was opened yet). What Qt says while the application starts is held
// back; when the start succeeds it is passed on as Qt would have printed it.

#include <QApplication>

#include <memory>

namespace formbase {

// Exits the process (status 1) when the window system cannot be reached.
// argc must outlive the application.
std::unique_ptr<QApplication> startApplication(int& argc, char** argv, const char* programName);

} // namespace formbase
