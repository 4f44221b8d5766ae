// Pendrel: the relay panel. Creates the window, searches COM1..COM4 for the
// relay cards' port, then shows the window; closing it ends the program.
//
// SIGINT, SIGTERM and SIGHUP close the window as the operator would: a message
// box that waits for OK gives way, the search opens no further port, the port is
// closed once (so the device gets its own settings back) and the program ends
// with status 0. A missing libTALVO.so or routine is reported once (standard
// error and one box), the port is closed, and the program ends with status 3.

#include "relaylink/library_binding.h"
#include "formbase/program_message.h"
#include "relaypanel/window/relais_window.h"
#include "formbase/stop_signals.h"
#include "relaylink/stoppable_line.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kProgramName[] = "Pendrel";

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kProgramName));
    formbase::StopSignals stops;

    QPointer<QWidget> owner;
    relaylink::LibraryBinding library("TALVO");
    library.setMissingHandler([&owner](const std::string& reason) {
        formbase::showProgramMessage(QString::fromStdString(reason), owner);
    });
    relaylink::StoppableLine line(library, &formbase::StopSignals::stopRequested);

    relaypanel::RelaisWindow window(
        line, [&owner](const QString& text) { formbase::showProgramMessage(text, owner); });
    owner = &window;
    stops.closeOnStop(window, [&line] { line.stop(); });

    window.Form_Load();
    // Stopped during the search: the window is closed (and the port with it)
    // before it was ever shown.
    if (formbase::StopSignals::stopRequested()) {
        stops.stop();
        return 0;
    }
    window.show();
    return app.exec();
}
