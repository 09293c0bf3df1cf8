#include "ImageDataProvider/X11ScreenGrabber.h"
#include "ImageDataProvider/EngineLog.h"
#include "ImageDataProvider/X11Support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Segments a grabber may hold at once: the current frame, frames queued for compression on
// a few receivers, and the one being filled.
constexpr int kMaxSegments = 8;

// Rows [top, bottom) of the grabbed rectangle; empty when top >= bottom.
struct RowBand
{
    int top = 0;
    int bottom = 0;

    bool isEmpty() const { return top >= bottom; }
    void unite(const RowBand &other)
    {
        if (other.isEmpty())
            return;
        if (isEmpty()) {
            *this = other;
            return;
        }
        top = std::min(top, other.top);
        bottom = std::max(bottom, other.bottom);
    }
};

struct Segment
{
    XShmSegmentInfo shm {};
    XImage *image = nullptr; // owned while the grabber lives
    // With the render path: the segment as a 32-bit pixmap of the server, and its picture.
    Pixmap pixmap = 0;
    Picture picture = 0;
    std::uint8_t *data = nullptr;
    int bytesPerRow = 0;
    std::atomic<bool> busy {false};
    // Rows where the segment's picture may differ from the screen: changes since the frame it
    // holds was grabbed, and the pointer drawn into it. Only the grabbing thread touches it.
    RowBand stale;

    ~Segment()
    {
        if (data)
            shmdt(data);
    }
};

using SegmentPtr = std::shared_ptr<Segment>;

// Sets the fourth byte of every pixel of rows [top, bottom): the server leaves there whatever
// was drawn with the pixel (mostly 0), the frames are opaque.
void makeOpaque(std::uint8_t *data, int bytesPerRow, int width, int top, int bottom)
{
    for (int y = top; y < bottom; ++y) {
        auto *px = reinterpret_cast<std::uint32_t *>(data + std::size_t(y) * bytesPerRow);
        int x = 0;
#if defined(__SSE2__)
        const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
        for (; x + 16 <= width; x += 16) {
            auto *p = reinterpret_cast<__m128i *>(px + x);
            const __m128i a = _mm_or_si128(_mm_loadu_si128(p), alpha);
            const __m128i b = _mm_or_si128(_mm_loadu_si128(p + 1), alpha);
            const __m128i c = _mm_or_si128(_mm_loadu_si128(p + 2), alpha);
            const __m128i d = _mm_or_si128(_mm_loadu_si128(p + 3), alpha);
            _mm_storeu_si128(p, a);
            _mm_storeu_si128(p + 1, b);
            _mm_storeu_si128(p + 2, c);
            _mm_storeu_si128(p + 3, d);
        }
#endif
        for (; x < width; ++x)
            px[x] |= 0xFF000000u;
    }
}

} // namespace

struct X11ScreenGrabber::Impl
{
    std::unique_ptr<x11::Connection> connection;
    Display *dpy = nullptr;
    Window root = 0;
    Visual *visual = nullptr;
    int depth = 0;
    QRect area;
    bool showCursor = true;

    bool useShm = false;
    // The server copies the screen into the segments with its render extension, setting the
    // fourth byte as it goes, instead of a plain copy that we then make opaque ourselves.
    bool useRender = false;
    Picture rootPicture = 0;
    XRenderPictFormat *argbFormat = nullptr;
    std::vector<SegmentPtr> segments;
    // The segment filled by the grab in progress.
    SegmentPtr current;

    bool hasDamage = false;
    int damageEventBase = 0;
    Damage damage = 0;
    XserverRegion damageRegion = 0;

    bool hasFixes = false;
    int fixesEventBase = 0;
    // The pointer as it was drawn into the last frame.
    unsigned long cursorSerial = 0;
    QRect cursorRect;
    bool cursorDrawn = false;

    bool firstFrame = true;
    // A change was seen (its damage taken) but no frame could be made: the next grab makes one.
    bool pendingChange = false;

