#pragma once
// Swapping one window for another in place: the window flipped to takes the place (screen,
// geometry and maximised or full-screen state) of the window flipped from, comes to the
// front, and the window flipped from is hidden (not closed). Flipping back is a flip the
// other way round.
class QWidget;

namespace ui {

// Flips from `from`'s top-level window to `to`'s. Answers false and changes nothing when
// either is null or both are the same window. GUI thread only.
bool flipWindow(QWidget *from, QWidget *to);

} // namespace ui
