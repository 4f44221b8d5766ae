// Sorbel: the input bridge. Shows the inputs of the input module and drives
// relay card 1, through the serial port library MERIK.

#include "form1.h"
#include "library_binding.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

namespace {

const QString kTitle = QStringLiteral("Sorbel");

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(kTitle);

    QPointer<QWidget> owner;
    auto showMessage = [&owner](const QString& text) {
        // Centred on the window once it is up; before that (window load) on
        // the screen. Modal: returns when the operator has pressed OK.
        QMessageBox box(QMessageBox::NoIcon, kTitle, text, QMessageBox::Ok,
                        (owner && owner->isVisible()) ? owner.data() : nullptr);
        box.exec();
    };

    relaylink::LibraryBinding line("MERIK");
    line.setMissingHandler([](const std::string& reason) {
        QMessageBox::critical(nullptr, kTitle, QString::fromStdString(reason));
    });

    inputbridge::Form1 form(line, showMessage);
    owner = &form;
    form.Form_Load();
    form.show();
    return app.exec();
}
