/*
 * Adds and removes a single named RandR monitor without outputs for callers that hold only integer
 * handles. The driver name is traded for a service handle, that for a connection handle, and the
 * monitor is then switched on or off through the connection. A table under one mutex maps each
 * connection handle to an X connection, the monitor's name atom and an enabled flag. Placing the
 * monitor and resizing the screen are left to the solvane helpers, which run with that mutex held.
 */
#include "SolvaneOSXUtility/KwFramebufferUtility.h"
#include "SolvaneOSXUtility/linux/XRandRSupport.h"

#include <map>
#include <mutex>

Q_LOGGING_CATEGORY(lcSolvaneDisplay, "tavlo.solvane.display", QtWarningMsg)

using solvane::XConnection;

namespace {

constexpr quint32 kServiceHandle = 1;

struct FramebufferConnection
{
    std::unique_ptr<XConnection> x;
    quint32 atom = 0;
    // Set only by a successful enable through this connection: finding the monitor already made
    // through another one is not enough for virtualDisplay() to report it.
    bool enabled = false;
};

std::mutex g_mutex;
quint32 g_nextConnection = 1;

// Kept for the life of the process (open connections are not closed during exit).
std::map<quint32, std::shared_ptr<FramebufferConnection>> &connections()
{
    static auto *map = new std::map<quint32, std::shared_ptr<FramebufferConnection>>;
    return *map;
}

// The caller must hold g_mutex; the map is read without locking here.
std::shared_ptr<FramebufferConnection> connectionFor(quint32 connect)
{
    auto it = connections().find(connect);
    return it == connections().end() ? nullptr : it->second;
}

} // namespace

quint32 KwFramebufferUtility::serviceOfFramebuffer(const QString &driverName)
{
    if (driverName != kFramebufferDriverName)
        return 0;
    std::unique_ptr<XConnection> x = XConnection::open();
    return x && x->hasMonitors() ? kServiceHandle : 0;
}

bool KwFramebufferUtility::isFramebufferInstalled(const QString &driverName)
{
    return serviceOfFramebuffer(driverName) != 0;
}

quint32 KwFramebufferUtility::openConnection(quint32 service)
{
    if (service != kServiceHandle)
        return 0;
    auto connection = std::make_shared<FramebufferConnection>();
    connection->x = XConnection::open();
    if (!connection->x || !connection->x->hasMonitors())
        return 0;
    // Every connection interns the same name and so gets the same atom: they all address one
    // shared monitor.
    connection->atom = solvane::internAtom(*connection->x, kVirtualMonitorName);
    std::lock_guard lock(g_mutex);
    const quint32 handle = g_nextConnection++;
    connections()[handle] = connection;
    return handle;
}

void KwFramebufferUtility::closeConnection(quint32 connect)
{
    std::lock_guard lock(g_mutex);
    // Erasing the entry lets go of the X connection but sends no request to remove the monitor, so
    // disable it first if it has to go. An unknown handle changes nothing.
    connections().erase(connect);
}

bool KwFramebufferUtility::setFramebuffer(quint32 connect, bool enable)
{
    std::lock_guard lock(g_mutex);
    const std::shared_ptr<FramebufferConnection> c = connectionFor(connect);
    if (!c)
        return false;
    XConnection &x = *c->x;
    QList<solvane::XMonitor> others;
    bool present = false;
    QRect bounds;
    for (const solvane::XMonitor &m : solvane::monitors(x)) {
        if (m.id == c->atom) {
            present = true;
            bounds = m.bounds;
        } else {
            others.append(m);
        }
    }
    if (!enable) {
        c->enabled = false;
        if (present && !solvane::deleteMonitor(x, c->atom)) {
            qCWarning(lcSolvaneDisplay) << "the virtual display could not be removed";
            return false;
        }
        // Must follow the removal: the screen keeps its size while any monitor still reaches
        // outside the old one.
        solvane::shrinkScreenBack(x);
        return true;
    }
    if (present) {
        // On already and apart from the others: nothing to change.
        bool overlaps = false;
        for (const solvane::XMonitor &m : others)
            overlaps = overlaps || m.bounds.intersects(bounds);
        if (!overlaps && !bounds.isEmpty()) {
            c->enabled = true;
            return true;
        }
    }
    // The list leaves out our own monitor, so its old place does not count as taken. With one
    // 1920x1080 monitor at the origin the place is (1920, 0), and the screen has to become
    // 3840x1080.
    const QRect place = solvane::placeBeside(others, QSize(kVirtualWidth, kVirtualHeight));
    if (!solvane::growScreenToHold(x, place)) {
        qCWarning(lcSolvaneDisplay) << "no room for the virtual display at" << place;
        return false;
    }
    if (!solvane::setMonitor(x, c->atom, place)) {
        qCWarning(lcSolvaneDisplay) << "the X server refused the virtual display at" << place;
        return false;
    }
    c->enabled = true;
    return true;
}

quint32 KwFramebufferUtility::virtualDisplay(quint32 connect)
{
    std::lock_guard lock(g_mutex);
    const std::shared_ptr<FramebufferConnection> c = connectionFor(connect);
    return c && c->enabled ? c->atom : 0;
}

QRect KwFramebufferUtility::virtualDisplayBounds(quint32 connect)
{
    std::lock_guard lock(g_mutex);
    const std::shared_ptr<FramebufferConnection> c = connectionFor(connect);
    if (!c || !c->enabled)
        return {};
    // Asked of the server each time, so a display moved meanwhile by
    // KwQuartzServiceUtility::setDisplay() is found at its new place.
    for (const solvane::XMonitor &m : solvane::monitors(*c->x)) {
        if (m.id == c->atom)
            return m.bounds;
    }
    return {};
}
