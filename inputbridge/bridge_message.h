#pragma once
// The one way Sorbel speaks to the operator: a modal message box with a fixed
// text and one OK button, titled with the program's name.

#include <QString>

class QWidget;

namespace inputbridge {

inline constexpr const char* kMessageTitle = "Sorbel";

// Shows text and returns once the operator has pressed OK (or closed the box).
// Centred on owner when owner is shown; on the screen otherwise, as during the
// window load, which runs before the window is shown.
void showBridgeMessage(const QString& text, QWidget* owner);

} // namespace inputbridge
