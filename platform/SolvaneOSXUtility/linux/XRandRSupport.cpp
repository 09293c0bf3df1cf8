/*
 * Wraps Xlib connections so that failed requests become return values, and edits RandR monitors
 * and the screen size over them. A process-wide error handler files errors by connection, and
 * syncAndTakeError() collects them after a round trip to the server. The functions that change
 * something send their request and take that answer as their result. Growing the screen stores its
 * earlier size once for the whole process, and shrinkScreenBack() uses it up.
 */
#include "SolvaneOSXUtility/linux/XRandRSupport.h"
#include "SolvaneOSXUtility/KwFramebufferUtility.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <QHash>
#include <QSet>
#include <mutex>
#include <optional>
#include <algorithm>

namespace solvane {
namespace {

// Kept for the life of the process: connections may close during exit.
struct ErrorRegistry
{
    std::mutex mutex;
    // Connections opened by XConnection::open(); errors on others, such as a toolkit's, go to the
    // handler that was there before.
    QSet<Display *> ours;
    // The latest error code of each connection. An entry means that a request failed and nobody
    // has asked yet.
    QHash<Display *, int> errors;
};
ErrorRegistry &registry()
{
    static auto *r = new ErrorRegistry;
    return *r;
}
XErrorHandler g_previous = nullptr;

int errorHandler(Display *dpy, XErrorEvent *event)
{
    {
        ErrorRegistry &r = registry();
        std::lock_guard lock(r.mutex);
        if (r.ours.contains(dpy)) {
            r.errors[dpy] = event->error_code;
            qCInfo(lcSolvaneDisplay) << "X error" << event->error_code << "request" << event->request_code
                                     << event->minor_code << "value" << event->resourceid;
            return 0;
        }
    }
    // Reached with the registry unlocked, so the other handler does not run under our mutex.
    return g_previous ? g_previous(dpy, event) : 0;
}

} // namespace

std::unique_ptr<XConnection> XConnection::open()
{
    // Installing the handler twice would make g_previous point to errorHandler itself, and an
    // error on a foreign connection would then recurse without end.
    static std::once_flag once;
    std::call_once(once, [] {
        g_previous = XSetErrorHandler(errorHandler);
    });
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return nullptr;
    std::lock_guard lock(registry().mutex);
    registry().ours.insert(dpy);
    return std::unique_ptr<XConnection>(new XConnection(dpy));
}

XConnection::~XConnection()
{
    XCloseDisplay(m_display);
    std::lock_guard lock(registry().mutex);
    registry().ours.remove(m_display);
    registry().errors.remove(m_display);
}

unsigned long XConnection::root() const
{
    return DefaultRootWindow(m_display);
}

bool XConnection::syncAndTakeError()
{
    // X errors arrive late. After this round trip the server has dealt with all earlier requests
    // and their errors have been filed; False keeps queued events.
    XSync(m_display, False);
    std::lock_guard lock(registry().mutex);
    return registry().errors.remove(m_display) > 0;
}

bool XConnection::hasMonitors() const
{
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(m_display, &eventBase, &errorBase))
        return false;
    if (!XRRQueryVersion(m_display, &major, &minor))
        return false;
    // 1.4 is refused; 1.5 and 2.0 pass.
    return major > 1 || (major == 1 && minor >= 5);
}

QList<XMonitor> monitors(XConnection &connection)
{
    QList<XMonitor> result;
    Display *dpy = connection.display();
    int count = 0;
    // True asks for active monitors only. The result may be null, which the loop and the release
    // below allow for.
    XRRMonitorInfo *list = XRRGetMonitors(dpy, connection.root(), True, &count);
    for (int i = 0; list && i < count; ++i) {
        const XRRMonitorInfo &m = list[i];
        XMonitor monitor;
        monitor.id = quint32(m.name);
        monitor.bounds = QRect(m.x, m.y, m.width, m.height);
        monitor.primary = m.primary;
        monitor.outputs = m.noutput;
        if (char *name = m.name ? XGetAtomName(dpy, m.name) : nullptr) {
            monitor.name = QString::fromLocal8Bit(name);
            XFree(name);
        }
        result.append(monitor);
    }
    if (list)
        XRRFreeMonitors(list);
    // Drops errors met while listing, so that they are not blamed on the caller's next request.
    connection.syncAndTakeError();
    return result;
}

quint32 mainMonitor(const QList<XMonitor> &monitors)
{
    for (const XMonitor &m : monitors) {
        if (m.primary)
            return m.id;
    }
    for (const XMonitor &m : monitors) {
        if (m.bounds.topLeft() == QPoint(0, 0))
            return m.id;
    }
    return monitors.isEmpty() ? 0 : monitors.first().id;
}

} // namespace solvane

