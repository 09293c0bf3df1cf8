/*
 * Reports left-button presses and releases to one listener and fills its rectangle with a normal
 * or a hover colour. A release is reported just when its press began here, which m_pressed
 * remembers between the two events. The listener is fetched anew for each report, so one whose
 * lifetime object has gone is no longer called.
 */
#include "RemotePad/RemotePadTouchArea.h"
#include <QMouseEvent>
#include <QPainter>

namespace remotepad {

TouchArea::TouchArea(QWidget *parent)
    : QWidget(parent), m_backgroundColor(Qt::lightGray), m_hoverBackgroundColor(Qt::darkGray)
{
    setAttribute(Qt::WA_Hover);
    // Move events now arrive without a button held.
    setMouseTracking(true);
}

void TouchArea::setEventListener(TouchAreaListener *listener, QObject *lifetime)
{
    m_listener = listener;
    m_listenerLifetime = lifetime;
    // A guarded pointer is null both when no lifetime was given and when the object is gone; this
    // flag tells the two apart.
    m_listenerHasLifetime = lifetime != nullptr;
}

TouchAreaListener *TouchArea::eventListener() const
{
    if (m_listenerHasLifetime && !m_listenerLifetime)
        return nullptr;
    return m_listener;
}

void TouchArea::setBackgroundColor(const QColor &colour)
{
    if (colour == m_backgroundColor)
        return;
    m_backgroundColor = colour;
    update();
}

void TouchArea::setHoverBackgroundColor(const QColor &colour)
{
    m_hoverBackgroundColor = colour;
    // While the pointer is elsewhere the hover colour is not on screen, so no repaint is needed.
    if (m_hovered)
        update();
}

void TouchArea::paintEvent(QPaintEvent *)
{
    const QColor colour = currentColor();
    // With full transparency nothing is painted and the pad picture beneath shows through.
    if (colour.alpha() == 0)
        return;
    QPainter(this).fillRect(rect(), colour);
}

void TouchArea::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    m_pressed = true;
    if (TouchAreaListener *listener = eventListener())
        listener->touchViewDidTouchDown(this);
}

void TouchArea::mouseReleaseEvent(QMouseEvent *event)
{
    // The press grabbed the mouse: the release comes here wherever it happens.
    if (event->button() != Qt::LeftButton || !m_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    // Cleared before the call, so the state is already settled if the listener acts on this area.
    m_pressed = false;
    if (TouchAreaListener *listener = eventListener())
        listener->touchViewDidTouchUp(this);
}

void TouchArea::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QWidget::enterEvent(event);
}

void TouchArea::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QWidget::leaveEvent(event);
}

} // namespace remotepad
