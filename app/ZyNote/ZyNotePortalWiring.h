#pragma once
// The note window as the portal's note item opens it: made here, handed to the portal's
// service items, which wire it (the receiver's screen fetched as the canvas, sign-in for the
// upload, the upload's progress, back to the portal) and flip to it.
#include "PortalGrid/PortalServiceItems.h"
#include <optional>

class ZyNoteWindowController;

namespace zynoteportal {

// A new note window with the hooks the portal's service items use. The window goes away
// after the note's back button has returned to the portal.
std::optional<PortalNoteWindow> makeNoteWindow();
// Makes the portal's note item open note windows made by makeNoteWindow(). GUI thread.
void installNoteWindowFactory();

} // namespace zynoteportal
