#include "operator_message.h"

#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace relaypanel {

void showOperatorMessage(QWidget* parent, const QString& text)
{
    QWidget* owner = (parent && parent->isVisible()) ? parent : nullptr;
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kProgramName), text,
                    QMessageBox::Ok, owner);
    box.setObjectName(QStringLiteral("OperatorMessage"));
    // Some desktop styles put a tick on the OK button; the box shows text only.
    box.button(QMessageBox::Ok)->setIcon(QIcon());
    // The operator cannot use the window while the box is open.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace relaypanel
