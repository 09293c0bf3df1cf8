/*
 * Turns images into JPEG bytes, reduced copies and pixmaps for widgets. No state is kept between
 * calls, and the image passed in is left unchanged. Bad input comes back as an empty result: no
 * bytes, no value or a null pixmap. A name passes through appImage and then pixmapFromImage, so an
 * unknown one ends as a null pixmap.
 */
#include "Images/TavloSummitImage.h"
#include "Palettor/Classes/Palettor.h"
#include "core/Log.h"
#include <QBuffer>
#include <QPainter>

namespace tavloimage {

QByteArray jpegData(const QImage &image)
{
    if (image.isNull())
        return {};
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // JPEG has no alpha: a translucent image is laid on black, as the receiver would show it.
    QImage opaque = image.hasAlphaChannel() ? QImage(image.size(), QImage::Format_RGB32) : image;
    if (image.hasAlphaChannel()) {
        opaque.fill(Qt::black);
        QPainter p(&opaque);
        p.drawImage(0, 0, image);
    }
    // A failed encoding also gives empty bytes, never a partly written image.
    if (!opaque.save(&buffer, "JPEG", 100))
        return {};
    return out;
}

std::optional<QImage> resize(const QImage &image, const QSize &size)
{
    if (image.isNull()) {
        core::consoleLine(QStringLiteral("Invalid Image"));
        return std::nullopt;
    }
    // Tested before the check for zero or negative sizes. If just one dimension is smaller, the
    // image is redrawn to the exact size: 100 x 100 asked for 200 x 50 is stretched to that.
    if (size.width() >= image.width() && size.height() >= image.height())
        return image;
    if (size.width() <= 0 || size.height() <= 0) {
        core::consoleLine(QStringLiteral("Invalid Image"));
        return std::nullopt;
    }
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Replaces the target's pixels, alpha included, instead of blending with them.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.setOpacity(1.0);
    p.drawImage(QRect(QPoint(0, 0), size), image);
    p.end();
    return out;
}

QImage appImage(const QString &name)
{
    return Palettor::imageWithSouce(name);
}

QPixmap pixmapFromImage(const QImage &image, const QSize &logicalSize, qreal devicePixelRatio)
{
    if (image.isNull())
        return {};
    const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // In device pixels: 24 x 24 at a ratio of 2 gives 48 x 48, into which a 100 x 50 image fits as
    // 48 x 24.
    const QSize target = (QSizeF(logicalSize) * dpr).toSize();
    QPixmap pm = QPixmap::fromImage(image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pm.setDevicePixelRatio(dpr);
    return pm;
}

QPixmap appPixmap(const QString &name, const QSize &logicalSize, qreal devicePixelRatio)
{
    return pixmapFromImage(appImage(name), logicalSize, devicePixelRatio);
}

} // namespace tavloimage
