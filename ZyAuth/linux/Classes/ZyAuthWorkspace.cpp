/*
 * Opens URLs and raises the application's windows, going to a process-wide replacement if one is
 * set and to the desktop otherwise. Callers copy the replacement while holding the one mutex and
 * run the copy after releasing it, so a replacement can call the setters itself without a
 * deadlock. The function-local statics come into being on first use.
 */
#include "ZyAuth/linux/Classes/ZyAuthWorkspace.h"
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMutex>
#include <QWindow>

namespace {

QMutex &lock()
{
    static QMutex mutex;
    return mutex;
}
ZyAuthWorkspace::URLOpener &opener()
{
    static ZyAuthWorkspace::URLOpener value;
    return value;
}
ZyAuthWorkspace::Activator &activator()
{
    static ZyAuthWorkspace::Activator value;
    return value;
}

} // namespace

bool ZyAuthWorkspace::openURL(const QUrl &url)
{
    URLOpener custom;
    {
        QMutexLocker locker(&lock());
        custom = opener();
    }
    // Tested before the replacement, which therefore never receives an invalid or empty URL.
    if (!url.isValid() || url.isEmpty())
        return false;
    if (custom)
        return custom(url);
    // The desktop services need a GUI application.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    return QDesktopServices::openUrl(url);
}

void ZyAuthWorkspace::activateApplication()
{
    Activator custom;
    {
        QMutexLocker locker(&lock());
        custom = activator();
    }
    if (custom) {
        custom();
        return;
    }
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    // Windows are touched on the GUI thread only.
    QMetaObject::invokeMethod(app, [] {
        // Runs at once when the caller is on the GUI thread, otherwise later from its event loop.
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            if (!window->isVisible())
                continue;
            window->raise();
            window->requestActivate();
        }
    });
}

void ZyAuthWorkspace::setURLOpener(URLOpener value)
{
    QMutexLocker locker(&lock());
    opener() = std::move(value);
}

void ZyAuthWorkspace::setApplicationActivator(Activator value)
{
    QMutexLocker locker(&lock());
    activator() = std::move(value);
}
