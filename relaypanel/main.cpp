// Pendrel: the relay panel. Creates the window, searches COM1..COM4 for the
// relay cards' port, then shows the window; closing it ends the program.
//
// SIGINT, SIGTERM and SIGHUP close the window as the operator would, so the
// port is released and its settings restored also when the desktop session
// ends or a script stops the panel.

#include "library_binding.h"
#include "operator_message.h"
#include "relais_window.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};
// Set once a stop signal came: no more message boxes, the program is ending.
bool g_stopping = false;

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[0], &byte, 1);
}

void closeOnStopSignals(QWidget& window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        std::perror("Pendrel: socketpair");
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signalPipe[1], &byte, 1);
        g_stopping = true;
        // A message box waiting for OK (during the search or after a port
        // change) gives way, then the window unloads as on a close by the operator.
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
        window.close();
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(relaypanel::kProgramName));

    relaylink::LibraryBinding line("TALVO");
    line.setMissingHandler([](const std::string& reason) {
        QMessageBox::critical(nullptr, QString::fromLatin1(relaypanel::kProgramName),
                              QString::fromStdString(reason));
    });

    relaypanel::RelaisWindow* shown = nullptr;
    relaypanel::RelaisWindow window(line, [&shown](const QString& text) {
        if (!g_stopping)
            relaypanel::showOperatorMessage(shown, text);
    });
    shown = &window;
    closeOnStopSignals(window);

    window.Form_Load();
    if (g_stopping) {
        // Stopped during the search: the window was never shown; the search
        // may have opened a port after the unload, so close it again.
        line.CLOSECOM();
        return 0;
    }
    window.show();
    return app.exec();
}
