/*
 * Supplies the pad's pictures and the rectangles of its parts, both in one coordinate system of
 * kPadSide points. padPicture prefers an image from the application and falls back to
 * drawnPadPicture, which paints a ring, lights the pressed quarter or the hub, and puts the arrows
 * on top. padPartRect must stay in step with the drawing, since the touch areas are placed by it.
 */
#include "RemotePad/RemotePadPictures.h"
#include "Images/TavloSummitImage.h"
#include <QPainter>
#include <QPainterPath>

namespace remotepad {

// With a side of 240, "up" is at x (240 - 70) / 2 = 85, y 4, 70 wide and 68 high, and "right"
// starts at x 240 - 72 = 168. An unknown part gives a null rectangle.
QRect padPartRect(const QString &part)
{
    const int s = kPadSide, band = 72, inner = 70;
    if (part == QLatin1String("up"))
        return {(s - inner) / 2, 4, inner, band - 4};
    if (part == QLatin1String("down"))
        return {(s - inner) / 2, s - band, inner, band - 4};
    if (part == QLatin1String("left"))
        return {4, (s - inner) / 2, band - 4, inner};
    if (part == QLatin1String("right"))
        return {s - band, (s - inner) / 2, band - 4, inner};
    if (part == QLatin1String("ok"))
        return {(s - inner) / 2, (s - inner) / 2, inner, inner};
    return {};
}

namespace {

// The quarter of the ring for a direction, as a path.
QPainterPath ringPart(const QRectF &outer, const QRectF &inner, qreal startAngle)
{
    QPainterPath path;
    path.arcMoveTo(outer, startAngle);
    path.arcTo(outer, startAngle, 90);
    // The inner arc runs backwards from where the outer one ended, so the outline encloses a ring
    // segment and does not cross itself.
    path.arcTo(inner, startAngle + 90, -90);
    path.closeSubpath();
    return path;
}

// Angle 0 points up and positive angles turn clockwise, so 90 points right. The given point is the
// origin of the rotation; the arrow's apex lies 9 from it.
void drawArrow(QPainter &p, QPointF tip, qreal angleDegrees)
{
    p.save();
    p.translate(tip);
    p.rotate(angleDegrees);
    QPainterPath arrow;
    arrow.moveTo(0, -9);
    arrow.lineTo(11, 6);
    arrow.lineTo(-11, 6);
    arrow.closeSubpath();
    p.fillPath(arrow, QColor(0xe8, 0xec, 0xf2));
    p.restore();
}

} // namespace

QImage drawnPadPicture(const QString &name, qreal devicePixelRatio)
{
    const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // At a ratio of 2 the image has 480 by 480 pixels, while the painter still works in 240
    // points.
    QImage image(QSize(kPadSide, kPadSide) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // "control_up" leaves "up". "control_normal" leaves "normal", which matches no part, so
    // nothing is lit.
    const QString pressed = name.startsWith(QLatin1String("control_")) ? name.mid(8) : QString();
    const QRectF outer(2, 2, kPadSide - 4, kPadSide - 4);
    const QRectF inner = outer.adjusted(68, 68, -68, -68);
    const QColor ring(0x3b, 0x40, 0x48), lit(0x2a, 0x7d, 0xe1), edge(0x22, 0x25, 0x2b);

    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    p.drawEllipse(outer);
    // Up is the quarter around 90 degrees, left around 180, down around 270, right around 0.
    const struct { const char *part; qreal start; } parts[] = {
        {"up", 45}, {"left", 135}, {"down", 225}, {"right", 315}};
    for (const auto &part : parts) {
        if (pressed == QLatin1String(part.part))
            p.fillPath(ringPart(outer, inner.adjusted(-6, -6, 6, 6), part.start), lit);
    }
    p.setPen(QPen(edge, 2));
    p.setBrush(Qt::NoBrush);
    const QPointF c = outer.center();
    for (qreal a : {45.0, 135.0}) {
        QLineF line = QLineF::fromPolar(outer.width() / 2, a).translated(c);
        QLineF back = QLineF::fromPolar(outer.width() / 2, a + 180).translated(c);
        p.drawLine(line.p2(), back.p2());
    }
    // The hub is painted after the two diameters and hides their crossing.
    p.setBrush(pressed == QLatin1String("ok") ? lit : QColor(0x4c, 0x52, 0x5c));
    p.setPen(QPen(edge, 6));
    p.drawEllipse(inner);
    p.setPen(QColor(0xe8, 0xec, 0xf2));
    QFont font = p.font();
    font.setPixelSize(22);
    font.setBold(true);
    p.setFont(font);
    p.drawText(inner, Qt::AlignCenter, QStringLiteral("OK"));

    drawArrow(p, QPointF(c.x(), outer.top() + 32), 0);
    drawArrow(p, QPointF(c.x(), outer.bottom() - 32), 180);
    drawArrow(p, QPointF(outer.left() + 32, c.y()), -90);
    drawArrow(p, QPointF(outer.right() - 32, c.y()), 90);
    return image;
}

QImage padPicture(const QString &name, qreal devicePixelRatio)
{
    // An application image comes back in its own size and the ratio is not applied to it; the
    // pad's label scales its contents to fit.
    const QImage own = tavloimage::appImage(name);
    if (!own.isNull())
        return own;
    return drawnPadPicture(name, devicePixelRatio);
}

} // namespace remotepad
