/*
 * Paints one round lamp, yellow when lit and gray when not, at the fixed 24 by 24 size that
 * sizeHint gives.
 */
#include "benchsim/simwindow/lamp_widget.h"

#include <QPainter>

namespace benchsim {

LampWidget::LampWidget(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(sizeHint());
}

void LampWidget::setLit(bool lit)
{
    // An unchanged state schedules no repaint.
    if (m_lit == lit)
        return;
    m_lit = lit;
    update();
}

void LampWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.setBrush(m_lit ? QColor(255, 200, 0) : QColor(90, 90, 90));
    // Inset by 3 pixels on each side so that the 1.5-wide outline stays inside the widget.
    p.drawEllipse(QRectF(rect()).adjusted(3, 3, -3, -3));
}

} // namespace benchsim
