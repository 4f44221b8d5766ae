#include "formbase/application_start.h"

#include "relaylink/shown_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace formbase {

namespace {

// What Qt said during the start, kept to be passed on.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QByteArray file;
    int line;
    QByteArray function;
    QString text;
};

std::vector<HeldMessage> g_held;
const char* g_programName = "";

std::string unreachableWindowSystem()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const bool x11 = !platform || !*platform || std::strncmp(platform, "xcb", 3) == 0;
    // Both settings come from the environment: shown escaped, so the line
    // stays one line and sends the terminal no control sequence.
    if (!x11)
        return "the window system " + relaylink::quotedText(platform, 80) + " could not be started";
    if (!display || !*display)
        return "no display (DISPLAY is not set); start it on a desktop or under xvfb-run";
    return "the display " + relaylink::shownText(display) + " does not answer";
}

void holdDuringStart(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        // Qt gives up (no platform plugin could start): one line, no abort.
        std::fprintf(stderr, "%s: cannot open its window: %s\n", g_programName,
                     unreachableWindowSystem().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    g_held.push_back(
        HeldMessage{type, context.category, context.file, context.line, context.function, text});
}

} // namespace

std::unique_ptr<QApplication> startApplication(int& argc, char** argv, const char* programName)
{
    g_programName = programName;
    const QtMessageHandler previous = qInstallMessageHandler(holdDuringStart);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    for (const HeldMessage& m : g_held) {
        const QMessageLogContext context(m.file.isEmpty() ? nullptr : m.file.constData(), m.line,
                                         m.function.isEmpty() ? nullptr : m.function.constData(),
                                         m.category.isEmpty() ? "default" : m.category.constData());
        if (previous)
            previous(m.type, context, m.text);
        else
            qt_message_output(m.type, context, m.text);
    }
    g_held.clear();
    return app;
}

} // namespace formbase
