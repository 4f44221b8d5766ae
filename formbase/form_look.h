#pragma once
// The look both windows share: their design is in twips, their text in one
// form font, and they open at the place stored with the design.

#include "formbase/twips.h"

#include <QFont>
#include <QRect>
#include <QString>

#include <string_view>

class QWidget;

namespace formbase {

// Where both windows were stored on the screen (their outer top left corner).
inline constexpr int kWindowLeftTwips = 1590;
inline constexpr int kWindowTopTwips = 1500;

// A caption or message of the design tables (UTF-8) as the window shows it.
QString toQString(std::string_view text);

// A control's place in pixels.
QRect toPixels(const TwipsRect& twips);

// MS Sans Serif 8.25 pt bold where the desktop has it, else the desktop's
// general font in the same size and weight. Set on the window only: no control
// has a font of its own.
QFont formFont();

// Moves a top-level window to its stored place, kWindowLeftTwips and
// kWindowTopTwips from the top left corner of the primary screen's free area
// (not under a panel or dock). A window manager may still place it itself, and
// Qt's -qwindowgeometry option, when given, wins over it.
void moveToStoredPosition(QWidget& window);

} // namespace formbase
