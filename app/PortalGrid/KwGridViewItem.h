#pragma once
// A portal tile: backgrounds, selection ring, image and title placed by the layout's visible-
// content mask (1 image only, 2 title only, 3 image above title, 7 image left of title; any
// other mask draws the backgrounds and ring only). Coordinates grow downwards.
#include "PortalGrid/KwGridViewItemLayout.h"
#include <QImage>
#include <QRectF>

class KwGridViewItem : public PortalGridItemView
{
    Q_OBJECT
public:
    KwGridViewItem(PortalGridItemLayoutPtr layout, const QString &reuseIdentifier, QWidget *parent = nullptr);

    uint textFieldHeight() const { return m_textFieldHeight; }
    void setTextFieldHeight(uint height);
    uint textFieldInset() const { return m_textFieldInset; }
    void setTextFieldInset(uint inset);
    uint imageInset() const { return m_imageInset; }
    void setImageInset(uint inset);

    // Where drawRect puts things for the current layout and bounds.
    struct Geometry
    {
        QRectF bounds;
        QRectF content;
        QRectF image;    // after centerScanRect; null when no image is drawn
        QRectF title;    // null when no title is drawn
    };
    Geometry geometryForBounds(const QRectF &bounds) const;
    Geometry geometry() const { return geometryForBounds(QRectF(rect())); }

    // The pixel-aligned rectangle nearest to `rect` (outward rounding of the edges' halves).
    static QRectF centerScanRect(const QRectF &rect);

    // The soft shadow of a title drawn into `title` with those text flags: the text in the
    // attributes' shadow colour, blurred by their blur radius, at `devicePixelRatio`. `origin`
    // receives where its top-left corner goes (the image reaches beyond the title's field by
    // the blur's spread).
    static QImage titleShadow(const QString &text, const PortalGridTitleAttributes &attributes, const QRectF &title,
                              int flags, qreal devicePixelRatio, QPointF *origin);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void drawRect(QPainter &painter);
    uint m_textFieldHeight = 14;
    uint m_textFieldInset = 0;
    uint m_imageInset = 0;
};
