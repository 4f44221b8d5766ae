/*
 * Checks the environment for a display, then runs the simulator in a window. runWindow builds the
 * application, the window and the driver, passes simulator events to the window, connects the
 * driver's signals to quitting and refreshing, and runs the loop until it ends.
 */
#include "benchsim/simwindow/run_window.h"

#include "benchsim/simwindow/bench_window.h"
#include "benchsim/simwindow/event_loop_driver.h"
#include "benchsim/simcore/simulator.h"

#include <QApplication>

#include <csignal>
#include <cstdlib>

namespace benchsim {

bool displayAvailable()
{
    // Any one of the three variables with a non-empty value is enough; an empty value counts as
    // unset.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

int runWindow(Simulator& simulator, relaylink::StopSignalTrap& stopSignals, int inputFd,
              EventOutput* output, int& argc, char** argv)
{
    // Started in the background of a terminal, reading the terminal would stop
    // the process; with SIGTTIN ignored the read fails and commands just end.
    std::signal(SIGTTIN, SIG_IGN);
    QApplication app(argc, argv);
    EventLoopDriver* driverPtr = nullptr;
    // The window exists before the driver, so its callback reads driverPtr, which stays null until
    // the driver is built; until then a click rearms nothing.
    BenchWindow window(simulator, [&driverPtr] {
        if (driverPtr)
            driverPtr->rearm();
    });
    const int listener = simulator.addListener([&window](const SimEvent& e) { window.take(e); });
    EventLoopDriver driver(simulator, &stopSignals, inputFd, output);
    driverPtr = &driver;
    QObject::connect(&driver, &EventLoopDriver::quitRequested, &app, &QApplication::quit);
    QObject::connect(&driver, &EventLoopDriver::commandsRun, &window, &BenchWindow::refreshAll);
    window.show();
    const int status = app.exec();
    // The listener is removed after the loop and before the window and driver are destroyed, so no
    // event reaches a destroyed window.
    simulator.removeListener(listener);
    return status;
}

} // namespace benchsim
