#pragma once
// Display mirroring. On X11 two monitors mirror each other when they show the same part of
// the screen; a monitor without outputs (the virtual display) can be placed elsewhere.
#include <QtGlobal>

class KwQuartzServiceUtility
{
public:
    // mirrorMode false: places the display so that it overlaps no other monitor (beside the
    // rightmost one, the screen grown when needed); true: places it over the main display.
    // Only displays without outputs of their own can be placed; false for others, for an
    // unknown display and when the server refused.
    static bool setDisplay(quint32 displayID, bool mirrorMode);
};
