#pragma once
// The panel's one way to tell the operator something: a modal box with the
// text, a single OK button and no icon, titled with the program's name. It
// returns when the operator presses OK (or closes the box).

#include <QString>

class QWidget;

namespace relaypanel {

inline constexpr const char* kProgramName = "Pendrel";

// parent may be null or hidden (the start-up search runs before the window is
// shown); the box is then centred on the screen instead of on the window.
void showOperatorMessage(QWidget* parent, const QString& text);

} // namespace relaypanel
