#include "formbase/run_program.h"

#include "formbase/program_message.h"
#include "formbase/stop_signals.h"
#include "relaylink/library_binding.h"
#include "relaylink/stoppable_line.h"

#include <QApplication>
#include <QPointer>

namespace formbase {

int runProgram(int argc, char** argv, const char* programName, const char* libraryName,
               const WindowFactory& makeWindow)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(programName));
    // Before the first port is opened, so no stop finds the port unguarded.
    StopSignals stops;

    // The window, once made, owns the boxes; a missing library may be found
    // before it exists (no owner then).
    QPointer<QWidget> owner;
    relaylink::LibraryBinding library(libraryName);
    library.setMissingHandler([&owner](const std::string& reason) {
        showProgramMessage(QString::fromStdString(reason), owner);
    });
    relaylink::StoppableLine line(library, &StopSignals::stopRequested);

    // Declared after the line and the library, so it goes (and unloads) first.
    ProgramWindow made
        = makeWindow(line, [&owner](const QString& text) { showProgramMessage(text, owner); });
    owner = made.window.get();
    stops.closeOnStop(*made.window, [&line] { line.stop(); });

    made.load();
    // Stopped during the load: the window is closed (and the port with it)
    // before it was ever shown.
    if (StopSignals::stopRequested()) {
        stops.stop();
        return 0;
    }
    made.window->show();
    return app.exec();
}

} // namespace formbase
