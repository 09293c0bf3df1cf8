/*
 * Builds a record for each pointer action and hands it to the current event sink. Button, drag and
 * move posts go through postThroughConnection, which drops the event when no connection can be
 * had; wheel scrolls go to the sink directly. The sink and the cached connection number are
 * process-wide, each with its own mutex, and code that needs both takes g_connectionMutex first,
 * an order that must hold to avoid deadlock.
 */
#include "Pointrix/Classes/Pointrix.h"
#include "Pointrix/Classes/PointrixX11Sink.h"
#include "core/Log.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

std::mutex g_sinkMutex;
std::shared_ptr<PointrixEventSink> g_sink;

// The cached connection: read without a lock once open; opened under g_connectionMutex so that
// two first posts at the same moment open it once.
std::mutex g_connectionMutex;
std::atomic<quint32> g_connection{0};

// A coordinate cut toward zero to an integer of the given width, wrapping like an unsigned
// conversion; values that are not finite or beyond 64 bits give 0 or the nearest end.
template <typename Int>
Int cutToInteger(double value)
{
    // NaN compares false with both bounds, so without this test it would reach the cast, which is
    // undefined for it.
    if (std::isnan(value))
        return 0;
    constexpr double lo = -9223372036854775808.0; // -2^63
    // 2^63 is one past the largest qint64, so the test below must be >= and not >.
    constexpr double hi = 9223372036854775808.0;  //  2^63
    qint64 whole;
    if (value <= lo)
        whole = std::numeric_limits<qint64>::min();
    else if (value >= hi)
        whole = std::numeric_limits<qint64>::max();
    else
        whole = static_cast<qint64>(std::trunc(value));
    using Unsigned = std::make_unsigned_t<Int>;
    // Keeps the low bits only: for qint16, 70000.9 is cut to 70000 and wraps to 70000 - 65536 =
    // 4464.
    return static_cast<Int>(static_cast<Unsigned>(static_cast<quint64>(whole)));
}

PointrixEvent buttonEvent(int type, QPointF point, qint32 click, quint8 pressure)
{
    PointrixEvent event;
    event.type = type;
    event.location = Pointrix::iogPoint(point);
    event.mouse.eventNum = 1;
    event.mouse.click = click;
    event.mouse.pressure = pressure;
    event.options = kPointrixSetCursorPosition;
    return event;
}

void postThroughConnection(const PointrixEvent &event)
{
    // This shared_ptr keeps the sink alive through the post, even if setEventSink replaces it
    // meanwhile.
    const auto sink = Pointrix::eventSink();
    const quint32 connection = Pointrix::serviceConnection();
    if (connection != 0)
        sink->post(connection, event);
}

} // namespace

PointrixEventSink::~PointrixEventSink() = default;

PointrixIOGPoint Pointrix::iogPoint(QPointF point)
{
    return {cutToInteger<qint16>(point.x()), cutToInteger<qint16>(point.y())};
}

std::shared_ptr<PointrixEventSink> Pointrix::eventSink()
{
    std::lock_guard lock(g_sinkMutex);
    if (!g_sink)
        g_sink = std::make_shared<PointrixX11Sink>();
    return g_sink;
}

void Pointrix::setEventSink(std::shared_ptr<PointrixEventSink> sink)
{
    // Held over the whole swap, so an open still running in serviceConnection stores its number
    // before the reset below, not after it.
    std::lock_guard connectionLock(g_connectionMutex);
    {
        std::lock_guard lock(g_sinkMutex);
        g_sink = std::move(sink);
    }
    g_connection.store(0);
}

quint32 Pointrix::serviceConnection()
{
    if (const quint32 open = g_connection.load(std::memory_order_acquire))
        return open;
    std::lock_guard lock(g_connectionMutex);
    // A thread that waited for the lock may find the connection already opened by the one before
    // it.
    if (const quint32 open = g_connection.load(std::memory_order_acquire))
        return open;
    const quint32 connection = eventSink()->openConnection();
    if (connection != 0)
        core::consoleLine(QString::asprintf("%d", static_cast<int>(connection)));
    // A failed open stores 0, which sends the next call past both early returns to try again.
    g_connection.store(connection, std::memory_order_release);
    return connection;
}

void Pointrix::postRelativeMouseMove(QPointF delta)
{
    PointrixEvent event;
    event.type = kPointrixMouseMoved;
    event.location = iogPoint(currentPointFlipped());
    event.mouseMove.dx = cutToInteger<qint32>(delta.x());
    event.mouseMove.dy = cutToInteger<qint32>(delta.y());
    event.options = kPointrixMoveCursorRelative;
    postThroughConnection(event);
}

void Pointrix::postRelativeLeftMouseDrag(QPointF delta)
{
    // The delta is added before the cut: 10.6 + 0.5 gives 11, where cutting first would give 10.
    postLeftMouseDrag(currentPointFlipped() + delta);
}

void Pointrix::postLeftMouseDownOnCurrentPoint()
{
    postThroughConnection(buttonEvent(kPointrixLeftMouseDown, currentPointFlipped(), 1, 128));
}

void Pointrix::postLeftMouseUpOnCurrentPoint()
{
    postThroughConnection(buttonEvent(kPointrixLeftMouseUp, currentPointFlipped(), 0, 128));
}

void Pointrix::postRightMouseDownOnCurrentPoint()
{
    postThroughConnection(buttonEvent(kPointrixRightMouseDown, currentPointFlipped(), 1, 128));
}

void Pointrix::postRightMouseUpOnCurrentPoint()
{
    postThroughConnection(buttonEvent(kPointrixRightMouseUp, currentPointFlipped(), 0, 128));
}

void Pointrix::postLeftMouseDown(QPointF point)
{
    postThroughConnection(buttonEvent(kPointrixLeftMouseDown, point, 1, 0));
}

void Pointrix::postLeftMouseUp(QPointF point)
{
    postThroughConnection(buttonEvent(kPointrixLeftMouseUp, point, 0, 128));
}

void Pointrix::postLeftMouseDrag(QPointF point)
{
    postThroughConnection(buttonEvent(kPointrixLeftMouseDragged, point, 1, 128));
}

void Pointrix::postMouseWheelScroll(QPointF point)
{
    PointrixEvent event;
    event.type = kPointrixScrollWheel;
    event.scroll.units = kPointrixScrollUnitLine;
    event.scroll.wheelCount = 1;
    // Only y counts, as whole lines: 2.9 scrolls 2.
    event.scroll.wheel1 = cutToInteger<qint32>(point.y());
    eventSink()->postScroll(event);
}

QPointF currentPointFlipped()
{
    // Sinks already report a top-left origin, so y passes through unchanged.
    return Pointrix::eventSink()->pointerLocation();
}
