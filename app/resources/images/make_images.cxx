// Draws the application's images in this folder. Not part of the build; run it again after
// changing a drawing:
//   g++ -std=c++20 -fPIC make_images.cxx $(pkg-config --cflags --libs Qt6Gui) -o /tmp/make_images
//   QT_QPA_PLATFORM=offscreen /tmp/make_images <this folder>
// Icons are drawn at twice their shown size so they stay sharp at 200% scaling.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>

// Paints a set of icons and one 1280 x 720 picture with QPainter and writes each as a PNG into the
// folder held in g_dir. main sets that folder before the first drawing, because save() reads it.
// Each image function follows the same path: make an image, take a painter for it, draw back to
// front, delete the painter, then save. Shared shapes come from drawScreen, while the kind, colour
// and badge arguments select the variants.
static QString g_dir;

static QImage canvas(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so without the fill the areas left unpainted would hold
    // garbage instead of being transparent.
    img.fill(Qt::transparent);
    return img;
}

static void save(const QImage &img, const QString &name)
{
    // The format follows from the .png suffix, and a file of the same name is overwritten.
    img.save(g_dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The caller owns the painter and must delete it before saving or letting go of the image;
// deleting it is what ends the painting.
static QPainter *painterFor(QImage &img)
{
    auto *p = new QPainter(&img);
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::SmoothPixmapTransform);
    return p;
}

// A display with a stand, the shape of a receiver's screen.
static void drawScreen(QPainter &p, QRectF r, const QColor &frame, const QColor &glass)
{
    QPainterPath body;
    // Corner radius and frame thickness are both 6% of the width, so the shape scales with r. A 60
    // x 40 screen gets a 3.6 frame and 52.8 x 32.8 of glass.
    body.addRoundedRect(r, r.width() * 0.06, r.width() * 0.06);
    p.fillPath(body, frame);
    // The width is used for top and bottom too, which keeps the frame equally thick on all sides.
    QRectF inner = r.adjusted(r.width() * 0.06, r.width() * 0.06, -r.width() * 0.06, -r.width() * 0.06);
    QLinearGradient g(inner.topLeft(), inner.bottomRight());
    g.setColorAt(0, glass.lighter(130));
    g.setColorAt(1, glass);
    // fillPath and fillRect take their own brush, so the caller's pen and brush are unchanged
    // afterwards.
    p.fillRect(inner, g);
}

static void networkIcon(const QString &name, int kind)
{
    QImage img = canvas(56, 56);
    QPainter *p = painterFor(img);
    const QColor c(255, 255, 255, 230);
    QPen pen(c, 4, Qt::SolidLine, Qt::RoundCap);
    p->setPen(pen);
    if (kind == 0 || kind == 1) { // client mode: waves; direct mode: waves and a link dot pair
        for (int i = 0; i < 3; ++i) {
            // Radii 10, 19 and 28 around the dot at (28, 40). Angles are in sixteenths of a
            // degree, counter-clockwise from three o'clock, so each arc runs from 45 to 135
            // degrees and opens upwards.
            const qreal rad = 10 + i * 9;
            p->drawArc(QRectF(28 - rad, 40 - rad, rad * 2, rad * 2), 45 * 16, 90 * 16);
        }
        p->setBrush(c);
        // With the 4 px pen still set, the dot would grow by 2 px all round.
        p->setPen(Qt::NoPen);
        p->drawEllipse(QPointF(28, 40), 4.5, 4.5);
        if (kind == 1) {
            p->setBrush(QColor(0x4f, 0xc3, 0xf7));
            p->drawEllipse(QPointF(46, 46), 7, 7);
            p->setBrush(Qt::white);
            p->drawEllipse(QPointF(46, 46), 3, 3);
        }
    } else { // wire: a plug
        p->setBrush(c);
        p->setPen(Qt::NoPen);
        p->drawRoundedRect(QRectF(18, 18, 20, 16), 3, 3);
        // The prongs end at y = 19, one pixel inside the body that starts at 18, so no seam shows.
        p->drawRect(QRectF(22, 10, 4, 9));
        p->drawRect(QRectF(30, 10, 4, 9));
        p->setPen(pen);
        p->drawLine(QPointF(28, 34), QPointF(28, 48));
    }
    // Painting has to be finished before the image is written.
    delete p;
    save(img, name);
}

static void deviceIcon(const QString &name, const QColor &accent, const QString &badge)
{
    QImage img = canvas(96, 96);
    QPainter *p = painterFor(img);
    // The centre lies above the middle of the tile, so the light seems to come from above; beyond
    // radius 52 the darker colour simply continues.
    QRadialGradient bg(QPointF(48, 40), 52);
    bg.setColorAt(0, accent.lighter(125));
    bg.setColorAt(1, accent.darker(130));
    p->setBrush(bg);
    p->setPen(Qt::NoPen);
    p->drawRoundedRect(QRectF(2, 2, 92, 92), 22, 22);
    drawScreen(*p, QRectF(18, 22, 60, 40), QColor(255, 255, 255, 240), QColor(0x1f, 0x1c, 0x51));
    p->setBrush(QColor(255, 255, 255, 240));
    // The neck starts at y = 62, where the screen ends (22 + 40), and meets the foot at 70.
    p->drawRect(QRectF(44, 62, 8, 8));
    p->drawRoundedRect(QRectF(32, 70, 32, 5), 2, 2);
    if (!badge.isEmpty()) {
        // Where this font is not installed Qt substitutes another, and the badge comes out
        // differently.
        QFont f(QStringLiteral("DejaVu Sans"));
        // Pixels rather than points, so the size does not depend on the screen's resolution.
        f.setPixelSize(16);
        f.setBold(true);
        p->setFont(f);
        // Text is drawn with the pen, which is off for the shapes above; without this the badge
        // would be invisible.
        p->setPen(Qt::white);
        p->drawText(QRectF(18, 22, 60, 40), Qt::AlignCenter, badge);
    }
    delete p;
    save(img, name);
}

static void computerIcon(const QString &name)
{
    QImage img = canvas(96, 96);
    QPainter *p = painterFor(img);
    QLinearGradient bg(0, 0, 0, 96);
    bg.setColorAt(0, QColor(0x26, 0xa6, 0x9a));
    bg.setColorAt(1, QColor(0x00, 0x69, 0x5c));
    p->setBrush(bg);
    p->setPen(Qt::NoPen);
    p->drawRoundedRect(QRectF(2, 2, 92, 92), 22, 22);
    drawScreen(*p, QRectF(20, 20, 56, 38), QColor(255, 255, 255, 240), QColor(0x00, 0x4d, 0x40));
    p->setBrush(QColor(255, 255, 255, 240));
    QPainterPath base;
    // A trapezoid as wide as the screen at the top (20 to 76) and wider at the bottom (14 to 82),
    // 4 px below the screen.
    base.moveTo(14, 72);
    base.lineTo(82, 72);
    base.lineTo(76, 62);
    base.lineTo(20, 62);
    base.closeSubpath();
    p->drawPath(base);
    delete p;
    save(img, name);
}

static void tileIcon(const QString &name, int kind)
{
    QImage img = canvas(80, 80);
    QPainter *p = painterFor(img);
    const QColor w(255, 255, 255);
    QPen pen(w, 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p->setPen(pen);
    p->setBrush(Qt::NoBrush);
    if (kind == 0) { // mirror: a laptop casting onto a screen
        p->drawRoundedRect(QRectF(8, 12, 64, 42), 5, 5);
        p->drawLine(QPointF(28, 66), QPointF(52, 66));
        p->drawLine(QPointF(40, 54), QPointF(40, 66));
        for (int i = 0; i < 3; ++i) {
            // Radii 7, 15 and 23 around (16, 46), each a quarter circle from right to top. The
            // largest reaches x = 39 and y = 23, still inside the screen outline.
            const qreal rad = 7 + i * 8;
            p->drawArc(QRectF(16 - rad, 46 - rad, rad * 2, rad * 2), 0, 90 * 16);
        }
    } else if (kind == 1) { // extend: two screens side by side with an arrow
        p->drawRoundedRect(QRectF(4, 18, 32, 24), 4, 4);
        p->drawRoundedRect(QRectF(44, 18, 32, 24), 4, 4);
        p->drawLine(QPointF(14, 56), QPointF(66, 56));
        p->drawLine(QPointF(58, 49), QPointF(66, 56));
        p->drawLine(QPointF(58, 63), QPointF(66, 56));
    } else { // disconnect: a screen with a stop mark
        p->drawRoundedRect(QRectF(8, 12, 64, 42), 5, 5);
        p->drawLine(QPointF(28, 66), QPointF(52, 66));
        p->drawLine(QPointF(40, 54), QPointF(40, 66));
        p->setBrush(w);
        p->setPen(Qt::NoPen);
        // The other shapes here are outlines, so fill is switched on just for this mark. Its
        // centre (40, 33) is that of the screen.
        p->drawRoundedRect(QRectF(30, 23, 20, 20), 3, 3);
    }
    delete p;
    save(img, name);
}

static void signInIcon()
{
    QImage img = canvas(64, 64);
    QPainter *p = painterFor(img);
    p->setBrush(QColor(0xA0, 0xA0, 0xA0));
    p->setPen(Qt::NoPen);
    p->drawEllipse(QRectF(0, 0, 64, 64));
    p->setBrush(Qt::white);
    p->drawEllipse(QRectF(21, 12, 22, 22));
    QPainterPath body;
    body.addEllipse(QRectF(10, 38, 44, 40));
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, 64, 64));
    // The body reaches down to y = 78 and is wider than the disc near the bottom, so it is cut to
    // the disc; otherwise its shoulders would stick out into the transparent corners.
    p->drawPath(body.intersected(clip));
    delete p;
    save(img, QStringLiteral("PC_Signin"));
}

