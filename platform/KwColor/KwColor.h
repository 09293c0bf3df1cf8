#pragma once
// The maker's colour kit: the named colours of the portal and its buttons, and the hex
// colour strings that themes are written in.
//
// Hex colours are six (RRGGBB) or eight (RRGGBBAA) hexadecimal digits, upper or lower case,
// optionally after a "#": "00000000" is the fully transparent colour, "ff9999" an opaque pink.
// Anything else is not a colour: colorWithCSS() answers an invalid QColor, whose hex() is 0
// and whose hexString() is a null string.
#include <QColor>
#include <QString>

class KwColor
{
public:
    // A colour from a hex colour string; an invalid QColor for anything that is not one.
    static QColor colorWithCSS(const QString &css);
    // Lower-case hex digits without "#": six for an opaque colour, eight (alpha last)
    // otherwise. Null for an invalid colour.
    static QString hexString(const QColor &color);
    // The colour as one 32-bit number 0xRRGGBBAA; 0 for an invalid colour (the same as the
    // transparent colour, so a colour that did not parse compares equal to "00000000").
    static quint32 hex(const QColor &color);

    // Named colours of the portal's service tiles.
    static QColor kwBlueColor();
    static QColor kwLiveCamColor();
    static QColor kwVideoColor();
    static QColor kwMusicColor();
    static QColor kwCloudServiceColor();
    static QColor kwBrowserColor();
    static QColor kwPhotoColor();
    static QColor kwZyhannelColor();
    // Button text colours.
    static QColor kwWhiteColor();
    static QColor kwRedColor();
    static QColor kwSkyBlueColor();
};
