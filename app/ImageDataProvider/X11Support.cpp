/*
 * Opens X connections, collects the protocol errors each one causes, and lists the active
 * displays. A process-wide handler stores the latest error code per connection, and the owner
 * fetches and clears it after its requests. Display queries share one lazily opened connection
 * under a mutex of their own, and the lookups by id and of the main display both go through the
 * full list.
 */
#include "ImageDataProvider/X11Support.h"
#include "ImageDataProvider/EngineLog.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <QHash>
#include <QSet>
#include <mutex>

namespace x11 {
namespace {

std::mutex g_errorsMutex;
QSet<Display *> g_ourDisplays;
QHash<Display *, int> g_errors;
XErrorHandler g_previousHandler = nullptr;

// Xlib's default handler ends the process, so errors of our connections are recorded here instead.
// Those of other connections go to the previous handler, called with the lock released.
int errorHandler(Display *dpy, XErrorEvent *event)
{
    {
        std::lock_guard lock(g_errorsMutex);
        if (g_ourDisplays.contains(dpy)) {
            g_errors[dpy] = event->error_code;
            return 0;
        }
    }
    return g_previousHandler ? g_previousHandler(dpy, event) : 0;
}

void installErrorHandler()
{
    static std::once_flag once;
    // Installing twice would make this handler its own predecessor, and an error on a foreign
    // connection would then recurse without end.
    std::call_once(once, [] { g_previousHandler = XSetErrorHandler(errorHandler); });
}

// Queries of the display list share one connection.
std::mutex g_queryMutex;
std::unique_ptr<Connection> g_queryConnection;

} // namespace

std::unique_ptr<Connection> Connection::open()
{
    installErrorHandler();
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return nullptr;
    {
        std::lock_guard lock(g_errorsMutex);
        g_ourDisplays.insert(dpy);
    }
    return std::unique_ptr<Connection>(new Connection(dpy));
}

Connection::Connection(Display *dpy) : m_display(dpy) {}

Connection::~Connection()
{
    // Closing can still deliver errors, so the display stays registered until afterwards. The lock
    // is taken later because the handler needs it too.
    XCloseDisplay(m_display);
    std::lock_guard lock(g_errorsMutex);
    g_ourDisplays.remove(m_display);
    g_errors.remove(m_display);
}

unsigned long Connection::rootWindow() const
{
    return DefaultRootWindow(m_display);
}

QSize Connection::screenSize() const
{
    const int screen = DefaultScreen(m_display);
    return QSize(DisplayWidth(m_display, screen), DisplayHeight(m_display, screen));
}

bool Connection::syncAndTakeError()
{
    // Errors arrive asynchronously; the round trip brings in those of all earlier requests. It
    // runs before locking, since the handler locks the same mutex.
    XSync(m_display, False);
    std::lock_guard lock(g_errorsMutex);
    return g_errors.remove(m_display) > 0;
}

// Without a round trip this sees only errors already received, which suffices after a request that
// waited for its reply.
bool Connection::takeError()
{
    std::lock_guard lock(g_errorsMutex);
    return g_errors.remove(m_display) > 0;
}

bool serverAvailable()
{
    std::lock_guard lock(g_queryMutex);
    if (!g_queryConnection)
        g_queryConnection = Connection::open();
    return g_queryConnection != nullptr;
}

QList<DisplayInfo> activeDisplays(int limit)
{
    std::lock_guard lock(g_queryMutex);
    if (!g_queryConnection)
        g_queryConnection = Connection::open();
    if (!g_queryConnection)
        return {};
    Display *dpy = g_queryConnection->display();
    const Window root = DefaultRootWindow(dpy);

    QList<DisplayInfo> result;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(dpy, &eventBase, &errorBase)) {
        int count = 0;
        XRRMonitorInfo *monitors = XRRGetMonitors(dpy, root, True, &count);
        for (int i = 0; monitors && i < count; ++i) {
            const XRRMonitorInfo &m = monitors[i];
            if (m.width <= 0 || m.height <= 0)
                continue;
            DisplayInfo info;
            // The id is the atom of the monitor's name, not its position in the list.
            info.displayID = quint32(m.name);
            info.bounds = QRect(m.x, m.y, m.width, m.height);
            info.primary = m.primary;
            // Atom 0 means no name, and asking the server for it would raise an error.
            if (char *name = m.name ? XGetAtomName(dpy, m.name) : nullptr) {
                info.name = QString::fromLocal8Bit(name);
                XFree(name);
            }
            if (info.name.isEmpty())
                info.name = QStringLiteral("????");
            if (info.primary)
                result.prepend(info);
            else
                result.append(info);
        }
        if (monitors)
            XRRFreeMonitors(monitors);
    }
    // Without a primary monitor the main display is the one at the screen's origin.
    if (!result.isEmpty() && !result.first().primary) {
        // With monitors at (1920,0) and (0,0) and no primary, the second moves to the front.
        for (int i = 0; i < result.size(); ++i) {
            if (result[i].bounds.topLeft() == QPoint(0, 0)) {
                result.move(i, 0);
                break;
            }
        }
    }
    // Without RandR or usable monitors the whole screen counts as one display, with the root
    // window's id.
    if (result.isEmpty()) {
        DisplayInfo whole;
        whole.displayID = quint32(root);
        whole.bounds = QRect(QPoint(0, 0), g_queryConnection->screenSize());
        whole.name = QStringLiteral("????");
        whole.primary = true;
        result.append(whole);
    }
    g_queryConnection->syncAndTakeError();
    // Cut only after ordering, so a limit of 1 keeps the main display.
    if (result.size() > limit)
        result.resize(limit);
    return result;
}

std::optional<DisplayInfo> displayInfo(quint32 displayID)
{
    // 0 is what mainDisplayID() answers when there is no display, so it never matches one.
    if (displayID == 0)
        return std::nullopt;
    for (const DisplayInfo &info : activeDisplays(64)) {
        if (info.displayID == displayID)
            return info;
    }
    return std::nullopt;
}

quint32 mainDisplayID()
{
    // Relies on activeDisplays() putting the main display first.
    const QList<DisplayInfo> displays = activeDisplays(64);
    return displays.isEmpty() ? 0 : displays.first().displayID;
}

} // namespace x11
