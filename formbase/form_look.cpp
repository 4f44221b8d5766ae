/*
 * Helpers for showing forms laid out in twips with Qt: UTF-8 text to QString, twips rectangles to
 * pixels, the form font, and the window's start position.
 */
#include "formbase/form_look.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace formbase {

QString toQString(std::string_view text)
{
    // A string_view need not end in a null character, so the length is passed explicitly.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QRect toPixels(const TwipsRect& twips)
{
    return {twipsToPixels(twips.left), twipsToPixels(twips.top), twipsToPixels(twips.width),
            twipsToPixels(twips.height)};
}

QFont formFont()
{
    const QString designed = QStringLiteral("MS Sans Serif");
    // Falls back to the system's general font when the named family is not installed; the point
    // size and bold weight are set in either case.
    QFont font = QFontDatabase::families().contains(designed, Qt::CaseInsensitive)
        ? QFont(designed)
        : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(8.25);
    font.setWeight(QFont::Bold);
    return font;
}

void moveToStoredPosition(QWidget& window)
{
    QPoint place(twipsToPixels(kWindowLeftTwips), twipsToPixels(kWindowTopTwips));
    // The stored offset is taken from the top-left of the screen's available area. With no primary
    // screen, the bare offset is used.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        place += screen->availableGeometry().topLeft();
    window.move(place);
}

} // namespace formbase
