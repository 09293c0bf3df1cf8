#include "PortalGrid/KwGridViewItem.h"
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>
#include <cmath>

KwGridViewItem::KwGridViewItem(PortalGridItemLayoutPtr layout, const QString &reuseIdentifier, QWidget *parent)
    : PortalGridItemView(std::move(layout), reuseIdentifier, parent)
{
}

void KwGridViewItem::setTextFieldHeight(uint height)
{
    m_textFieldHeight = height;
    update();
}

void KwGridViewItem::setTextFieldInset(uint inset)
{
    m_textFieldInset = inset;
    update();
}

void KwGridViewItem::setImageInset(uint inset)
{
    m_imageInset = inset;
    update();
}

QRectF KwGridViewItem::centerScanRect(const QRectF &rect)
{
    const qreal left = std::round(rect.left()), top = std::round(rect.top());
    const qreal right = std::round(rect.right()), bottom = std::round(rect.bottom());
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

KwGridViewItem::Geometry KwGridViewItem::geometryForBounds(const QRectF &b) const
{
    const PortalGridItemLayoutPtr l = currentLayout();
    const qreal i = l->contentInset;
    Geometry g;
    g.bounds = b;
    // The inset is taken off once from the size, not from both sides.
    g.content = QRectF(b.x() + i, b.y() + i, b.width() - i, b.height() - i);
    const QRectF &c = g.content;
    const QSize size = itemImageSize();
    const qreal w = size.width(), h = size.height();
    const bool hasImage = !itemImage().isNull();
    const qreal tfh = m_textFieldHeight, tfi = m_textFieldInset;
    switch (l->visibleContentMask) {
    case 7:
        if (hasImage)
            g.image = centerScanRect(QRectF(c.x() + 11 + i, (c.height() - h) / 2 + i, w, h));
        g.title = QRectF(c.x() + w + 6 + i, (c.height() - h) / 2 + tfi + i, c.width() - 12 - w, tfh);
        break;
    case 3:
        if (hasImage)
            g.image = centerScanRect(QRectF((c.width() - w) / 2 + i, i + m_imageInset + 10, w, h));
        g.title = QRectF(c.x() + 3, c.height() - (tfh + tfi + 6), c.width() - 6, tfh);
        break;
    case 1:
        if (hasImage)
            g.image = centerScanRect(QRectF((c.width() - w) / 2 + i, (c.height() - h) / 2 + i, w, h));
        break;
    case 2:
        g.title = QRectF(c.x() + 3, (c.height() - tfh) / 2, c.width() - 6, tfh);
        break;
    default:
        break;
    }
    return g;
}

void KwGridViewItem::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawRect(painter);
}

void KwGridViewItem::drawRect(QPainter &painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const PortalGridItemLayoutPtr l = currentLayout();
    const Geometry g = geometry();
    const qreal r = l->itemBorderRadius;

    QPainterPath outer;
    outer.addRoundedRect(g.bounds, r, r);
    painter.fillPath(outer, l->backgroundColor);
    QPainterPath inner;
    inner.addRoundedRect(g.content, r, r);
    if (const auto *kl = dynamic_cast<const KwGridViewItemLayout *>(l.get()))
        painter.fillPath(inner, kl->contentBackgroundColor);
    if (isSelected()) {
        painter.setPen(QPen(l->selectionRingColor, l->selectionRingLineWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(inner);
    }

    if (!g.image.isNull())
        painter.drawImage(g.image, itemImage());

    if (!g.title.isNull() && !itemTitle().isEmpty()) {
        const PortalGridTitleAttributes &a = l->itemTitleTextAttributes;
        painter.setFont(a.font);
        QTextOption option(a.alignment);
        option.setWrapMode(QTextOption::NoWrap);
        const QString text = painter.fontMetrics().elidedText(itemTitle(), Qt::ElideRight, int(g.title.width()));
        if (a.shadowColor.isValid() && a.shadowColor.alpha() > 0) {
            // A soft shadow: the text in the shadow colour, faint, around the offset.
            QColor shade = a.shadowColor;
            const int spread = qMax(1, int(std::ceil(a.shadowBlurRadius / 2)));
            shade.setAlphaF(shade.alphaF() * 0.22);
            painter.setPen(shade);
            for (int dx = -spread; dx <= spread; ++dx)
                for (int dy = -spread; dy <= spread; ++dy)
                    if (dx || dy)
                        painter.drawText(g.title.translated(a.shadowOffset + QPointF(dx, dy)), text, option);
        }
        painter.setPen(a.foregroundColor);
        painter.drawText(g.title, text, option);
    }
}
