#pragma once
// Image helpers: the JPEG bytes every start image travels to a receiver as, a shrink-only
// resize, and the application's own images by name.
#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <optional>

namespace tavloimage {

// The image as JPEG at full quality; empty for a null image.
QByteArray jpegData(const QImage &image);

// The image itself when `size` is at least its size in both dimensions (never enlarged);
// otherwise a new image of exactly `size` with the image drawn into it, smoothly scaled.
// A null image logs "Invalid Image" and gives nothing.
std::optional<QImage> resize(const QImage &image, const QSize &size);

// One of the application's images ("wifi_client_mode", ...): the current theme's file of that
// name first, then the application's resource; a null image when neither exists.
QImage appImage(const QString &name);
// The image fitted into `logicalSize` for a widget, sharp at the widget's scaling.
QPixmap appPixmap(const QString &name, const QSize &logicalSize, qreal devicePixelRatio);
QPixmap pixmapFromImage(const QImage &image, const QSize &logicalSize, qreal devicePixelRatio);

} // namespace tavloimage
