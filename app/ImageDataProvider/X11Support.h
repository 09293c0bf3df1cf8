#pragma once
// Small X11 helpers of the screen sources: connections of our own, errors trapped per
// connection (a failed request never ends the process), and the display list from RandR.
#include <QRect>
#include <QString>
#include <QList>
#include <memory>
#include <mutex>
#include <optional>

typedef struct _XDisplay Display;

namespace x11 {

// One connection to the X server named by DISPLAY. Errors caused on it are recorded instead of
// going to Xlib's default handler (which would exit).
class Connection
{
public:
    static std::unique_ptr<Connection> open();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    Display *display() const { return m_display; }
    unsigned long rootWindow() const;
    QSize screenSize() const;

    // Errors since the last call (after a round trip that flushes the requests).
    bool syncAndTakeError();
    // Errors already received, without a round trip: after a request that waits for its reply,
    // an error it caused has come in by then.
    bool takeError();

private:
    explicit Connection(Display *dpy);
    Display *m_display;
};

// Whether an X server can be reached at all.
bool serverAvailable();

// One active display: a RandR monitor (a physical output or a virtual monitor), or the whole
// screen when RandR is missing.
struct DisplayInfo
{
    quint32 displayID = 0; // the monitor's name atom; the root window when RandR is missing
    QRect bounds;          // in screen pixels
    QString name;          // the monitor's name, "????" when it has none
    double scale = 1.0;    // X11 bounds are device pixels already
    bool primary = false;
};

// The active displays: the main one first (the primary monitor, else the one at the screen's
// origin), then in the server's order; at most `limit` of them.
QList<DisplayInfo> activeDisplays(int limit = 15);
std::optional<DisplayInfo> displayInfo(quint32 displayID);
// The main display (see activeDisplays); 0 without an X server.
quint32 mainDisplayID();

} // namespace x11