static void appIcon()
{
    QImage img = canvas(256, 256);
    QPainter *p = painterFor(img);
    QLinearGradient bg(0, 0, 256, 256);
    bg.setColorAt(0, QColor(0x37, 0x53, 0xc7));
    bg.setColorAt(1, QColor(0x1f, 0x1c, 0x51));
    p->setBrush(bg);
    p->setPen(Qt::NoPen);
    p->drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
    drawScreen(*p, QRectF(48, 62, 160, 108), QColor(255, 255, 255), QColor(0x2f, 0x80, 0xed));
    p->setBrush(Qt::white);
    p->drawRect(QRectF(120, 170, 16, 18));
    p->drawRoundedRect(QRectF(88, 186, 80, 12), 6, 6);
    QPen pen(Qt::white, 9, Qt::SolidLine, Qt::RoundCap);
    p->setPen(pen);
    p->setBrush(Qt::NoBrush);
    for (int i = 0; i < 2; ++i) {
        const qreal rad = 18 + i * 22;
        p->drawArc(QRectF(128 - rad, 140 - rad, rad * 2, rad * 2), 45 * 16, 90 * 16);
    }
    delete p;
    // The application loads its window icon under this name, so the two must change together.
    save(img, QStringLiteral("tavlo-summit"));
}

