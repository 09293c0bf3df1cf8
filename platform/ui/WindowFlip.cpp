#include "ui/WindowFlip.h"

#include <QWidget>
#include <QWindow>

namespace ui {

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
    const QRect geometry = state ? source->normalGeometry() : source->geometry();
    if (QWindow *handle = source->windowHandle()) {
        target->createWinId(); // ensures a window handle to move to the source's screen
        if (target->windowHandle() && handle->screen())
            target->windowHandle()->setScreen(handle->screen());
    }
    target->setWindowState(target->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized
                                                      | Qt::WindowFullScreen));
    if (geometry.isValid())
        target->setGeometry(geometry);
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
