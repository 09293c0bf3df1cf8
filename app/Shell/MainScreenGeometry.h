#pragma once
// The main screen's frame for code that runs off the GUI thread (the kit's callbacks: touch
// input, the receiver's analytics event). Qt's screens belong to the GUI thread: it reads
// them, keeps the last frame here and follows changes of the main screen; other threads get
// that copy.
#include <QRect>
#include <optional>

namespace MainScreenGeometry {

struct Frame
{
    QRect geometry;              // device-independent pixels, as QScreen::geometry()
    qreal devicePixelRatio = 1.0;
};

// Starts following the main screen (GUI thread, once the application exists; later calls
// do nothing more).
void follow();
// The main screen now: read directly on the GUI thread, the GUI thread's last reading
// elsewhere; nullopt when there is none.
std::optional<Frame> current();

} // namespace MainScreenGeometry
