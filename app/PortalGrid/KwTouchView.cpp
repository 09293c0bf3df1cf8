/*
 * Turns pointer events into a background colour and into calls to a listener and two blocks.
 * Entering and leaving choose which stored colour becomes the layer colour, which is what painting
 * fills the view with. A left press and the release that ends it each call the listener first and
 * then the matching block.
 */
#include "PortalGrid/KwTouchView.h"
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

KwTouchView::KwTouchView(QWidget *parent)
    : QWidget(parent)
{
    init();
}

KwTouchView::KwTouchView(const QRect &frame, QWidget *parent)
    : QWidget(parent)
{
    setGeometry(frame);
    init();
}

KwTouchView::~KwTouchView() = default;

void KwTouchView::init()
{
    setAttribute(Qt::WA_Hover, true);
    setMouseTracking(true);
    m_backgroundColor = QColor(Qt::lightGray);
    m_hoverBackgroundColor = QColor(Qt::darkGray);
    setLayerColor(m_backgroundColor);
}

KwTouchViewDelegate *KwTouchView::eventListener() const
{
    // The flag tells a listener whose object is gone from one that never had an object to watch.
    // The latter is returned as it is, so its owner must clear it here before destroying it.
    if (m_listenerHasLifetime && !m_listenerLifetime)
        return nullptr;
    return m_listener;
}

void KwTouchView::setEventListener(KwTouchViewDelegate *listener, QObject *lifetime)
{
    m_listener = listener;
    // A listener that is itself a QObject is watched even when the caller passes no lifetime.
    if (!lifetime)
        lifetime = dynamic_cast<QObject *>(listener);
    m_listenerLifetime = lifetime;
    m_listenerHasLifetime = lifetime != nullptr;
}

void KwTouchView::setBackgroundColor(const QColor &color)
{
    if (color != m_backgroundColor)
        m_backgroundColor = color;
    setLayerColor(m_backgroundColor);
}

void KwTouchView::setHoverBackgroundColor(const QColor &color)
{
    m_hoverBackgroundColor = color;
}

void KwTouchView::setLayerColor(const QColor &color)
{
    m_layerColor = color;
    update();
}

void KwTouchView::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    m_hovering = true;
    setLayerColor(m_hoverBackgroundColor);
}

void KwTouchView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovering = false;
    setLayerColor(m_backgroundColor);
}

void KwTouchView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    m_pressed = true;
    // The listener may delete this view; the guarded pointer then turns null and no member is
    // touched any more.
    QPointer<KwTouchView> self(this);
    if (KwTouchViewDelegate *listener = eventListener())
        listener->touchViewDidTouchDown(this);
    if (self && m_touchDownBlock) {
        // Called through a copy, since the block may replace itself through the setter or delete
        // the view while it runs.
        const TouchBlock block = m_touchDownBlock;
        block(this);
    }
}

void KwTouchView::mouseReleaseEvent(QMouseEvent *event)
{
    // The press holds the pointer: the next left release ends it, inside the view or not.
    if (event->button() != Qt::LeftButton || !m_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    // Cleared before the calls, so isPressed() is already false inside them.
    m_pressed = false;
    QPointer<KwTouchView> self(this);
    if (KwTouchViewDelegate *listener = eventListener())
        listener->touchViewDidTouchUp(this);
    if (self && m_touchUpBlock) {
        const TouchBlock block = m_touchUpBlock;
        block(this);
    }
}

void KwTouchView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_layerColor);
}
