/*
 * Tracks a drag: a press stores the start point, moves recompute and repaint the rectangle, and
 * the release passes it to the delegate, even when a plain click left it with zero size.
 */
#include "ImageDataProvider/DrawMouseBoxView.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstdlib>

DrawMouseBoxView::DrawMouseBoxView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DrawMouseBoxView"));
    setFocusPolicy(Qt::StrongFocus); // takes the first click and the focus
    // Qt then skips erasing the background, so paintEvent must fill the exposed area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// The drag direction does not matter: (50, 40) to (20, 90) gives the corner (20, 40) and the size
// 30 x 50.
QRect DrawMouseBoxView::spanned(const QPoint &to) const
{
    // The rectangle between the two points (its size is their distance).
    return QRect(QPoint(std::min(m_mouseDownPoint.x(), to.x()), std::min(m_mouseDownPoint.y(), to.y())),
                 QSize(std::abs(to.x() - m_mouseDownPoint.x()), std::abs(to.y() - m_mouseDownPoint.y())));
}

void DrawMouseBoxView::mousePressEvent(QMouseEvent *event)
{
    m_mouseDownPoint = event->position().toPoint();
    m_selection = QRect();
}

void DrawMouseBoxView::mouseMoveEvent(QMouseEvent *event)
{
    const QRect previous = m_selection;
    m_selection = spanned(event->position().toPoint());
    // The old frame is repainted too, to erase it; the margin covers the pixel that drawRect
    // paints beyond the right and bottom edges.
    update(previous.united(m_selection).adjusted(-1, -1, 2, 2));
}

void DrawMouseBoxView::mouseReleaseEvent(QMouseEvent *event)
{
    m_selection = spanned(event->position().toPoint());
    update();
    if (m_delegate)
        m_delegate->drawMouseBoxView(this, m_selection);
}

void DrawMouseBoxView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
    if (!m_selection.isNull()) {
        painter.setPen(Qt::white);
        painter.drawRect(m_selection);
    }
}
