#include "ui/WindowFlip.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace ui {

namespace {

// The geometry moved (and, when it must, shrunk) so that the window with its frame lies
// within the screen's available area.
QRect keptOnScreen(QRect geometry, const QMargins &frame, const QScreen *screen)
{
    if (!screen || !geometry.isValid())
        return geometry;
    const QRect area = screen->availableGeometry().marginsRemoved(frame);
    if (!area.isValid())
        return geometry;
    geometry.setWidth(qMin(geometry.width(), area.width()));
    geometry.setHeight(qMin(geometry.height(), area.height()));
    geometry.moveLeft(qBound(area.left(), geometry.left(), area.right() - geometry.width() + 1));
    geometry.moveTop(qBound(area.top(), geometry.top(), area.bottom() - geometry.height() + 1));
    return geometry;
}

} // namespace

bool flipWindow(QWidget *from, QWidget *to)
{
    if (!from || !to)
        return false;
    QWidget *source = from->window();
    QWidget *target = to->window();
    if (source == target)
        return false;

    const Qt::WindowStates state =
        source->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen);
    // The normal geometry is what a maximised source returns to; take that as well so the
    // target restores to the same place.
    QRect geometry = state ? source->normalGeometry() : source->geometry();
    const QMargins frame(geometry.left() - source->frameGeometry().left(), geometry.top() - source->frameGeometry().top(),
                         source->frameGeometry().right() - geometry.right(),
                         source->frameGeometry().bottom() - geometry.bottom());
    QScreen *screen = source->screen() ? source->screen() : QGuiApplication::primaryScreen();
    geometry = keptOnScreen(geometry, state ? QMargins() : frame, screen);
    target->createWinId(); // a window handle to place on the source's screen and position
    QWindow *handle = target->windowHandle();
    if (handle && screen)
        handle->setScreen(screen);
    target->setWindowState(target->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized
                                                      | Qt::WindowFullScreen));
    if (geometry.isValid()) {
        target->setGeometry(geometry);
        // Placed through the window itself as well: a window whose position was never set
        // by the application (one only resized, as a main window at start) would otherwise
        // be shown again where the window manager chooses, not here.
        if (handle)
            handle->setGeometry(geometry);
    }
    if (state)
        target->setWindowState(target->windowState() | state);

    // Show the new window before hiding the old one, so the application never has no visible
    // window in between.
    target->show();
    target->raise();
    target->activateWindow();
    source->hide();
    return true;
}

} // namespace ui
