/*
 * Supplies the colours, palette and button style sheet of one dark look. The palette covers
 * widgets without a style of their own, while the style sheet text is returned for the caller to
 * set.
 */
#include "Shell/PortalLook.h"
#include <QPalette>
#include <QWidget>

namespace portallook {

QColor surfaceColor()
{
    return QColor(0x16, 0x1a, 0x26);
}

QColor secondaryTextColor()
{
    return QColor(0xaa, 0xb4, 0xc8);
}

void applySurface(QWidget *widget)
{
    if (!widget)
        return;
    // Starting from the widget's own palette keeps the roles that are not set below.
    QPalette pal = widget->palette();
    const QColor surface = surfaceColor();
    // Scales the brightness by 1.4 with hue and saturation kept, so the surface's highest channel
    // goes from 38 to about 53 and fields stand out from it.
    const QColor field = surface.lighter(140);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::Window, surface);
        pal.setColor(group, QPalette::WindowText, Qt::white);
        pal.setColor(group, QPalette::Base, field);
        pal.setColor(group, QPalette::AlternateBase, field.lighter(115));
        pal.setColor(group, QPalette::Text, Qt::white);
        pal.setColor(group, QPalette::Button, field);
        pal.setColor(group, QPalette::ButtonText, Qt::white);
        pal.setColor(group, QPalette::PlaceholderText, secondaryTextColor());
    }
    pal.setColor(QPalette::Disabled, QPalette::Window, surface);
    pal.setColor(QPalette::Disabled, QPalette::WindowText, secondaryTextColor());
    pal.setColor(QPalette::Disabled, QPalette::Text, secondaryTextColor());
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, secondaryTextColor());
    // Disabled fields and buttons lose the lighter face and sink into the surface, with their text
    // in the secondary colour.
    pal.setColor(QPalette::Disabled, QPalette::Base, surface);
    pal.setColor(QPalette::Disabled, QPalette::Button, surface);
    widget->setPalette(pal);
    // Without this a child widget would not paint its Window colour, and its parent would show
    // through.
    widget->setAutoFillBackground(true);
}

QString buttonStyleSheet(const QColor &accent)
{
    QString sheet = QStringLiteral(
        "QPushButton { color: white; background: rgba(255,255,255,0.10); border: 1px solid rgba(255,255,255,0.22);"
        " border-radius: 8px; padding: 6px 12px; }"
        "QPushButton:hover { background: rgba(255,255,255,0.20); }"
        "QPushButton:pressed { background: rgba(255,255,255,0.28); }"
        "QPushButton:checked { background: rgba(255,255,255,0.30); }"
        "QPushButton:disabled { color: rgba(255,255,255,0.35); border-color: rgba(255,255,255,0.10); }");
    // An invalid or fully transparent accent adds no rule, so those buttons keep the translucent
    // face. Otherwise the name carries alpha first: an opaque red is written as #ffff0000.
    if (accent.isValid() && accent.alpha() > 0)
        sheet += QStringLiteral("QPushButton[accent=\"true\"] { background: %1; border: none; }")
                     .arg(accent.name(QColor::HexArgb));
    return sheet;
}

} // namespace portallook
