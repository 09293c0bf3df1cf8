/*
 * Moves a monitor without outputs onto the main monitor or clear of all others. It opens an X
 * connection for the one call, splits the monitor list into the wanted display and the rest, and
 * works out a rectangle. The display is then redefined there under the same identifier.
 */
#include "SolvaneOSXUtility/KwQuartzServiceUtility.h"
#include "SolvaneOSXUtility/KwFramebufferUtility.h"
#include "SolvaneOSXUtility/linux/XRandRSupport.h"

using solvane::XConnection;
using solvane::XMonitor;

bool KwQuartzServiceUtility::setDisplay(quint32 displayID, bool mirrorMode)
{
    if (displayID == 0)
        return false;
    std::unique_ptr<XConnection> x = XConnection::open();
    if (!x || !x->hasMonitors())
        return false;
    std::optional<XMonitor> display;
    QList<XMonitor> others;
    for (const XMonitor &m : solvane::monitors(*x)) {
        if (m.id == displayID)
            display = m;
        else
            others.append(m);
    }
    if (!display || display->outputs != 0)
        return false;
    QRect place;
    if (mirrorMode) {
        // Chosen among the others only, so the display never mirrors itself.
        const quint32 mainID = solvane::mainMonitor(others);
        for (const XMonitor &m : others) {
            if (m.id == mainID)
                place = QRect(m.bounds.topLeft(), display->bounds.size());
        }
        // Still null when there is no other monitor to mirror.
        if (place.isNull())
            return false;
    } else {
        bool overlaps = false;
        for (const XMonitor &m : others)
            overlaps = overlaps || m.bounds.intersects(display->bounds);
        if (!overlaps)
            return true; // not mirrored already
        place = solvane::placeBeside(others, display->bounds.size());
    }
    // Skips the needless removal and redefinition that setMonitor() would do.
    if (place == display->bounds)
        return true;
    if (!solvane::growScreenToHold(*x, place)) {
        qCWarning(lcSolvaneDisplay) << "no room to place display" << displayID << "at" << place;
        return false;
    }
    return solvane::setMonitor(*x, displayID, place);
}
