/*
 * Finds the picture for a tile by its name. An image stored with the theme comes first; without
 * one the icon is drawn here, in white lines on a transparent square. The drawing picks its glyph
 * by comparing names, and a name it does not know becomes a ring around its first letter. An empty
 * name gives a null image, which the tile takes as having no icon.
 */
#include "PortalGrid/PortalGridIcons.h"
#include "Palettor/Classes/Palettor.h"
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {

void gear(QPainter &p, QPointF c, qreal r)
{
    QPainterPath path;
    const int teeth = 8;
    // Sixteen corners, 22.5 degrees apart, lie in turn on the outer radius and at 0.78 of it: for
    // r = 34 at 34 and 26.52. That makes eight points around the rim.
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal a = M_PI * i / teeth;
        const qreal rr = (i % 2) ? r * 0.78 : r;
        const QPointF pt(c.x() + rr * qCos(a), c.y() + rr * qSin(a));
        i ? path.lineTo(pt) : path.moveTo(pt);
    }
    path.closeSubpath();
    p.drawPath(path);
    // The hub; it stays an outline as long as the caller has set no brush.
    p.drawEllipse(c, r * 0.32, r * 0.32);
}

} // namespace

QImage PortalGridIcons::drawnIcon(const QString &name, int side)
{
    if (name.isEmpty() || side <= 0)
        return {};
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 100.0, side / 100.0); // glyphs are drawn on a 100 by 100 grid
    QPen pen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QPointF c(50, 50);

    if (name == QLatin1String("music")) {
        p.drawLine(QPointF(38, 70), QPointF(38, 22));
        p.drawLine(QPointF(76, 62), QPointF(76, 16));
        p.drawLine(QPointF(38, 22), QPointF(76, 16));
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(29, 72), 10, 8);
        p.drawEllipse(QPointF(67, 64), 10, 8);
    } else if (name == QLatin1String("video")) {
        p.drawRoundedRect(QRectF(14, 24, 72, 52), 8, 8);
        // The brush is switched on only after the frame; set earlier, it would fill the frame
        // white and the triangle would vanish in it. Other glyphs keep the same order.
        p.setBrush(Qt::white);
        p.drawPolygon(QPolygonF({QPointF(42, 38), QPointF(62, 50), QPointF(42, 62)}));
    } else if (name == QLatin1String("update")) {
        // Angles are in sixteenths of a degree, counter-clockwise from three o'clock. The arc
        // starts at 60 degrees and runs for 300, so the gap is at the upper right, with the
        // arrowhead at the arc's start.
        p.drawArc(QRectF(20, 20, 60, 60), 60 * 16, 300 * 16);
        p.setBrush(Qt::white);
        p.drawPolygon(QPolygonF({QPointF(66, 14), QPointF(78, 28), QPointF(60, 30)}));
    } else if (name == QLatin1String("preference")) {
        QPainterPath shield;
        shield.moveTo(50, 14);
        shield.lineTo(80, 26);
        shield.cubicTo(80, 58, 66, 76, 50, 86);
        shield.cubicTo(34, 76, 20, 58, 20, 26);
        shield.closeSubpath();
        p.drawPath(shield);
        p.drawPolyline(QPolygonF({QPointF(37, 50), QPointF(47, 60), QPointF(64, 40)}));
    } else if (name == QLatin1String("setting") || name == QLatin1String("pravosetting")
               || name == QLatin1String("advanced")) {
        gear(p, c, 34);
        p.setBrush(Qt::white);
        // The plain gear gets no mark; the other two names add a small filled one at the lower
        // right.
        if (name == QLatin1String("advanced"))
            p.drawEllipse(QPointF(82, 82), 6, 6);
        else if (name == QLatin1String("pravosetting"))
            p.drawRect(QRectF(72, 80, 16, 8)); // the receiver box
    } else if (name == QLatin1String("zyair")) {
        // Arcs of radius 14, 28 and 42 around (50, 70), each from 45 to 135 degrees, so they open
        // upwards from the dot drawn at their centre.
        for (int i = 0; i < 3; ++i) {
            const qreal r = 14 + i * 14;
            p.drawArc(QRectF(50 - r, 70 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        }
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(50, 70), 5, 5);
    } else if (name == QLatin1String("split_screen")) {
        p.drawRoundedRect(QRectF(14, 22, 72, 56), 6, 6);
        p.drawLine(QPointF(50, 22), QPointF(50, 78));
        p.drawLine(QPointF(14, 50), QPointF(86, 50));
    } else if (name == QLatin1String("comment")) {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(14, 18, 72, 50), 12, 12);
        p.drawPath(bubble);
        // The tail hangs from the bubble's lower edge, at y = 18 + 50 = 68.
        p.drawPolyline(QPolygonF({QPointF(30, 68), QPointF(26, 84), QPointF(46, 68)}));
    } else if (name == QLatin1String("orvex")) {
        p.drawEllipse(c, 18, 18);
        p.save();
        // Rotation turns about the origin, so the origin is moved to the middle first; the
        // negative angle tilts the ellipse counter-clockwise.
        p.translate(c);
        p.rotate(-25);
        p.drawEllipse(QPointF(0, 0), 38, 14);
        p.restore();
    } else if (name == QLatin1String("drennel")) {
        // Each outline is 8 further right and 14 lower than the last; the third ends at (90, 82),
        // inside the grid.
        for (int i = 0; i < 3; ++i)
            p.drawRoundedRect(QRectF(18 + i * 8, 20 + i * 14, 56, 34), 5, 5);
    } else if (name.startsWith(QLatin1String("zyboard"))) {
        p.drawRect(QRectF(14, 18, 72, 48));
        p.drawLine(QPointF(50, 66), QPointF(36, 86));
        p.drawLine(QPointF(50, 66), QPointF(64, 86));
        p.drawPolyline(QPolygonF({QPointF(24, 52), QPointF(38, 36), QPointF(50, 46), QPointF(72, 28)}));
        // Names with this prefix share the board; the dot is for this exact name only.
        if (name == QLatin1String("zyboard-guest")) {
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(80, 80), 7, 7);
        }
    } else if (name.startsWith(QLatin1String("firmware_ota"))) {
        p.drawRoundedRect(QRectF(28, 28, 44, 44), 4, 4);
        for (int i = 0; i < 3; ++i) {
            // Three pins on each side, at 38, 50 and 62, running from 14 to the body's edge at 28
            // and from 72 to 86.
            const qreal o = 38 + i * 12;
            p.drawLine(QPointF(o, 14), QPointF(o, 28));
            p.drawLine(QPointF(o, 72), QPointF(o, 86));
            p.drawLine(QPointF(14, o), QPointF(28, o));
            p.drawLine(QPointF(72, o), QPointF(86, o));
        }
        if (name == QLatin1String("firmware_ota_new")) {
            // Without a pen the red dot has no white rim. It goes last so that it lies over the
            // pins.
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0xE5, 0x39, 0x35));
            p.drawEllipse(QPointF(82, 18), 13, 13);
        }
    } else if (name == QLatin1String("zykeep")) {
        p.drawRoundedRect(QRectF(24, 14, 52, 72), 5, 5);
        p.drawLine(QPointF(34, 14), QPointF(34, 86));
        for (int i = 0; i < 3; ++i)
            p.drawLine(QPointF(44, 32 + i * 14), QPointF(66, 32 + i * 14));
    } else if (name == QLatin1String("zynote")) {
        p.drawPolygon(QPolygonF({QPointF(24, 14), QPointF(62, 14), QPointF(78, 30), QPointF(78, 86), QPointF(24, 86)}));
        p.drawPolyline(QPolygonF({QPointF(62, 14), QPointF(62, 30), QPointF(78, 30)}));
        p.drawLine(QPointF(34, 50), QPointF(68, 50));
        p.drawLine(QPointF(34, 64), QPointF(58, 64));
    } else {
        // The name is not empty here, so there is a first letter. Its size of 40 is in grid units:
        // 24 pixels at side 60.
        p.drawEllipse(c, 36, 36);
        QFont font;
        font.setPixelSize(40);
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRectF(14, 14, 72, 72), Qt::AlignCenter, name.left(1).toUpper());
    }
    // The painter has to let go of the image before it is returned.
    p.end();
    return image;
}

QImage PortalGridIcons::iconNamed(const QString &name)
{
    if (name.isEmpty())
        return {};
    const QImage stored = Palettor::imageWithSouce(name);
    // A drawn icon is not kept: it is drawn anew on each call.
    return stored.isNull() ? drawnIcon(name) : stored;
}