    ~Impl()
    {
        if (!dpy)
            return;
        for (const SegmentPtr &s : segments) {
            releaseServerSide(*s);
            XShmDetach(dpy, &s->shm);
            s->image->data = nullptr; // the memory stays mapped until the last buffer goes
            XDestroyImage(s->image);
            s->image = nullptr;
        }
        if (rootPicture)
            XRenderFreePicture(dpy, rootPicture);
        if (damage)
            XDamageDestroy(dpy, damage);
        if (damageRegion)
            XFixesDestroyRegion(dpy, damageRegion);
        connection->syncAndTakeError();
    }

    // The render path needs the extension, pixmaps in shared memory, and a 24-bit screen
    // (whose fourth byte is undefined and becomes opaque in the copy).
    bool setUpRender()
    {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        Bool sharedPixmaps = False;
        if (!XRenderQueryExtension(dpy, &eventBase, &errorBase)
            || !XShmQueryVersion(dpy, &major, &minor, &sharedPixmaps) || !sharedPixmaps
            || XShmPixmapFormat(dpy) != ZPixmap)
            return false;
        XRenderPictFormat *screenFormat = XRenderFindVisualFormat(dpy, visual);
        argbFormat = XRenderFindStandardFormat(dpy, PictStandardARGB32);
        if (!screenFormat || !argbFormat)
            return false;
        XRenderPictureAttributes attributes {};
        attributes.subwindow_mode = IncludeInferiors; // what is on the screen, windows included
        rootPicture = XRenderCreatePicture(dpy, root, screenFormat, CPSubwindowMode, &attributes);
        if (connection->syncAndTakeError() || !rootPicture) {
            rootPicture = 0;
            return false;
        }
        return true;
    }

