/*
 * Converts between hex colour strings, QColor values and 32-bit numbers that hold red, green, blue
 * and alpha from the highest byte down. Parsing builds such a number digit by digit and hands it
 * to rgba(), which the named colours use too. Formatting goes the other way, from hex() to text in
 * hexString().
 */
#include "KwColor/KwColor.h"

namespace {

int hexDigit(QChar c)
{
    // ASCII ranges alone count: a fullwidth digit such as U+FF19 gives -1.
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

QColor rgba(quint32 value)
{
    return QColor(int((value >> 24) & 0xff), int((value >> 16) & 0xff), int((value >> 8) & 0xff),
                  int(value & 0xff));
}

} // namespace

QColor KwColor::colorWithCSS(const QString &css)
{
    QStringView digits(css);
    if (digits.startsWith(QLatin1Char('#')))
        digits = digits.mid(1);
    if (digits.size() != 6 && digits.size() != 8)
        return {};
    quint32 value = 0;
    for (QChar c : digits) {
        const int d = hexDigit(c);
        if (d < 0)
            return {};
        value = (value << 4) | quint32(d);
    }
    // Six digits leave the alpha byte out, so it is appended as opaque: 0xff9999 becomes
    // 0xff9999ff.
    if (digits.size() == 6)
        value = (value << 8) | 0xffu;
    return rgba(value);
}

quint32 KwColor::hex(const QColor &color)
{
    if (!color.isValid())
        return 0;
    const QColor c = color.toRgb();
    return (quint32(c.red()) << 24) | (quint32(c.green()) << 16) | (quint32(c.blue()) << 8)
        | quint32(c.alpha());
}

QString KwColor::hexString(const QColor &color)
{
    // Needed because hex() gives 0 here, which would print as the transparent "00000000".
    if (!color.isValid())
        return {};
    const quint32 value = hex(color);
    // Dropping an ff alpha and padding to six keeps leading zeros: 0x000102ff gives "000102".
    if ((value & 0xffu) == 0xffu)
        return QStringLiteral("%1").arg(value >> 8, 6, 16, QLatin1Char('0'));
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

QColor KwColor::kwBlueColor() { return rgba(0x2f80edff); }
QColor KwColor::kwLiveCamColor() { return rgba(0xe5484dff); }
QColor KwColor::kwVideoColor() { return rgba(0xf2994aff); }
QColor KwColor::kwMusicColor() { return rgba(0x9b51e0ff); }
QColor KwColor::kwCloudServiceColor() { return rgba(0x1fb7a6ff); }
QColor KwColor::kwBrowserColor() { return rgba(0x2d9cdbff); }
QColor KwColor::kwPhotoColor() { return rgba(0x27ae60ff); }
QColor KwColor::kwZyhannelColor() { return rgba(0xeb6f2dff); }
QColor KwColor::kwWhiteColor() { return rgba(0xffffffff); }
QColor KwColor::kwRedColor() { return rgba(0xe53935ff); }
QColor KwColor::kwSkyBlueColor() { return rgba(0x4fc3f7ff); }
