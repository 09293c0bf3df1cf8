#pragma once
// Display reconfiguration callbacks from RandR events: after each burst of changes of the X
// screen (monitors added, removed, moved or resized), every registered callback is called for
// each display that changed, first with the begin flag alone and then with the flags of its
// change. Callbacks run on the watcher's own thread.
#include <QtGlobal>

enum KwDisplayChangeFlags : quint32 {
    kKwDisplayBeginConfigurationFlag = 0x1,
    kKwDisplayMovedFlag = 0x2,
    kKwDisplaySetMainFlag = 0x4,
    kKwDisplaySetModeFlag = 0x8,
    kKwDisplayAddFlag = 0x10,
    kKwDisplayRemoveFlag = 0x20,
    kKwDisplayDesktopShapeChangedFlag = 0x1000,
};

using KwDisplayReconfigurationCallBack = void (*)(quint32 display, quint32 flags, void *userInfo);

namespace KwDisplayReconfiguration {
// Adds the callback; a pair already registered is not added twice. False without an X server.
bool registerCallback(KwDisplayReconfigurationCallBack callback, void *userInfo);
void removeCallback(KwDisplayReconfigurationCallBack callback, void *userInfo);
// The main display (primary monitor, else the one at the origin); 0 without an X server.
quint32 mainDisplay();
// Callback calls made so far (diagnostics).
quint64 deliveredCount();
} // namespace KwDisplayReconfiguration
