// Sorbel: the input bridge. Shows the inputs of the input module and drives
// relay card 1, through the serial port library MERIK.
//
// SIGINT, SIGTERM and SIGHUP close the window as the operator would: a message
// box that waits for OK gives way, the port is closed once (so the device gets
// its own settings back) and the program ends with status 0. A missing
// libMERIK.so or routine is reported once (standard error and one box), the port
// is closed, and the program ends with status 3.

#include "inputbridge/window/form1.h"
#include "relaylink/library_binding.h"
#include "formbase/program_message.h"
#include "formbase/stop_signals.h"
#include "relaylink/stoppable_line.h"

#include <QApplication>
#include <QPointer>

namespace {

constexpr char kProgramName[] = "Sorbel";

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kProgramName));
    formbase::StopSignals stops;

    QPointer<QWidget> owner;
    relaylink::LibraryBinding library("MERIK");
    library.setMissingHandler([&owner](const std::string& reason) {
        formbase::showProgramMessage(QString::fromStdString(reason), owner);
    });
    relaylink::StoppableLine line(library, &formbase::StopSignals::stopRequested);

    inputbridge::Form1 form(
        line, [&owner](const QString& text) { formbase::showProgramMessage(text, owner); });
    owner = &form;
    stops.closeOnStop(form, [&line] { line.stop(); });

    form.Form_Load();
    // Stopped during the load: the window is closed (and the port with it)
    // before it was ever shown.
    if (formbase::StopSignals::stopRequested()) {
        stops.stop();
        return 0;
    }
    form.show();
    return app.exec();
}
