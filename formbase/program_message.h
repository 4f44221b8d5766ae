#pragma once
// The one way either program tells the operator something: a modal box with the
// text and a single OK button, no icon (none on the button either), titled with
// the program's name (QCoreApplication::applicationName(), which each program's
// main sets). It returns when the operator presses OK or closes the box, and at
// once, showing nothing, once a stop signal has come (see stop_signals.h).

#include <QString>

class QWidget;

namespace formbase {

// Centred on owner when owner is shown; on the screen otherwise, as during a
// window load, which runs before the window appears. owner may be null.
void showProgramMessage(const QString& text, QWidget* owner);

} // namespace formbase
