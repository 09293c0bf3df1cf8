#pragma once
// The portal items' icons drawn in code, for icon names that neither the current theme nor
// the application's images provide: white line glyphs on a transparent square.
#include <QImage>
#include <QString>

class PortalGridIcons
{
public:
    PortalGridIcons() = delete;
    // The glyph of a known icon name; for any other non-empty name a ring with the name's
    // first letter. A null image for an empty name.
    static QImage drawnIcon(const QString &name, int side = 120);
    // The theme's or the application's image of that name, else the drawn one.
    static QImage iconNamed(const QString &name);
};
