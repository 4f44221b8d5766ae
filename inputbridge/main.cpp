// Sorbel: the input bridge. Shows the inputs of the input module and drives
// relay card 1, through the serial port library MERIK.

#include "bridge_message.h"
#include "form1.h"
#include "library_binding.h"

#include <QApplication>
#include <QPointer>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(inputbridge::kMessageTitle));

    QPointer<QWidget> owner;
    relaylink::LibraryBinding line("MERIK");
    // Without its serial library the bridge cannot work: say why, then the
    // binding ends the process.
    line.setMissingHandler([&owner](const std::string& reason) {
        inputbridge::showBridgeMessage(QString::fromStdString(reason), owner);
    });

    inputbridge::Form1 form(line, [&owner](const QString& text) {
        inputbridge::showBridgeMessage(text, owner);
    });
    owner = &form;
    form.Form_Load();
    form.show();
    return app.exec();
}
