#pragma once
// The selection view of the rectangle source: press, drag and release span a rectangle, which
// is framed in white on black while it is drawn and then handed to the delegate.
#include <QPointer>
#include <QRect>
#include <QWidget>

class DrawMouseBoxView;

class DrawMouseBoxViewDelegate
{
public:
    virtual ~DrawMouseBoxViewDelegate() = default;
    // The selected rectangle, in the view's window coordinates.
    virtual void drawMouseBoxView(DrawMouseBoxView *view, const QRect &didSelectRect) = 0;
};

class DrawMouseBoxView : public QWidget
{
    Q_OBJECT

public:
    explicit DrawMouseBoxView(QWidget *parent = nullptr);

    // Held weakly: cleared with clearDelegate() before the delegate goes.
    void setDelegate(DrawMouseBoxViewDelegate *delegate) { m_delegate = delegate; }
    void clearDelegate() { m_delegate = nullptr; }
    QRect selection() const { return m_selection; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QRect spanned(const QPoint &to) const;

    DrawMouseBoxViewDelegate *m_delegate = nullptr;
    QPoint m_mouseDownPoint;
    QRect m_selection;
};
