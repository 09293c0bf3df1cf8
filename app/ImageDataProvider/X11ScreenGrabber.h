#pragma once
// Grabs a rectangle of the X screen into BGRA pixel buffers.
//
// - MIT-SHM when the server offers it: the server writes straight into shared memory that a
//   pixel buffer then wraps, so the picture reaches the compressor without a copy. A small
//   pool of segments is kept; a segment is reused once every reference to its buffer is gone.
//   Without MIT-SHM the picture comes through the socket and is copied into a new buffer.
// - XDamage tells which parts of the screen changed; without it every grab is a full one.
//   A reused segment still holds an older frame: only the band of rows changed since that
//   frame (the damage reported since, and where the pointer was drawn into it) is fetched.
//   Frames are read-only for whoever holds them: the rows not fetched are taken as they are.
// - Frames are opaque: the fourth byte, which the server leaves as drawn, is 0xFF in the rows
//   fetched (the other rows of a reused segment kept it from before). On a 24-bit screen whose
//   server can put pixmaps in shared memory, the server's render extension does it in its copy
//   into the segment; otherwise we set it after a plain copy (a second pass over the rows).
// - XFixes gives the pointer's image and position, drawn into the frame when asked.
// One grabber uses one connection of its own and must be used by one thread at a time.
#include "Beamwright/KwPixelBuffer.h"
#include <QRect>
#include <memory>

class X11ScreenGrabber
{
public:
    // Null without an X server, for an empty rectangle, or a screen format other than
    // 32-bit true colour. The rectangle is clipped to the screen.
    enum class Copy {
        Composite, // the render extension's opaque copy where the server offers it
        Plain,     // always a plain copy, made opaque by us
    };
    static std::unique_ptr<X11ScreenGrabber> create(const QRect &area, Copy copy = Copy::Composite);
    ~X11ScreenGrabber();
    X11ScreenGrabber(const X11ScreenGrabber &) = delete;
    X11ScreenGrabber &operator=(const X11ScreenGrabber &) = delete;

    QRect area() const;
    void setShowCursor(bool show);
    bool showCursor() const;

    // A new frame when the rectangle's content or the pointer drawn into it changed since the
    // last frame (always the first time); null when nothing changed or the grab failed.
    KwPixelBufferRef grabIfChanged();
    // A new frame in any case (null on failure).
    KwPixelBufferRef grab();

    bool usesSharedMemory() const;
    bool usesComposite() const;
    bool tracksDamage() const;
    bool tracksCursor() const;
    // Buffers of the pool that are still referenced outside the grabber.
    int buffersInUse() const;

private:
    X11ScreenGrabber();
    struct Impl;
    std::unique_ptr<Impl> d;
};