static void startImage()
{
    // This picture has no alpha channel and starts undefined; the gradient over the full rectangle
    // has to come first.
    QImage img(1280, 720, QImage::Format_RGB32);
    QPainter *p = painterFor(img);
    QLinearGradient bg(0, 0, 1280, 720);
    bg.setColorAt(0, QColor(0x37, 0x53, 0xc7));
    bg.setColorAt(1, QColor(0x1f, 0x1c, 0x51));
    p->fillRect(img.rect(), bg);
    p->setPen(Qt::NoPen);
    for (int i = 0; i < 6; ++i) {
        p->setBrush(QColor(255, 255, 255, 10 + i * 2));
        // From radius 260 and alpha 10 at (1080, 620) to radius 110 and alpha 20 at (780, 670).
        // Overlaps add up to a brighter glow, and what falls outside the image is clipped.
        p->drawEllipse(QPointF(1080 - i * 60, 620 + i * 10), 260 - i * 30, 260 - i * 30);
    }
    drawScreen(*p, QRectF(520, 170, 240, 160), QColor(255, 255, 255), QColor(0x2f, 0x80, 0xed));
    p->setBrush(Qt::white);
    // Screen, neck and foot share the centre line x = 640, half the image width.
    p->drawRect(QRectF(628, 330, 24, 24));
    p->drawRoundedRect(QRectF(590, 352, 100, 14), 7, 7);
    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(64);
    title.setBold(true);
    p->setFont(title);
    p->setPen(Qt::white);
    p->drawText(QRectF(0, 400, 1280, 90), Qt::AlignCenter, QStringLiteral("Tavlo Summit"));
    QFont sub(QStringLiteral("DejaVu Sans"));
    sub.setPixelSize(28);
    p->setFont(sub);
    p->setPen(QColor(255, 255, 255, 210));
    p->drawText(QRectF(0, 492, 1280, 50), Qt::AlignCenter, QStringLiteral("Ready to share. Click Mirror or Extend on your computer."));
    delete p;
    save(img, QStringLiteral("Tavlo2_startStreaming_TV_Summit"));
}

int main(int argc, char **argv)
{
    // Qt needs the application object before fonts can be used for the badges and titles.
    QGuiApplication app(argc, argv);
    // Without an argument the images go to the current directory.
    g_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    networkIcon(QStringLiteral("wifi_client_mode"), 0);
    networkIcon(QStringLiteral("wifi_direct_mode"), 1);
    networkIcon(QStringLiteral("wifi_wire_mode"), 2);
    deviceIcon(QStringLiteral("device_list_tavlo"), QColor(0x2f, 0x80, 0xed), {});
    deviceIcon(QStringLiteral("device_type_summit_one"), QColor(0x37, 0x53, 0xc7), QStringLiteral("S1"));
    deviceIcon(QStringLiteral("device_type_summit_two"), QColor(0x5e, 0x35, 0xb1), QStringLiteral("S2"));
    deviceIcon(QStringLiteral("device_type_summit_pro"), QColor(0xc6, 0x28, 0x28), QStringLiteral("PRO"));
    deviceIcon(QStringLiteral("device_type_summit_mini"), QColor(0xef, 0x6c, 0x00), QStringLiteral("mini"));
    computerIcon(QStringLiteral("device_list_rx"));
    tileIcon(QStringLiteral("portal_mirror"), 0);
    tileIcon(QStringLiteral("portal_extend"), 1);
    tileIcon(QStringLiteral("portal_disconnect"), 2);
    signInIcon();
    appIcon();
    startImage();
    return 0;
}