    SegmentPtr newSegment()
    {
        auto seg = std::make_shared<Segment>();
        seg->image = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &seg->shm,
                                     unsigned(area.width()), unsigned(area.height()));
        if (!seg->image)
            return nullptr;
        const std::size_t size = std::size_t(seg->image->bytes_per_line) * seg->image->height;
        seg->shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (seg->shm.shmid < 0) {
            XDestroyImage(seg->image);
            seg->image = nullptr;
            return nullptr;
        }
        void *mem = shmat(seg->shm.shmid, nullptr, 0);
        if (mem == reinterpret_cast<void *>(-1)) {
            shmctl(seg->shm.shmid, IPC_RMID, nullptr);
            XDestroyImage(seg->image);
            seg->image = nullptr;
            return nullptr;
        }
        seg->data = static_cast<std::uint8_t *>(mem);
        seg->shm.shmaddr = seg->image->data = static_cast<char *>(mem);
        seg->shm.readOnly = False;
        seg->bytesPerRow = seg->image->bytes_per_line;
        seg->stale = RowBand {0, area.height()};
        const bool attached = XShmAttach(dpy, &seg->shm);
        const bool failed = connection->syncAndTakeError();
        // Marked for removal now: the segment goes away once both sides have detached.
        shmctl(seg->shm.shmid, IPC_RMID, nullptr);
        if (!attached || failed) {
            seg->image->data = nullptr;
            XDestroyImage(seg->image);
            seg->image = nullptr;
            return nullptr;
        }
        if (useRender && !attachPicture(*seg)) {
            // From here on every grab copies the plain way and makes the rows opaque itself.
            qCDebug(lcEngine) << "screen grab: no shared pixmap, copying instead";
            useRender = false;
        }
        return seg;
    }

    // Makes the segment a 32-bit pixmap of the server with a picture to composite into.
    bool attachPicture(Segment &seg)
    {
        seg.pixmap = XShmCreatePixmap(dpy, root, reinterpret_cast<char *>(seg.data), &seg.shm,
                                      unsigned(area.width()), unsigned(area.height()), 32);
        if (seg.pixmap)
            seg.picture = XRenderCreatePicture(dpy, seg.pixmap, argbFormat, 0, nullptr);
        if (connection->syncAndTakeError() || !seg.pixmap || !seg.picture) {
            releaseServerSide(seg);
            connection->syncAndTakeError();
            return false;
        }
        return true;
    }

    void releaseServerSide(Segment &seg)
    {
        if (seg.picture)
            XRenderFreePicture(dpy, seg.picture);
        if (seg.pixmap)
            XFreePixmap(dpy, seg.pixmap);
        seg.picture = 0;
        seg.pixmap = 0;
    }

    SegmentPtr freeSegment()
    {
        for (const SegmentPtr &s : segments) {
            bool expected = false;
            if (s->busy.compare_exchange_strong(expected, true))
                return s;
        }
        if (int(segments.size()) >= kMaxSegments)
            return nullptr;
        SegmentPtr s = newSegment();
        if (!s)
            return nullptr;
        s->busy = true;
        segments.push_back(s);
        return s;
    }

    KwPixelBufferRef grabShm()
    {
        SegmentPtr seg = freeSegment();
        if (!seg) {
            qCDebug(lcEngine) << "screen grab skipped: every buffer is in use";
            return nullptr;
        }
        // Only the rows that changed since the segment's frame are fetched; the others still
        // hold the screen's content. The reply says whether the request failed, so no further
        // round trip is needed.
        const RowBand rows = seg->stale;
        if (!rows.isEmpty() && useRender && seg->picture) {
            // Opaque pixels straight from the server: a source without alpha reads as opaque.
            XRenderComposite(dpy, PictOpSrc, rootPicture, None, seg->picture, area.x(),
                             area.y() + rows.top, 0, 0, 0, rows.top, unsigned(area.width()),
                             unsigned(rows.bottom - rows.top));
            if (connection->syncAndTakeError()) {
                seg->stale = RowBand {0, area.height()};
                seg->busy = false;
                return nullptr;
            }
            seg->stale = RowBand {};
        } else if (!rows.isEmpty()) {
            XImage *image = seg->image;
            const int fullHeight = image->height;
            image->height = rows.bottom - rows.top;
            image->data = reinterpret_cast<char *>(seg->data) + std::size_t(rows.top) * seg->bytesPerRow;
            const bool ok = XShmGetImage(dpy, root, image, area.x(), area.y() + rows.top, AllPlanes);
            image->height = fullHeight;
            image->data = reinterpret_cast<char *>(seg->data);
            if (connection->takeError() || !ok) {
                seg->stale = RowBand {0, area.height()};
                seg->busy = false;
                return nullptr;
            }
            makeOpaque(seg->data, seg->bytesPerRow, area.width(), rows.top, rows.bottom);
            seg->stale = RowBand {};
        }
        current = seg;
        return KwPixelBuffer::wrap(seg->data, area.width(), area.height(), seg->bytesPerRow,
                                   [seg](std::uint8_t *) { seg->busy = false; });
    }

    KwPixelBufferRef grabSocket()
    {
        XImage *image = XGetImage(dpy, root, area.x(), area.y(), unsigned(area.width()),
                                  unsigned(area.height()), AllPlanes, ZPixmap);
        if (connection->syncAndTakeError() || !image) {
            if (image)
                XDestroyImage(image);
            return nullptr;
        }
        KwPixelBufferRef buffer = KwPixelBuffer::create(area.width(), area.height());
        if (buffer) {
            const int rowBytes = area.width() * 4;
            for (int y = 0; y < area.height(); ++y)
                std::memcpy(buffer->row(y), image->data + std::size_t(y) * image->bytes_per_line,
                            std::size_t(rowBytes));
            makeOpaque(buffer->baseAddress(), buffer->bytesPerRow(), area.width(), 0, area.height());
        }
        XDestroyImage(image);
        return buffer;
    }

    // Drains the connection's events and takes the damage reported since the last call (one
    // round trip); answers the rows of the rectangle it touches, and marks them stale in every
    // segment.
    RowBand takeDamage()
    {
        while (XPending(dpy)) {
            XEvent event;
            XNextEvent(dpy, &event);
        }
        XDamageSubtract(dpy, damage, None, damageRegion);
        int count = 0;
        XRectangle *rects = XFixesFetchRegion(dpy, damageRegion, &count);
        RowBand hit;
        for (int i = 0; i < count; ++i) {
            const QRect r = QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height)
                                .intersected(area);
            if (!r.isEmpty())
                hit.unite(RowBand {r.top() - area.y(), r.bottom() + 1 - area.y()});
        }
        if (rects)
            XFree(rects);
        connection->takeError();
        for (const SegmentPtr &s : segments)
            s->stale.unite(hit);
        return hit;
    }

    // Draws the pointer into the frame (premultiplied ARGB over BGRA).
    void drawCursor(KwPixelBuffer &buffer, XFixesCursorImage *cursor)
    {
        const QRect rect(cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width,
                         cursor->height);
        const QRect visible = rect.intersected(area);
        for (int y = visible.top(); y <= visible.bottom(); ++y) {
            auto *dst = reinterpret_cast<std::uint32_t *>(buffer.row(y - area.y()));
            const unsigned long *src = cursor->pixels + std::size_t(y - rect.y()) * cursor->width;
            for (int x = visible.left(); x <= visible.right(); ++x) {
                const std::uint32_t s = std::uint32_t(src[x - rect.x()]);
                const std::uint32_t a = s >> 24;
                if (a == 0)
                    continue;
                std::uint32_t &d = dst[x - area.x()];
                if (a == 255) {
                    d = s | 0xFF000000u;
                    continue;
                }
                const std::uint32_t inv = 255 - a;
                auto channel = [&](int shift) {
                    const std::uint32_t sc = (s >> shift) & 0xFF;
                    const std::uint32_t dc = (d >> shift) & 0xFF;
                    return std::min<std::uint32_t>(255, sc + (dc * inv + 127) / 255) << shift;
                };
                d = 0xFF000000u | channel(16) | channel(8) | channel(0);
            }
        }
    }

    KwPixelBufferRef grabFrame(bool onlyWhenChanged)
    {
        bool changed = firstFrame || pendingChange || !hasDamage || !onlyWhenChanged;
        if (hasDamage && !takeDamage().isEmpty())
            changed = true;
        if (!hasDamage) {
            // Without damage reports nothing is known about the screen: every grab is whole.
            for (const SegmentPtr &s : segments)
                s->stale = RowBand {0, area.height()};
        }

        XFixesCursorImage *cursor = nullptr;
        QRect newCursorRect;
        if (showCursor && hasFixes) {
            cursor = XFixesGetCursorImage(dpy);
            if (cursor) {
                newCursorRect = QRect(cursor->x - cursor->xhot, cursor->y - cursor->yhot,
                                      cursor->width, cursor->height);
                const bool inArea = newCursorRect.intersects(area);
                const bool moved = newCursorRect != cursorRect
                                   || cursor->cursor_serial != cursorSerial;
                if ((inArea || cursorDrawn) && (moved || inArea != cursorDrawn))
                    changed = true;
            }
        } else if (cursorDrawn) {
            changed = true; // the pointer must leave the picture
        }

        KwPixelBufferRef frame;
        if (changed) {
            current.reset();
            frame = useShm ? grabShm() : grabSocket();
            if (frame) {
                frame->setCaptureTime(KwPixelBuffer::monotonicNanoseconds());
                cursorDrawn = false;
                if (cursor && newCursorRect.intersects(area)) {
                    drawCursor(*frame, cursor);
                    cursorDrawn = true;
                    if (current) {
                        // The segment no longer shows the screen where the pointer was drawn.
                        const QRect drawn = newCursorRect.intersected(area);
                        current->stale.unite(RowBand {drawn.top() - area.y(),
                                                      drawn.bottom() + 1 - area.y()});
                    }
                }
                current.reset();
                cursorRect = newCursorRect;
                cursorSerial = cursor ? cursor->cursor_serial : 0;
                firstFrame = false;
            }
            pendingChange = !frame;
        }
        if (cursor)
            XFree(cursor);
        return frame;
    }
};

