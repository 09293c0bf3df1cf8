#pragma once
// The pad's touch areas: a clickable panel over a part of the pad picture that tells its
// listener when it is pressed and released (a press that ends outside the area still reports
// its release), and that takes its hover colour while the pointer is over it.
//
// The portal grid's touch view offers the same to every window; the remote pad needs only
// this much of it: `eventListener` with touch-down / touch-up, `backgroundColor` and
// `hoverBackgroundColor`.
#include <QColor>
#include <QPointer>
#include <QWidget>

namespace remotepad {

class TouchArea;

// Told of presses and releases on the GUI thread. The touch-up is called with the area.
class TouchAreaListener
{
public:
    virtual ~TouchAreaListener() = default;
    virtual void touchViewDidTouchDown(TouchArea *touchView) = 0;
    virtual void touchViewDidTouchUp(TouchArea *touchView) = 0;
};

class TouchArea : public QWidget
{
    Q_OBJECT
public:
    explicit TouchArea(QWidget *parent = nullptr);

    // Not owned. With `lifetime` (the listener's object) the listener is forgotten once that
    // object is gone.
    void setEventListener(TouchAreaListener *listener, QObject *lifetime = nullptr);
    TouchAreaListener *eventListener() const;

    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor &colour);
    QColor hoverBackgroundColor() const { return m_hoverBackgroundColor; }
    void setHoverBackgroundColor(const QColor &colour);
    // The colour drawn now: the hover colour while the pointer is over the area.
    QColor currentColor() const { return m_hovered ? m_hoverBackgroundColor : m_backgroundColor; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QPointer<QObject> m_listenerLifetime;
    bool m_listenerHasLifetime = false;
    TouchAreaListener *m_listener = nullptr;
    QColor m_backgroundColor;
    QColor m_hoverBackgroundColor;
    bool m_hovered = false;
    bool m_pressed = false;
};

} // namespace remotepad
