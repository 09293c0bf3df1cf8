/*
 * Sends event records to the X server through XTest, over one display connection opened on first
 * need. The public methods lock m_mutex and then call the Locked helpers, which share m_display
 * and m_hasXTest and rely on that lock. Posting needs a display that offers XTest and warns when
 * there is none; reading the pointer needs just the display and fails silently with (0, 0).
 */
#include "Pointrix/Classes/PointrixX11Sink.h"

#include <atomic>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

Q_LOGGING_CATEGORY(lcPointrix, "tavlo.pointrix")

namespace {
// One warning for the life of the process, however often posting is tried.
std::atomic<bool> g_warned{false};

constexpr unsigned int kLeftButton = 1;
constexpr unsigned int kRightButton = 3;
constexpr unsigned int kWheelUpButton = 4;
constexpr unsigned int kWheelDownButton = 5;
} // namespace

PointrixX11Sink::~PointrixX11Sink()
{
    std::lock_guard lock(m_mutex);
    if (m_display)
        XCloseDisplay(m_display);
}

void PointrixX11Sink::warnOnce(const char *what)
{
    // exchange returns the old value, so a single caller sees false even when threads or several
    // sinks fail at once.
    if (!g_warned.exchange(true))
        qCWarning(lcPointrix, "synthetic mouse events are not posted: %s", what);
}

_XDisplay *PointrixX11Sink::displayLocked()
{
    if (!m_display) {
        const char *name = std::getenv("DISPLAY");
        // An unset or empty DISPLAY counts as no X server; m_display stays null, so a later call
        // looks again.
        if (!name || !*name)
            return nullptr;
        m_display = XOpenDisplay(name);
        // The cached answer belongs to one display, so a new one has to be asked afresh.
        m_hasXTest = -1;
    }
    return m_display;
}

_XDisplay *PointrixX11Sink::xtestDisplayLocked()
{
    Display *display = displayLocked();
    if (!display) {
        warnOnce("no X server");
        return nullptr;
    }
    if (m_hasXTest < 0) {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        m_hasXTest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) ? 1 : 0;
    }
    if (!m_hasXTest) {
        warnOnce("the X server lacks the XTest extension");
        return nullptr;
    }
    return display;
}

quint32 PointrixX11Sink::openConnection()
{
    std::lock_guard lock(m_mutex);
    Display *display = xtestDisplayLocked();
    if (!display)
        return 0;
    // The connection's socket number, plus one so that 0 keeps meaning "none".
    return static_cast<quint32>(ConnectionNumber(display)) + 1;
}

void PointrixX11Sink::post(quint32 connection, const PointrixEvent &event)
{
    // The sink has a single display, so the number serves callers only as a sign that opening
    // worked.
    Q_UNUSED(connection)
    std::lock_guard lock(m_mutex);
    Display *display = xtestDisplayLocked();
    if (!display)
        return;
    if (event.type == kPointrixMouseMoved) {
        // The server adds the deltas to the pointer's position itself; event.location is not used
        // for moves.
        XTestFakeRelativeMotionEvent(display, event.mouseMove.dx, event.mouseMove.dy, CurrentTime);
    } else {
        // The pointer must arrive before the button changes, or the click would land at the old
        // place. Screen -1 means the screen the pointer is on.
        if (event.options & kPointrixSetCursorPosition)
            XTestFakeMotionEvent(display, -1, event.location.x, event.location.y, CurrentTime);
        switch (event.type) {
        case kPointrixLeftMouseDown:
            XTestFakeButtonEvent(display, kLeftButton, True, CurrentTime);
            break;
        case kPointrixLeftMouseUp:
            XTestFakeButtonEvent(display, kLeftButton, False, CurrentTime);
            break;
        case kPointrixRightMouseDown:
            XTestFakeButtonEvent(display, kRightButton, True, CurrentTime);
            break;
        case kPointrixRightMouseUp:
            XTestFakeButtonEvent(display, kRightButton, False, CurrentTime);
            break;
        default: // a drag moves the pointer with the button held
            break;
        }
    }
    // Xlib buffers requests; without a flush the event could wait until some later call.
    XFlush(display);
}

void PointrixX11Sink::postScroll(const PointrixEvent &event)
{
    std::lock_guard lock(m_mutex);
    Display *display = xtestDisplayLocked();
    if (!display || event.scroll.wheel1 == 0)
        return;
    // Lines up (positive) are wheel button 4, lines down button 5, one click a line.
    const unsigned int button = event.scroll.wheel1 > 0 ? kWheelUpButton : kWheelDownButton;
    // Widened before negating, because -2147483648 has no positive counterpart in 32 bits.
    qint64 steps = event.scroll.wheel1 > 0 ? qint64(event.scroll.wheel1) : -qint64(event.scroll.wheel1);
    // Bounds the loop, which runs with the mutex held: a scroll of -5000 lines becomes 1000 clicks
    // of button 5.
    if (steps > kMaxWheelSteps)
        steps = kMaxWheelSteps;
    for (qint64 i = 0; i < steps; ++i) {
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
    XFlush(display);
}

QPointF PointrixX11Sink::pointerLocation()
{
    std::lock_guard lock(m_mutex);
    Display *display = displayLocked();
    if (!display)
        return {};
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    // XQueryPointer returns False when the pointer is on another screen than this root window;
    // that too gives (0, 0).
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX,
                       &winY, &mask))
        return {};
    return QPointF(rootX, rootY);
}
