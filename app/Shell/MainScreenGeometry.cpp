/*
 * Keeps a mutex-guarded copy of the primary screen's frame, refreshed by screen signals and by
 * each reading on the GUI thread. Other threads only copy it out, so they get nullopt until the
 * GUI thread has read once.
 */
#include "Shell/MainScreenGeometry.h"
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMutex>
#include <QScreen>
#include <QThread>

namespace MainScreenGeometry {
namespace {

QMutex g_mutex;
std::optional<Frame> g_last;
// Needs no lock: follow() touches it only after its GUI thread check.
bool g_following = false;

bool onGuiThread()
{
    // Without a QGuiApplication the cast gives null and the answer is false, so follow() does
    // nothing that early.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// GUI thread only.
std::optional<Frame> readAndKeep()
{
    std::optional<Frame> frame;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        frame = Frame {screen->geometry(), screen->devicePixelRatio()};
    QMutexLocker lock(&g_mutex);
    g_last = frame;
    return frame;
}

void watch(QScreen *screen)
{
    if (!screen)
        return;
    QObject::connect(screen, &QScreen::geometryChanged, qApp, [] { readAndKeep(); });
    QObject::connect(screen, &QScreen::physicalDotsPerInchChanged, qApp, [] { readAndKeep(); });
}

} // namespace

void follow()
{
    if (!onGuiThread())
        return;
    readAndKeep();
    // Connecting a second time would run every reading twice for one change.
    if (std::exchange(g_following, true))
        return;
    for (QScreen *screen : QGuiApplication::screens())
        watch(screen);
    QObject::connect(qApp, &QGuiApplication::screenAdded, qApp, [](QScreen *screen) { watch(screen); });
    QObject::connect(qApp, &QGuiApplication::primaryScreenChanged, qApp, [] { readAndKeep(); });
    QObject::connect(qApp, &QGuiApplication::screenRemoved, qApp, [] { readAndKeep(); });
}

std::optional<Frame> current()
{
    if (onGuiThread())
        return readAndKeep();
    QMutexLocker lock(&g_mutex);
    return g_last;
}

} // namespace MainScreenGeometry
