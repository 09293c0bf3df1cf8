#pragma once
// Synthetic mouse events: the receiver's touch screen or mouse drives this machine's pointer.
//
// Every post builds one event record (the fields the HID-style event carries: type, location
// cut toward zero into 16 bits, event number, click state, pressure, deltas, options) and
// hands it to the event sink. The default sink posts through XTest on one X connection that is
// opened on the first post (once, also when threads race) and kept for the life of the
// process; without an X server or the XTest extension one warning is logged, nothing is
// posted, and the next post tries to open the connection again.
//
// Points are in global screen coordinates with the origin at the top left, y downwards.
#include <QPointF>
#include <QtGlobal>
#include <memory>

// Event types, numbered as the receiver-input events have always been numbered.
enum PointrixEventType : int {
    kPointrixLeftMouseDown = 1,
    kPointrixLeftMouseUp = 2,
    kPointrixRightMouseDown = 3,
    kPointrixRightMouseUp = 4,
    kPointrixMouseMoved = 5,
    kPointrixLeftMouseDragged = 6,
    kPointrixScrollWheel = 22,
};

// Posting options.
enum PointrixEventOption : quint32 {
    kPointrixSetCursorPosition = 2,   // button and drag events: the pointer goes to the location
    kPointrixMoveCursorRelative = 4,  // move events: the pointer moves by (dx, dy)
};

enum PointrixScrollUnit : int {
    kPointrixScrollUnitPixel = 0,
    kPointrixScrollUnitLine = 1,
};

struct PointrixIOGPoint
{
    qint16 x = 0;
    qint16 y = 0;
    bool operator==(const PointrixIOGPoint &) const = default;
};

// The mouse member of the event data (button and drag events).
struct PointrixMouseData
{
    quint8 subx = 0;
    quint8 suby = 0;
    qint16 eventNum = 0;
    qint32 click = 0;
    quint8 pressure = 0;
    quint8 buttonNumber = 0;
    quint8 subType = 0;
    quint8 reserved = 0;
    bool operator==(const PointrixMouseData &) const = default;
};

// The mouse-move member of the event data (move events).
struct PointrixMouseMoveData
{
    qint32 dx = 0;
    qint32 dy = 0;
    quint8 subx = 0;
    quint8 suby = 0;
    quint8 subType = 0;
    quint8 reserved = 0;
    bool operator==(const PointrixMouseMoveData &) const = default;
};

// The scroll-wheel event (posted without a source, at the event tap of the input system).
struct PointrixScrollData
{
    qint32 units = kPointrixScrollUnitLine;
    quint32 wheelCount = 1;
    qint32 wheel1 = 0;   // lines; positive scrolls up
    bool operator==(const PointrixScrollData &) const = default;
};

// One synthetic event as posted.
struct PointrixEvent
{
    int type = 0;
    PointrixIOGPoint location;
    qint32 eventDataVersion = 2;
    quint32 eventFlags = 0;
    PointrixMouseData mouse;          // types 1, 2, 3, 4, 6
    PointrixMouseMoveData mouseMove;  // type 5
    PointrixScrollData scroll;        // type 22
    quint32 options = 0;

    bool operator==(const PointrixEvent &) const = default;
};

// Where the events go. The default sink is the X server (XTest); tests install their own.
class PointrixEventSink
{
public:
    virtual ~PointrixEventSink();
    // Opens the connection through which events are posted; 0 when it cannot be opened.
    virtual quint32 openConnection() = 0;
    // Posts one event on an open connection. Failures are not reported.
    virtual void post(quint32 connection, const PointrixEvent &event) = 0;
    // Posts a scroll-wheel event; it needs no open connection of the caller's.
    virtual void postScroll(const PointrixEvent &event) = 0;
    // The pointer's location in global coordinates, top-left origin; (0, 0) when unknown.
    virtual QPointF pointerLocation() = 0;
};

class Pointrix
{
public:
    Pointrix() = delete;

    // Opens (first call) or returns the connection; 0 when none could be opened, in which case
    // the next call tries again.
    static quint32 serviceConnection();

    static void postRelativeMouseMove(QPointF delta);
    static void postRelativeLeftMouseDrag(QPointF delta);
    static void postLeftMouseDownOnCurrentPoint();
    static void postLeftMouseUpOnCurrentPoint();
    static void postRightMouseDownOnCurrentPoint();
    static void postRightMouseUpOnCurrentPoint();
    static void postLeftMouseDown(QPointF point);
    static void postLeftMouseUp(QPointF point);
    static void postLeftMouseDrag(QPointF point);
    static void postMouseWheelScroll(QPointF point);

    // Replaces the event sink (nullptr: back to the X server) and forgets the cached
    // connection, so the next post opens one on the new sink.
    static void setEventSink(std::shared_ptr<PointrixEventSink> sink);
    static std::shared_ptr<PointrixEventSink> eventSink();

    // A location cut toward zero to an integer, then wrapped into 16 bits.
    static PointrixIOGPoint iogPoint(QPointF point);
};

// The pointer's current location with a top-left origin.
QPointF currentPointFlipped();
