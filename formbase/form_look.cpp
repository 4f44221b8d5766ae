#include "formbase/form_look.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace formbase {

QRect toPixels(const TwipsRect& twips)
{
    return {twipsToPixels(twips.left), twipsToPixels(twips.top), twipsToPixels(twips.width),
            twipsToPixels(twips.height)};
}

QFont formFont()
{
    const QString designed = QStringLiteral("MS Sans Serif");
    QFont font = QFontDatabase::families().contains(designed, Qt::CaseInsensitive)
        ? QFont(designed)
        : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(8.25);
    font.setWeight(QFont::Bold);
    return font;
}

void moveToStoredPosition(QWidget& window, int leftTwips, int topTwips)
{
    QPoint place(twipsToPixels(leftTwips), twipsToPixels(topTwips));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        place += screen->availableGeometry().topLeft();
    window.move(place);
}

} // namespace formbase
