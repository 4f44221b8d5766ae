#include "operator_message.h"

#include <QMessageBox>
#include <QWidget>

namespace relaypanel {

void showOperatorMessage(QWidget* parent, const QString& text)
{
    QWidget* owner = (parent && parent->isVisible()) ? parent : nullptr;
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kProgramName), text,
                    QMessageBox::Ok, owner);
    box.setObjectName(QStringLiteral("OperatorMessage"));
    // The operator cannot use the window while the box is open.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace relaypanel
