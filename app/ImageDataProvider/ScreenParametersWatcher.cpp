/*
 * Keeps a background thread on an X connection of its own and posts a notification when the screen
 * layout changes. The loop learns of changes in two ways: from RandR events, and from comparing a
 * text of the layout each time round, at least about once a second. start() prepares the
 * connection, the event selection and a pipe before the thread exists; stop() writes to the pipe,
 * joins the thread and only then closes the pipe. A mutex serialises those two calls, and the loop
 * never takes it.
 */
#include "ImageDataProvider/ScreenParametersWatcher.h"
#include "core/ThreadName.h"
#include "ImageDataProvider/EngineLog.h"
#include "ImageDataProvider/X11Support.h"
#include "core/NotificationCenter.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// The active monitors' names and geometries, as one text.
QString monitorLayout(Display *dpy)
{
    // One 1920x1080 monitor at the origin whose name atom is 70, on a screen of that size, gives
    // "70:1920x1080+0+0;1920x1080". The name stays an atom number, which is enough for comparing.
    QString layout;
    int count = 0;
    XRRMonitorInfo *monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    for (int i = 0; monitors && i < count; ++i) {
        const XRRMonitorInfo &m = monitors[i];
        layout += QStringLiteral("%1:%2x%3+%4+%5;").arg(m.name).arg(m.width).arg(m.height).arg(m.x).arg(m.y);
    }
    if (monitors)
        XRRFreeMonitors(monitors);
    const int screen = DefaultScreen(dpy);
    layout += QStringLiteral("%1x%2").arg(DisplayWidth(dpy, screen)).arg(DisplayHeight(dpy, screen));
    return layout;
}

} // namespace

struct ScreenParametersWatcher::Impl
{
    std::mutex mutex;
    std::thread thread;
    int wakePipe[2] = {-1, -1};
    std::atomic<bool> running {false};

    void run(std::unique_ptr<x11::Connection> connection, int eventBase)
    {
        Display *dpy = connection->display();
        const int fd = ConnectionNumber(dpy);
        QString lastLayout = monitorLayout(dpy);
        for (;;) {
            bool changed = false;
            while (XPending(dpy)) {
                XEvent event;
                XNextEvent(dpy, &event);
                // Refreshes the screen size Xlib caches; without it DisplayWidth and DisplayHeight
                // in monitorLayout() would keep the old values.
                XRRUpdateConfiguration(&event);
                // Extension events are numbered from a base the server assigns: with base 89 these
                // two are 89 and 90. RRNotify covers the CRTC, output and property changes.
                if (event.type == eventBase + RRScreenChangeNotify
                    || event.type == eventBase + RRNotify)
                    changed = true;
            }
            if (changed) {
                qCDebug(lcEngine) << "screen parameters changed";
                core::NotificationCenter::defaultCenter().post(
                    kScreenParametersDidChangeNotification);
            }
            // Monitors added or removed on their own (a virtual monitor) raise no RandR event
            // on every server: their list is compared once a second as well.
            const QString layout = monitorLayout(dpy);
            if (!changed && layout != lastLayout) {
                qCDebug(lcEngine) << "display layout changed:" << layout;
                core::NotificationCenter::defaultCenter().post(
                    kScreenParametersDidChangeNotification);
            }
            // Stored after an event too, so the same change isn't posted again by the next
            // comparison.
            lastLayout = layout;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (poll(fds, 2, 1000) < 0 && errno != EINTR)
                break;
            // The byte is left unread: one wake-up ends the loop, and stop() discards the pipe.
            if (fds[1].revents)
                break;
            if (fds[0].revents & (POLLERR | POLLHUP))
                break;
            if (fds[0].revents & POLLIN)
                // Let a burst of changes arrive before reporting them once.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

ScreenParametersWatcher::ScreenParametersWatcher() : d(std::make_unique<Impl>()) {}

ScreenParametersWatcher::~ScreenParametersWatcher()
{
    stop();
}

ScreenParametersWatcher &ScreenParametersWatcher::sharedInstance()
{
    static ScreenParametersWatcher instance;
    return instance;
}

bool ScreenParametersWatcher::start()
{
    std::lock_guard lock(d->mutex);
    if (d->running)
        return true;
    auto connection = x11::Connection::open();
    if (!connection)
        return false;
    Display *dpy = connection->display();
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase))
        return false;
    XRRSelectInput(dpy, DefaultRootWindow(dpy),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask
                       | RROutputPropertyNotifyMask);
    XSync(dpy, False);
    if (pipe(d->wakePipe) != 0)
        return false;
    d->running = true;
    // The thread takes over the connection, which closes when run() returns.
    d->thread = std::thread([this, c = std::move(connection), eventBase]() mutable {
        core::setCurrentThreadName(QStringLiteral("screen-params"));
        d->run(std::move(c), eventBase);
    });
    return true;
}

void ScreenParametersWatcher::stop()
{
    std::lock_guard lock(d->mutex);
    if (!d->running)
        return;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(d->wakePipe[1], &byte, 1);
    // Holding the mutex here can't deadlock, as run() doesn't lock it. The pipe must stay open
    // until the join, because the loop polls it.
    d->thread.join();
    close(d->wakePipe[0]);
    close(d->wakePipe[1]);
    d->wakePipe[0] = d->wakePipe[1] = -1;
    d->running = false;
}

bool ScreenParametersWatcher::isRunning() const
{
    return d->running;
}
