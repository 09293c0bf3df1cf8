/*
 * Paints one portal tile from its current layout. Each paint computes the rectangles afresh from
 * the layout, the widget's bounds, the image size and the three spacing fields, so a setter needs
 * only to store its value and ask for a repaint. The drawing then goes from back to front: outer
 * fill, inner fill, selection ring, image, and the title over its own shadow. The shadow is
 * rendered as text into a separate image, blurred there and placed so that its glyphs lie under
 * the title's, moved by the shadow offset.
 */
#include "PortalGrid/KwGridViewItem.h"
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <vector>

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
    // Edges are rounded, not the size, so the size can change by a pixel: 10.4 to 30.6 becomes 10
    // to 31, 21 wide instead of 20.2. Halves go away from zero.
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
    // Bounds of 188 by 164 with inset 5 give the content (5, 5, 183, 159), whose right and bottom
    // edges are those of the bounds.
    const QRectF &c = g.content;
    const QSize size = itemImageSize();
    const qreal w = size.width(), h = size.height();
    const bool hasImage = !itemImage().isNull();
    const qreal tfh = m_textFieldHeight, tfi = m_textFieldInset;
    switch (l->visibleContentMask) {
    case 7:
        // Bounds of 158 by 60, inset 1 and a 30 by 30 image: the image starts at (13, 15.5) and is
        // rounded to (13, 16). With text field inset 2 and height 22 the title starts at (38,
        // 17.5) and is 115 wide. The title keeps this place without an image too, as it depends on
        // the image size alone.
        if (hasImage)
            g.image = centerScanRect(QRectF(c.x() + 11 + i, (c.height() - h) / 2 + i, w, h));
        g.title = QRectF(c.x() + w + 6 + i, (c.height() - h) / 2 + tfi + i, c.width() - 12 - w, tfh);
        break;
    case 3:
        // With content (5, 5, 183, 159), image inset 8 and a 60 by 60 image, the image starts at
        // (66.5, 23), rounded to (67, 23). The title is placed from the bottom: height 20 and
        // inset 14 give y = 159 - 40 = 119. A larger text field inset therefore raises the title
        // here, while in mask 7 it lowers it.
        if (hasImage)
            g.image = centerScanRect(QRectF((c.width() - w) / 2 + i, i + m_imageInset + 10, w, h));
        g.title = QRectF(c.x() + 3, c.height() - (tfh + tfi + 6), c.width() - 6, tfh);
        break;
    case 1:
        if (hasImage)
            g.image = centerScanRect(QRectF((c.width() - w) / 2 + i, (c.height() - h) / 2 + i, w, h));
        break;
    case 2:
        // Neither inset field counts here: a content height of 159 and a field height of 20 give y
        // = 69.5.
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
    // Only the portal's own layout type has an inner fill; a plain grid layout goes without.
    if (const auto *kl = dynamic_cast<const KwGridViewItemLayout *>(l.get()))
        painter.fillPath(inner, kl->contentBackgroundColor);
    if (isSelected()) {
        // Drawn after the fills so that they do not cover it. The pen is centred on the content's
        // edge, so half of the ring's width lies outside the content.
        painter.setPen(QPen(l->selectionRingColor, l->selectionRingLineWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(inner);
    }

    if (!g.image.isNull())
        painter.drawImage(g.image, itemImage());

    if (!g.title.isNull() && !itemTitle().isEmpty()) {
        const PortalGridTitleAttributes &a = l->itemTitleTextAttributes;
        painter.setFont(a.font);
        // One line, ending in "…" when it is wider than the field. The field's height is the
        // layout's and may be a little less than the font's line: the glyphs are drawn whole
        // (descenders included) rather than cut at its edges.
        const int flags = int(a.alignment) | Qt::TextSingleLine | Qt::TextDontClip;
        // The metrics are those of the painter's current font, so the font has to be set first.
        // The shadow and the title get the same shortened text and flags, or their glyphs would
        // not line up.
        const QString text = painter.fontMetrics().elidedText(itemTitle(), Qt::ElideRight, int(g.title.width()));
        if (a.shadowColor.isValid() && a.shadowColor.alpha() > 0) {
            QPointF origin;
            const QImage shadow = titleShadow(text, a, g.title, flags, painter.device()->devicePixelRatioF(), &origin);
            painter.drawImage(origin, shadow);
        }
        painter.setPen(a.foregroundColor);
        painter.drawText(g.title, flags, text);
    }
}

QImage KwGridViewItem::titleShadow(const QString &text, const PortalGridTitleAttributes &a, const QRectF &title,
                                   int flags, qreal devicePixelRatio, QPointF *origin)
{
    // The text in the shadow colour, blurred as a Gaussian whose deviation is half the blur
    // radius: three box passes each way come close to it, so the shadow is a soft glow that
    // fades out, not a hard outline. Each box of width 2r+1 adds ((2r+1)^2-1)/12 to the
    // variance.
    const qreal dpr = qMax<qreal>(1, devicePixelRatio);
    const qreal sigma = qMax<qreal>(0.5, a.shadowBlurRadius / 2 * dpr);
    // Solves 3 * ((2r+1)^2 - 1) / 12 = sigma^2 for r. A blur radius of 5 at ratio 1 gives sigma
    // 2.5 and r = 2.05, rounded to 2; three boxes of width 5 then add up to a variance of 6,
    // against the wanted 6.25.
    const int radius = qMax(1, qRound((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
    const int margin = 3 * radius + 2; // room for the spread around the glyphs (device pixels)
    const QSize size(int(std::ceil(title.width() * dpr)) + 2 * margin, int(std::ceil(title.height() * dpr)) + 2 * margin);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner block ends this painter before the pixels are read. The text is drawn in
        // opaque black because only its alpha is used; the shadow's colour comes in at the end.
        QPainter p(&image);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.scale(dpr, dpr);
        p.setFont(a.font);
        p.setPen(Qt::black);
        const qreal m = margin / dpr;
        p.drawText(QRectF(m, m, title.width(), title.height()), flags, text);
    }
    const int w = size.width(), h = size.height();
    std::vector<int> alpha(std::size_t(w) * std::size_t(h)), scratch(alpha.size());
    for (int y = 0; y < h; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            alpha[std::size_t(y) * w + x] = qAlpha(line[x]);
    }
    // A running box sum of width 2r+1 along rows (step 1) or columns (step w).
    const auto pass = [&](int count, int length, int stride, int step) {
        for (int c = 0; c < count; ++c) {
            // Rows start w apart with neighbours 1 apart; columns start 1 apart with neighbours w
            // apart.
            const std::size_t base = std::size_t(c) * stride;
            int sum = 0;
            // The window around the first pixel; places outside the image count as transparent.
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < length) ? alpha[base + std::size_t(i) * step] : 0;
            for (int i = 0; i < length; ++i) {
                scratch[base + std::size_t(i) * step] = sum / (2 * radius + 1);
                // Moves the window on by one: with radius 2 at i = 3 it drops value 1 and takes in
                // value 6, which leaves 2 to 6 for i = 4. The sum needs unblurred values, so
                // results go to scratch and the buffers are swapped after the pass.
                const int out = i - radius, in = i + radius + 1;
                if (out >= 0)
                    sum -= alpha[base + std::size_t(out) * step];
                if (in < length)
                    sum += alpha[base + std::size_t(in) * step];
            }
        }
        alpha.swap(scratch);
    };
    for (int i = 0; i < 3; ++i) {
        pass(h, w, w, 1);
        pass(w, h, 1, w);
    }
    const QColor c = a.shadowColor;
    for (int y = 0; y < h; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // Scales the blurred coverage by the colour's own alpha; the image format then needs
            // the colour premultiplied.
            const int value = qBound(0, alpha[std::size_t(y) * w + x] * c.alpha() / 255, 255);
            line[x] = qPremultiply(qRgba(c.red(), c.green(), c.blue(), value));
        }
    }
    // Makes drawImage show the image at its logical size; otherwise it would come out dpr times
    // too large.
    image.setDevicePixelRatio(dpr);
    if (origin)
        *origin = title.topLeft() + a.shadowOffset - QPointF(margin / dpr, margin / dpr);
    return image;
}
