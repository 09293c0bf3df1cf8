#pragma once
// The pad pictures: "control_normal" (nothing pressed) and "control_up", "control_down",
// "control_left", "control_right", "control_ok" (that part pressed). A theme or resource image
// of the name is used when there is one; otherwise the picture is drawn.
#include <QImage>
#include <QRect>
#include <QString>

namespace remotepad {

// The side of the square pad picture, in points.
constexpr int kPadSide = 240;

QImage padPicture(const QString &name, qreal devicePixelRatio = 1.0);
// The drawn picture alone.
QImage drawnPadPicture(const QString &name, qreal devicePixelRatio = 1.0);

// Where the parts lie in the picture (kPadSide square): up, down, left, right, ok.
QRect padPartRect(const QString &part);

} // namespace remotepad