X11ScreenGrabber::X11ScreenGrabber() : d(std::make_unique<Impl>()) {}
X11ScreenGrabber::~X11ScreenGrabber() = default;

std::unique_ptr<X11ScreenGrabber> X11ScreenGrabber::create(const QRect &wanted, Copy copy)
{
    auto connection = x11::Connection::open();
    if (!connection)
        return nullptr;
    const QRect area = wanted.intersected(QRect(QPoint(0, 0), connection->screenSize()));
    if (area.isEmpty())
        return nullptr;

    std::unique_ptr<X11ScreenGrabber> grabber(new X11ScreenGrabber);
    Impl &d = *grabber->d;
    d.dpy = connection->display();
    d.connection = std::move(connection);
    d.root = DefaultRootWindow(d.dpy);
    d.area = area;
    const int screen = DefaultScreen(d.dpy);
    d.visual = DefaultVisual(d.dpy, screen);
    d.depth = DefaultDepth(d.dpy, screen);

    XWindowAttributes attrs;
    XGetWindowAttributes(d.dpy, d.root, &attrs);
    if (attrs.visual->c_class != TrueColor || attrs.visual->red_mask != 0xFF0000
        || attrs.visual->green_mask != 0xFF00 || attrs.visual->blue_mask != 0xFF
        || (d.depth != 24 && d.depth != 32)) {
        qCWarning(lcEngine) << "screen capture needs a 24- or 32-bit true-colour screen, depth"
                            << d.depth;
        d.dpy = nullptr;
        return nullptr;
    }

    d.useShm = XShmQueryExtension(d.dpy);
    if (d.useShm && d.depth == 24 && copy == Copy::Composite)
        d.useRender = d.setUpRender();
    if (d.useShm) {
        // A remote server cannot share our memory: fall back to the socket then.
        SegmentPtr probe = d.newSegment();
        if (probe)
            d.segments.push_back(probe);
        else
            d.useShm = false;
    }

    int fixesError = 0, damageError = 0;
    d.hasFixes = XFixesQueryExtension(d.dpy, &d.fixesEventBase, &fixesError);
    if (d.hasFixes && XDamageQueryExtension(d.dpy, &d.damageEventBase, &damageError)) {
        d.damage = XDamageCreate(d.dpy, d.root, XDamageReportNonEmpty);
        d.damageRegion = XFixesCreateRegion(d.dpy, nullptr, 0);
        d.hasDamage = !d.connection->syncAndTakeError() && d.damage && d.damageRegion;
    }
    qCDebug(lcEngine) << "screen grabber" << area << "shm" << d.useShm << "render" << d.useRender
                      << "damage" << d.hasDamage
                      << "cursor" << d.hasFixes;
    return grabber;
}

QRect X11ScreenGrabber::area() const { return d->area; }
void X11ScreenGrabber::setShowCursor(bool show) { d->showCursor = show; }
bool X11ScreenGrabber::showCursor() const { return d->showCursor; }
KwPixelBufferRef X11ScreenGrabber::grabIfChanged() { return d->grabFrame(true); }
KwPixelBufferRef X11ScreenGrabber::grab() { return d->grabFrame(false); }
bool X11ScreenGrabber::usesSharedMemory() const { return d->useShm; }
bool X11ScreenGrabber::usesComposite() const { return d->useShm && d->useRender; }
bool X11ScreenGrabber::tracksDamage() const { return d->hasDamage; }
bool X11ScreenGrabber::tracksCursor() const { return d->hasFixes; }

int X11ScreenGrabber::buffersInUse() const
{
    int n = 0;
    for (const SegmentPtr &s : d->segments)
        n += s->busy ? 1 : 0;
    return n;
}
