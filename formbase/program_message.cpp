#include "formbase/program_message.h"

#include "formbase/stop_signals.h"

#include <QCoreApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace formbase {

void showProgramMessage(const QString& text, QWidget* owner)
{
    // A program on its way out starts no new wait for the operator.
    if (StopSignals::stopRequested())
        return;
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                    (owner && owner->isVisible()) ? owner : nullptr);
    box.setObjectName(QStringLiteral("ProgramMessage"));
    // Some desktop styles put a tick on the OK button; the box shows text only.
    box.button(QMessageBox::Ok)->setIcon(QIcon());
    // The operator cannot use the window while the box is open.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace formbase
