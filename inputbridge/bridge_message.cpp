/*
 * Runs a one-button message box modally on the stack and returns only once the box has closed.
 */
#include "bridge_message.h"

#include <QMessageBox>
#include <QWidget>

namespace inputbridge {

void showBridgeMessage(const QString& text, QWidget* owner)
{
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kMessageTitle), text, QMessageBox::Ok,
                    (owner && owner->isVisible()) ? owner : nullptr);
    box.setObjectName(QStringLiteral("SorbelMessage"));
    // Blocks input to every window of the program, owner or not, until exec returns.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace inputbridge
