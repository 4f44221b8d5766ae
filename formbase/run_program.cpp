#include "formbase/run_program.h"

#include "formbase/application_start.h"
#include "formbase/program_message.h"
#include "formbase/stop_signals.h"
#include "relaylink/library_binding.h"
#include "relaylink/program_version.h"
#include "relaylink/stoppable_line.h"

#include <QApplication>
#include <QPointer>

#include <cstdio>
#include <cstring>

namespace formbase {

int runProgram(int argc, char** argv, const char* programName, const char* libraryName,
               const WindowFactory& makeWindow)
{
    // The window programs take no options of their own but this one; Qt's
    // (-platform, -qwindowgeometry ...) are Qt's.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", relaylink::versionLine(programName).c_str());
            return 0;
        }
    const auto app = startApplication(argc, argv, programName);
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
    return app->exec();
}

} // namespace formbase
