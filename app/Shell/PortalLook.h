#pragma once
// The application's own look, shared by the main window, the portal and the windows it opens
// (media player, note window): a dark surface with white text and the portal's buttons. Theme
// colours that are transparent fall through to this surface, never to the platform's light
// window colour.
#include <QColor>
#include <QString>

class QWidget;

namespace portallook {

// The dark surface under every view of the portal's windows.
QColor surfaceColor();
// Secondary text (captions, hints) on the surface.
QColor secondaryTextColor();

// Gives `widget` the surface: filled with surfaceColor(), white text, dark fields, so that
// widgets without a style of their own stay readable on it.
void applySurface(QWidget *widget);

// The style sheet of the portal's buttons (translucent white face, thin border, rounded),
// for QPushButtons under a widget on the surface; `accent` (when valid) gives the face of
// buttons with the property accent="true".
QString buttonStyleSheet(const QColor &accent = QColor());

} // namespace portallook
