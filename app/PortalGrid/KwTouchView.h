#pragma once
// A clickable panel that changes its background while the pointer is over it: the portal's
// mirroring panel tiles are touch views. A press tells the listener and the touch-down block;
// the release that ends it (wherever the pointer then is) tells the listener and the touch-up
// block.
#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>

class KwTouchView;

// The listener of a touch view. Both methods are required.
class KwTouchViewDelegate
{
public:
    virtual ~KwTouchViewDelegate() = default;
    virtual void touchViewDidTouchDown(KwTouchView *view) = 0;
    virtual void touchViewDidTouchUp(KwTouchView *view) = 0;
};

class KwTouchView : public QWidget
{
    Q_OBJECT
public:
    using TouchBlock = std::function<void(KwTouchView *view)>;

    explicit KwTouchView(QWidget *parent = nullptr);
    explicit KwTouchView(const QRect &frame, QWidget *parent = nullptr);
    ~KwTouchView() override;

    // The listener is not owned. When it is (or belongs to) a QObject, pass that object as
    // `lifetime`: the view then stops calling the listener once the object is gone.
    KwTouchViewDelegate *eventListener() const;
    void setEventListener(KwTouchViewDelegate *listener, QObject *lifetime = nullptr);

    TouchBlock touchDownBlock() const { return m_touchDownBlock; }
    void setTouchDownBlock(TouchBlock block) { m_touchDownBlock = std::move(block); }
    TouchBlock touchUpBlock() const { return m_touchUpBlock; }
    void setTouchUpBlock(TouchBlock block) { m_touchUpBlock = std::move(block); }

    QColor backgroundColor() const { return m_backgroundColor; }
    // Stores the colour and shows it at once.
    void setBackgroundColor(const QColor &color);
    QColor hoverBackgroundColor() const { return m_hoverBackgroundColor; }
    // Stores the colour; it shows the next time the pointer enters.
    void setHoverBackgroundColor(const QColor &color);
    // The colour the view shows now.
    QColor layerBackgroundColor() const { return m_layerColor; }

    bool isHovering() const { return m_hovering; }
    bool isPressed() const { return m_pressed; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void init();
    void setLayerColor(const QColor &color);
    KwTouchViewDelegate *m_listener = nullptr;
    QPointer<QObject> m_listenerLifetime;
    bool m_listenerHasLifetime = false;
    TouchBlock m_touchDownBlock, m_touchUpBlock;
    QColor m_backgroundColor;
    QColor m_hoverBackgroundColor;
    QColor m_layerColor;
    bool m_hovering = false;
    bool m_pressed = false;
};