namespace solvane {
namespace {
std::mutex g_growthMutex;
// The size before the first growth, empty while there is nothing to undo. Guarded by
// g_growthMutex.
std::optional<QSize> g_sizeBeforeGrowth;

// The size the screen has now. Xlib's DisplayWidth() and DisplayHeight() keep the size the
// connection saw when it opened (a kept connection handles no configure events), so the
// root window's geometry is asked of the server.
QSize screenSize(XConnection &c)
{
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(c.display(), c.root(), &root, &x, &y, &width, &height, &border, &depth)) {
        const int screen = DefaultScreen(c.display());
        return QSize(DisplayWidth(c.display(), screen), DisplayHeight(c.display(), screen));
    }
    return QSize(int(width), int(height));
}

bool setScreenSize(XConnection &c, QSize size)
{
    Display *dpy = c.display();
    const int screen = DefaultScreen(dpy);
    // Keep the screen's resolution (pixels per millimetre).
    const double pxPerMmX = double(DisplayWidth(dpy, screen)) / std::max(1, DisplayWidthMM(dpy, screen));
    // Pixels and millimetres both date from the connection's opening, so their ratio holds
    // although the screen has been resized since. A screen of 1920 pixels and 480 mm has 4 per mm,
    // so 3840 pixels are announced as 960 mm. A size of 0 mm counts as 1 to avoid dividing by
    // zero.
    const double pxPerMmY = double(DisplayHeight(dpy, screen)) / std::max(1, DisplayHeightMM(dpy, screen));
    XRRSetScreenSize(dpy, c.root(), size.width(), size.height(), int(size.width() / pxPerMmX),
                     int(size.height() / pxPerMmY));
    return !c.syncAndTakeError();
}
} // namespace

QRect placeBeside(const QList<XMonitor> &others, QSize size)
{
    const quint32 mainID = mainMonitor(others);
    QRect main;
    int rightmost = 0;
    for (const XMonitor &m : others) {
        if (m.id == mainID)
            main = m.bounds;
        rightmost = std::max(rightmost, m.bounds.x() + m.bounds.width());
    }
    // Level with the main monitor's top, directly to its right; at the origin when there are no
    // others.
    QRect place(QPoint(main.isNull() ? 0 : main.x() + main.width(), main.isNull() ? 0 : main.y()), size);
    for (const XMonitor &m : others) {
        if (m.bounds.intersects(place)) {
            // The first column right of every monitor. With the main one at 0 to 1919 and another
            // 1280 wide at 1920, the place moves from 1920 to 3200.
            place.moveLeft(rightmost);
            break;
        }
    }
    return place;
}

bool growScreenToHold(XConnection &c, const QRect &rect)
{
    // Held from measuring to resizing, so two threads cannot both work from the same old size.
    std::lock_guard lock(g_growthMutex);
    const QSize current = screenSize(c);
    // Each side only ever grows. x + width is used because QRect::right() is one less.
    const QSize needed(std::max(current.width(), rect.x() + rect.width()),
                       std::max(current.height(), rect.y() + rect.height()));
    if (needed == current)
        return true;
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    // If the query fails the maximum stays 0 and the growth is refused.
    XRRGetScreenSizeRange(c.display(), c.root(), &minW, &minH, &maxW, &maxH);
    c.syncAndTakeError();
    if (needed.width() > maxW || needed.height() > maxH)
        return false;
    if (!setScreenSize(c, needed))
        return false;
    // Only the first growth is noted: after 1920 to 3840 to 5760 the width to return to is still
    // 1920.
    if (!g_sizeBeforeGrowth)
        g_sizeBeforeGrowth = current;
    return true;
}

void shrinkScreenBack(XConnection &c)
{
    std::lock_guard lock(g_growthMutex);
    if (!g_sizeBeforeGrowth)
        return;
    const QRect original(QPoint(0, 0), *g_sizeBeforeGrowth);
    for (const XMonitor &m : monitors(c)) {
        // The remembered size is kept, so a later call can still shrink the screen once this
        // monitor is gone.
        if (!original.contains(m.bounds))
            return;
    }
    // Forgotten only on success; after a refusal the next call tries again.
    if (setScreenSize(c, *g_sizeBeforeGrowth))
        g_sizeBeforeGrowth.reset();
}

bool setMonitor(XConnection &c, quint32 atom, const QRect &bounds)
{
    // The server refuses a name that is taken: a monitor is redefined by removing it first.
    for (const XMonitor &m : monitors(c)) {
        if (m.id == atom && !deleteMonitor(c, atom))
            return false;
    }
    XRRMonitorInfo info {};
    info.name = Atom(atom);
    info.primary = False;
    info.automatic = False;
    // No outputs is what marks the monitor as virtual, and KwQuartzServiceUtility::setDisplay()
    // moves only such monitors.
    info.noutput = 0;
    info.x = bounds.x();
    info.y = bounds.y();
    info.width = bounds.width();
    info.height = bounds.height();
    // At 96 dots per inch.
    info.mwidth = int(bounds.width() * 25.4 / 96);
    // Fractions are cut off: 1080 pixels are 285.75 mm and become 285.
    info.mheight = int(bounds.height() * 25.4 / 96);
    info.outputs = nullptr;
    XRRSetMonitor(c.display(), c.root(), &info);
    return !c.syncAndTakeError();
}

bool deleteMonitor(XConnection &c, quint32 atom)
{
    // Removing a name that no monitor has is an error to the server, so callers look for the
    // monitor first.
    XRRDeleteMonitor(c.display(), c.root(), Atom(atom));
    return !c.syncAndTakeError();
}

quint32 internAtom(XConnection &c, const QString &name)
{
    const QByteArray latin = name.toLatin1();
    // False creates the atom when it does not exist yet, so the identifier is known before the
    // monitor is made.
    return quint32(XInternAtom(c.display(), latin.constData(), False));
}

} // namespace solvane
