#pragma once
// X11 connections of this library: errors on them are recorded instead of ending the process,
// and the RandR monitor list as plain values.
#include <QList>
#include <QRect>
#include <QString>
#include <memory>
#include <optional>

typedef struct _XDisplay Display;

namespace solvane {

class XConnection
{
public:
    // A new connection to the server named by DISPLAY; null without one.
    static std::unique_ptr<XConnection> open();
    ~XConnection();
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

    Display *display() const { return m_display; }
    unsigned long root() const;
    // Flushes, waits for the server and answers whether a request failed since the last call.
    bool syncAndTakeError();
    // RandR 1.5 or later (monitors).
    bool hasMonitors() const;

private:
    explicit XConnection(Display *display) : m_display(display) {}
    Display *m_display;
};

struct XMonitor
{
    quint32 id = 0;     // the monitor's name atom
    QString name;
    QRect bounds;
    bool primary = false;
    int outputs = 0;    // 0: a monitor without outputs (virtual)
};

// The active monitors in the server's order.
QList<XMonitor> monitors(XConnection &connection);
// The main monitor: the primary one, else the one at the origin, else the first; 0 when none.
quint32 mainMonitor(const QList<XMonitor> &monitors);

} // namespace solvane

namespace solvane {

// Where a display of `size` goes so that it overlaps none of `others`: beside the main
// monitor, or beside the rightmost one when that place is taken.
QRect placeBeside(const QList<XMonitor> &others, QSize size);
// Grows the screen so that it holds `rect` (within the server's maximum); the size before the
// first growth is remembered for shrinkScreenBack(). False when it cannot hold it.
bool growScreenToHold(XConnection &connection, const QRect &rect);
// Shrinks the screen back to its size before growth once every monitor fits in it again.
void shrinkScreenBack(XConnection &connection);
// Defines (or redefines) a monitor without outputs. False when the server refused.
bool setMonitor(XConnection &connection, quint32 atom, const QRect &bounds);
bool deleteMonitor(XConnection &connection, quint32 atom);
quint32 internAtom(XConnection &connection, const QString &name);

} // namespace solvane
