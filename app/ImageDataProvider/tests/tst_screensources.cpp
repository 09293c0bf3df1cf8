// Screen sources against a real X server (Xvfb): patterns drawn on the screen come back in the
// pixel buffers at the right size and in B, G, R, A order; unchanged screens repeat the frame.
#include "ImageDataProvider/DesktopCGImageProvider.h"
#include "ImageDataProvider/KwDesktopImageProvider.h"
#include "ImageDataProvider/ScreenParametersWatcher.h"
#include "core/NotificationCenter.h"
#include "ImageDataProvider/X11ScreenGrabber.h"
#include "ImageDataProvider/X11Support.h"
#include "TestSupport.h"

#include <QProcess>
#include <QtTest>
// Xlib last: its macros (Bool, None, Status) clash with Qt's names.
#include <X11/Xlib.h>
#undef Bool
#undef Status

namespace {

// Draws straight onto the root window of the test server.
class ScreenPainter
{
public:
    // Runs when the test object is built, before initTestCase can skip, so a missing server must
    // leave a null connection here and not crash.
    ScreenPainter()
    {
        dpy = XOpenDisplay(nullptr);
        if (dpy) {
            root = DefaultRootWindow(dpy);
            gc = XCreateGC(dpy, root, 0, nullptr);
        }
    }
    ~ScreenPainter()
    {
        if (dpy) {
            XFreeGC(dpy, gc);
            XCloseDisplay(dpy);
        }
    }
    // Needs an open connection, which initTestCase makes sure of. The XSync returns only after the
    // server has drawn, so a grab on another connection right afterwards finds the new pixels.
    void fill(const QRect &r, quint32 rgb)
    {
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, root, gc, r.x(), r.y(), unsigned(r.width()), unsigned(r.height()));
        XSync(dpy, False);
    }
    void warpPointer(int x, int y)
    {
        // With no source window the move doesn't depend on where the pointer is now; x and y count
        // from the root window's origin.
        XWarpPointer(dpy, None, root, 0, 0, 0, 0, x, y);
        XSync(dpy, False);
    }
    Display *dpy = nullptr;
    Window root = 0;
    GC gc {};
};

// The B, G, R, A bytes of a pixel.
QByteArray pixelAt(const KwPixelBufferRef &buffer, int x, int y)
{
    const auto *p = buffer->row(y) + x * 4;
    return QByteArray(reinterpret_cast<const char *>(p), 4);
}

// The expected bytes for a 0xRRGGBB colour, with alpha fixed at 0xFF: 0x123456 gives 56 34 12 FF.
QByteArray bgra(quint32 rgb)
{
    const char b[4] = {char(rgb & 0xFF), char((rgb >> 8) & 0xFF), char((rgb >> 16) & 0xFF),
                       char(0xFF)};
    return QByteArray(b, 4);
}

// Asks for the main display's number on each call. The third argument is the unique identifier
// that equality goes by, so two devices made here compare equal.
AbstractCaptureDevice mainDevice()
{
    return AbstractCaptureDevice(kCaptureDeviceMainDisplay, x11::mainDisplayID(),
                                 kCaptureDeviceMainDisplay);
}

} // namespace

// The tests share one screen and run in the order they are declared, so what one leaves painted is
// there for the next. Several expect black where they have not painted, which is why many fill
// their patch with black again at the end.
class TestScreenSources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!x11::serverAvailable())
            QSKIP("no X server");
        // A plain dark screen with the pointer in the far corner.
        painter.fill(QRect(0, 0, 3840, 1080), 0x000000);
        painter.warpPointer(3839, 1079);
    }

    void displaysComeFromRandR()
    {
        const QList<AbstractCaptureDevice> devices = KwDesktopImageProvider::availableVideoDevices();
        QVERIFY(!devices.isEmpty());
        QVERIFY(devices.size() <= 15);
        QCOMPARE(devices.first().captureDevice(), x11::mainDisplayID());
        for (const AbstractCaptureDevice &d : devices) {
            QVERIFY(d.captureDevice() != 0);
            QVERIFY(!d.captureName().isEmpty());
            // The identifier is the display number followed by "d", for example 65 gives "65d".
            QCOMPARE(d.uniqueID(), QString::number(d.captureDevice()) + QLatin1Char('d'));
        }
        const auto info = x11::displayInfo(x11::mainDisplayID());
        QVERIFY(info);
        QCOMPARE(displayPixelSize(info->displayID), info->bounds.size());
        // A number that belongs to no display must give an empty size instead of an error.
        QCOMPARE(displayPixelSize(0xFFFFFFF0u), QSize(0, 0));
    }

    void devicesAreEqualByUniqueIdentifier()
    {
        // The first two differ in name and number but share the identifier; the third matches the
        // first in everything but the identifier. Only the identifier may decide.
        const AbstractCaptureDevice a(QStringLiteral("one"), 1, QStringLiteral("same"));
        const AbstractCaptureDevice b(QStringLiteral("two"), 2, QStringLiteral("same"));
        const AbstractCaptureDevice c(QStringLiteral("one"), 1, QStringLiteral("other"));
        QVERIFY(a.isEqual(b));
        QVERIFY(a == b);
        QVERIFY(!(a == c));
    }

    void patternComesBackInPixelOrder()
    {
        // The colour has three different bytes, so swapped channels would show. The second patch
        // lies far to the right and down, where a wrong row length or a cut-off frame would show.
        painter.fill(QRect(100, 50, 40, 30), 0x123456);
        painter.fill(QRect(3000, 1000, 10, 10), 0xFF8000);

        KwDesktopImageProvider source;
        // Without the pointer the frame depends only on what was painted.
        source.setShowCursor(false);
        QVERIFY(!source.getCurrentImage()); // nothing before the first frame
        source.setActiveVideoDevice(mainDevice());
        const auto info = x11::displayInfo(x11::mainDisplayID());
        QCOMPARE(source.width(), qint64(info->bounds.width()));
        QCOMPARE(source.height(), qint64(info->bounds.height()));

        QVERIFY(testsupport::waitFor([&] { return source.getCurrentImage() != nullptr; }));
        const KwPixelBufferRef frame = source.getCurrentImage();
        QCOMPARE(frame->width(), info->bounds.width());
        QCOMPARE(frame->height(), info->bounds.height());
        QVERIFY(frame->captureTime() > 0);
        QCOMPARE(pixelAt(frame, 100, 50), bgra(0x123456));
        // The last pixel of the patch: 100 + 40 - 1 = 139 and 50 + 30 - 1 = 79. The next two
        // checks lie just outside it, so a shift by one pixel fails.
        QCOMPARE(pixelAt(frame, 139, 79), bgra(0x123456));
        QCOMPARE(pixelAt(frame, 140, 80), bgra(0x000000));
        QCOMPARE(pixelAt(frame, 99, 50), bgra(0x000000));
        QCOMPARE(pixelAt(frame, 3005, 1005), bgra(0xFF8000));
    }

    void unchangedScreenRepeatsTheFrame()
    {
        KwDesktopImageProvider source;
        source.setShowCursor(false);
        source.setActiveVideoDevice(mainDevice());
        QVERIFY(testsupport::waitFor([&] { return source.getCurrentImage() != nullptr; }));
        // Holding this reference keeps the buffer from being refilled, which the comparisons below
        // depend on.
        const KwPixelBufferRef first = source.getCurrentImage();
        const quint64 delivered = source.deliveredFrames();
        QTest::qWait(300); // about nine frame times at 30 frames per second
        const KwPixelBufferRef again = source.getCurrentImage();
        // Compares addresses, not contents: the very same buffer must come back, and the counter
        // must show that no further frame was delivered meanwhile.
        QCOMPARE(again.get(), first.get());
        QCOMPARE(source.deliveredFrames(), delivered);

        // A change makes a new frame; the frame still held keeps its own picture.
        painter.fill(QRect(200, 200, 20, 20), 0x00FF00);
        // Waits for a different buffer, since the old frame stays current until the change has
        // been grabbed.
        QVERIFY(testsupport::waitFor([&] { return source.getCurrentImage() != first; }));
        const KwPixelBufferRef changed = source.getCurrentImage();
        QCOMPARE(pixelAt(changed, 210, 210), bgra(0x00FF00));
        QCOMPARE(pixelAt(first, 210, 210), bgra(0x000000));
        painter.fill(QRect(200, 200, 20, 20), 0x000000);
    }

    void changesOutsideTheDisplayAreIgnored()
    {
        // Covers only part of the screen, so the same kind of fill can be tried outside and inside
        // the area.
        auto grabber = X11ScreenGrabber::create(QRect(0, 0, 640, 480));
        QVERIFY(grabber);
        if (!grabber->tracksDamage())
            QSKIP("the server has no DAMAGE extension");
        grabber->setShowCursor(false);
        // The first call gives a frame although nothing was painted since creation; the second
        // shows that nothing is left pending. Only from this state do the checks below say
        // something about the fills.
        QVERIFY(grabber->grabIfChanged());
        QVERIFY(!grabber->grabIfChanged());
        painter.fill(QRect(1000, 600, 10, 10), 0x0000FF);
        QVERIFY(!grabber->grabIfChanged());
        // Covers x 600 to 609 and y 400 to 409, inside the 640 x 480 area.
        painter.fill(QRect(600, 400, 10, 10), 0x0000FF);
        const KwPixelBufferRef frame = grabber->grabIfChanged();
        QVERIFY(frame);
        QCOMPARE(pixelAt(frame, 605, 405), bgra(0x0000FF));
        painter.fill(QRect(600, 400, 10, 10), 0x000000);
    }

    void framesShareMemoryWithoutCopies()
    {
        auto grabber = X11ScreenGrabber::create(QRect(0, 0, 320, 240));
        QVERIFY(grabber);
        QVERIFY(grabber->usesSharedMemory());
        grabber->setShowCursor(false);
        // Calling grab() takes a frame whether or not the screen changed, so two frames can be had
        // from a still screen.
        KwPixelBufferRef a = grabber->grab();
        KwPixelBufferRef b = grabber->grab();
        QVERIFY(a && b);
        QVERIFY(a->baseAddress() != b->baseAddress()); // a held buffer is never refilled
        QCOMPARE(grabber->buffersInUse(), 2);
        // Only an address to compare with later; it is not read through after the frame is
        // released.
        const std::uint8_t *memoryOfA = a->baseAddress();
        // Dropping the last reference gives the memory back to the pool, so the count falls from 2
        // to 1.
        a.reset();
        QCOMPARE(grabber->buffersInUse(), 1);
        const KwPixelBufferRef c = grabber->grab();
        QCOMPARE(c->baseAddress(), memoryOfA); // released memory is reused
        // Buffers outlive their grabber.
        grabber.reset();
        // Reading a pixel after the grabber is gone shows that the frame keeps its memory alive by
        // itself.
        QCOMPARE(pixelAt(c, 0, 0), bgra(0x000000));
    }

    void aChangeWaitsForAFreeBuffer()
    {
        auto grabber = X11ScreenGrabber::create(QRect(0, 0, 64, 64));
        QVERIFY(grabber);
        if (!grabber->usesSharedMemory() || !grabber->tracksDamage())
            QSKIP("the server has no MIT-SHM or DAMAGE extension");
        grabber->setShowCursor(false);
        // Takes the first frame, so that the fill further down is the only change waiting.
        QList<KwPixelBufferRef> held {grabber->grabIfChanged()};
        QVERIFY(held.first());
        // Frames held elsewhere (queued for compression) use up every buffer.
        while (const KwPixelBufferRef frame = grabber->grab()) {
            held.append(frame);
            // Stops the test if the pool never runs out; otherwise the loop would go on taking
            // memory.
            QVERIFY(held.size() < 64);
        }
        painter.fill(QRect(10, 10, 4, 4), 0xC0FFEE);
        // The change is there but no buffer is, so the call gives nothing. It must not mark the
        // change as handled, or the grab below would miss it.
        QVERIFY(!grabber->grabIfChanged());

        // Once a buffer is free again the change is not lost.
        held.removeFirst();
        const KwPixelBufferRef frame = grabber->grabIfChanged();
        QVERIFY(frame);
        QCOMPARE(pixelAt(frame, 11, 11), bgra(0xC0FFEE));
        QVERIFY(!grabber->grabIfChanged());
        painter.fill(QRect(10, 10, 4, 4), 0x000000);
    }

    void pointerIsDrawnWhenAsked()
    {
        painter.warpPointer(500, 500);
        // The area starts at (400, 400), so the pointer at (500, 500) falls on (100, 100) of the
        // frame, in the middle of the 80 to 119 square scanned below.
        auto grabber = X11ScreenGrabber::create(QRect(400, 400, 200, 200));
        QVERIFY(grabber);
        if (!grabber->tracksCursor())
            QSKIP("the server has no XFixes");
        grabber->setShowCursor(true);
        // The two grabs differ only in the cursor setting, so any differing pixel belongs to the
        // pointer.
        const KwPixelBufferRef with = grabber->grab();
        grabber->setShowCursor(false);
        const KwPixelBufferRef without = grabber->grab();
        int differing = 0;
        for (int y = 80; y < 120; ++y)
            for (int x = 80; x < 120; ++x)
                differing += pixelAt(with, x, y) != pixelAt(without, x, y) ? 1 : 0;
        // The pointer's shape is up to the server, so no exact number of pixels is expected.
        QVERIFY(differing > 0);
        for (int y = 80; y < 120; ++y)
            for (int x = 80; x < 120; ++x)
                QCOMPARE(pixelAt(without, x, y), bgra(0x000000));

        // Moving the pointer over an unchanged screen makes a new frame.
        grabber->setShowCursor(true);
        // Takes a frame with the pointer shown, and the next line makes sure nothing is pending,
        // so the frame after the move can only come from the move.
        QVERIFY(grabber->grab());
        QVERIFY(!grabber->grabIfChanged());
        // Moves to (120, 120) within the area, so the pointer is still in view.
        painter.warpPointer(520, 520);
        QVERIFY(grabber->grabIfChanged());
        // Back to the far corner, out of the way of the tests that follow.
        painter.warpPointer(3839, 1079);
    }

    void reusedBuffersCatchUpWithEveryChange_data()
    {
        QTest::addColumn<X11ScreenGrabber::Copy>("copy");
        QTest::addColumn<X11ScreenGrabber::Copy>("reference");
        // Each way of copying is checked against the other, so a mistake made by only one of them
        // can't hide in the reference.
        QTest::newRow("composite") << X11ScreenGrabber::Copy::Composite << X11ScreenGrabber::Copy::Plain;
        QTest::newRow("plain") << X11ScreenGrabber::Copy::Plain << X11ScreenGrabber::Copy::Composite;
    }

    // A buffer taken again from the pool holds an older frame: the grab brings it up to date
    // with every change since that frame (not only the last one) and drops the pointer drawn
    // into it. Each frame equals, byte for byte, a whole grab of the same screen made the other
    // way (the server's opaque copy against a plain copy made opaque by us).
    void reusedBuffersCatchUpWithEveryChange()
    {
        QFETCH(X11ScreenGrabber::Copy, copy);
        QFETCH(X11ScreenGrabber::Copy, reference);
        painter.warpPointer(3839, 1079);
        const QRect area(0, 0, 256, 128);
        auto grabber = X11ScreenGrabber::create(area, copy);
        QVERIFY(grabber);
        if (!grabber->usesSharedMemory() || !grabber->tracksDamage() || !grabber->tracksCursor())
            QSKIP("the server has no MIT-SHM, DAMAGE or XFixes extension");
        // The test server (24-bit, shared pixmaps) offers the composite path.
        QCOMPARE(grabber->usesComposite(), copy == X11ScreenGrabber::Copy::Composite);
        // The pointer starts outside the area, so it is not in the first frames although it is
        // switched on.
        grabber->setShowCursor(true);
        // Counts the rows that differ from a fresh grab without the pointer. A new grabber has no
        // older frame to build on, so its picture is complete. Rows are compared over 256 * 4 =
        // 1024 bytes, alpha included. The screen must not have changed since the frame was taken,
        // or the comparison means nothing.
        const auto rowsDiffering = [&](const KwPixelBufferRef &frame) {
            auto fresh = X11ScreenGrabber::create(area, reference);
            fresh->setShowCursor(false);
            const KwPixelBufferRef whole = fresh->grab();
            int differing = 0;
            for (int y = 0; y < area.height(); ++y)
                differing += std::memcmp(frame->row(y), whole->row(y), std::size_t(area.width()) * 4) != 0;
            return differing;
        };

        KwPixelBufferRef a = grabber->grab();
        QVERIFY(a);
        const std::uint8_t *memoryOfA = a->baseAddress();
        painter.fill(QRect(20, 10, 30, 5), 0x804020);
        // The first frame is still held, so this one has to go into other memory.
        KwPixelBufferRef b = grabber->grabIfChanged();
        QVERIFY(b);
        QVERIFY(b->baseAddress() != memoryOfA);
        // Released only now, so its memory is free for the next grab while it still shows the
        // screen before both fills.
        a.reset();
        painter.fill(QRect(100, 90, 8, 8), 0x20A0F0);
        KwPixelBufferRef c = grabber->grabIfChanged();
        QVERIFY(c);
        QCOMPARE(c->baseAddress(), memoryOfA); // A's memory, two changes behind
        // This patch was painted before the previous grab. A grabber that copied only the latest
        // change would leave it black here.
        QCOMPARE(pixelAt(c, 25, 12), bgra(0x804020));
        QCOMPARE(pixelAt(c, 101, 91), bgra(0x20A0F0));
        QCOMPARE(rowsDiffering(c), 0);

        // The pointer drawn into B's memory goes once the pointer has left.
        painter.warpPointer(60, 60);
        // The address is noted before the release. The other buffer is still held, so the next
        // grab has to come back to this one.
        const std::uint8_t *memoryOfB = b->baseAddress();
        b.reset();
        KwPixelBufferRef d = grabber->grabIfChanged();
        QVERIFY(d);
        QCOMPARE(d->baseAddress(), memoryOfB);
        // The reference has no pointer, so the rows that differ are those it was drawn into.
        QVERIFY(rowsDiffering(d) > 0); // the pointer is in it
        // Frees the other buffer while the one with the pointer stays held, so the next grab goes
        // into memory the pointer was never drawn into.
        c.reset();
        painter.warpPointer(3839, 1079);
        KwPixelBufferRef e = grabber->grabIfChanged();
        QVERIFY(e);
        QCOMPARE(rowsDiffering(e), 0);
        d.reset(); // E still holds A's memory: the next grab goes into B's, pointer and all
        // Uses grab() because nothing has changed since the last frame and grabIfChanged() would
        // give none. The buffer holds the pointer from its previous use, and the zero below shows
        // it was removed.
        const KwPixelBufferRef f = grabber->grab();
        QVERIFY(f);
        QCOMPARE(f->baseAddress(), memoryOfB);
        QCOMPARE(rowsDiffering(f), 0);
        e.reset();
        // A buffer is free again after the release above, so getting nothing here means that no
        // change is pending, not that the pool is empty.
        QVERIFY(!grabber->grabIfChanged());

        painter.fill(QRect(0, 0, 256, 128), 0x000000);
    }

    void stillImageSourceRateRules()
    {
        DesktopCGImageProvider source;
        QCOMPARE(source.videoCaptureFPS(), 24.0);
        // No timer exists until a device is set.
        QVERIFY(!source.timer());
        QVERIFY(!source.getCurrentImage());

        painter.fill(QRect(10, 10, 8, 8), 0xABCDEF);
        source.setActiveVideoDevice(mainDevice());
        // A reference of our own, so the old timer can still be compared and asked after the
        // source has replaced it.
        const core::DispatchTimerPtr timer = source.timer();
        QVERIFY(timer);
        source.setVideoCaptureFPS(24);
        QCOMPARE(source.timer(), timer); // the same rate restarts nothing
        source.setVideoCaptureFPS(10);
        // A new rate gives a new timer, and the old one must be cancelled, or both would go on
        // firing.
        QVERIFY(source.timer() != timer);
        QVERIFY(timer->isCancelled());

        QVERIFY(testsupport::waitFor([&] { return source.getCurrentImage() != nullptr; }));
        const KwPixelBufferRef a = source.getCurrentImage();
        const KwPixelBufferRef b = source.getCurrentImage();
        // Unlike KwDesktopImageProvider, which hands out the same buffer while the screen is
        // unchanged.
        QVERIFY(a.get() != b.get()); // every call converts into a new buffer
        QCOMPARE(a->width(), int(source.width()));
        QCOMPARE(pixelAt(a, 12, 12), bgra(0xABCDEF));

        const core::DispatchTimerPtr running = source.timer();
        // Clearing the device must cancel the running timer as well as drop it.
        source.setActiveVideoDevice(std::nullopt);
        QVERIFY(!source.timer());
        QVERIFY(running->isCancelled());
    }

    void stillImageConversion()
    {
        QImage image(3, 2, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        image.setPixel(0, 0, 0x00112233); // alpha 0 is skipped
        // Half transparent, yet the colour is expected back unblended with alpha 0xFF: 0x80445566
        // becomes 66 55 44 FF.
        image.setPixel(2, 1, 0x80445566);
        const KwPixelBufferRef buffer = DesktopCGImageProvider::pixelBufferFromCGImage(image);
        QVERIFY(buffer);
        QCOMPARE(buffer->width(), 3);
        QCOMPARE(buffer->height(), 2);
        QCOMPARE(pixelAt(buffer, 0, 0), bgra(0x112233));
        QCOMPARE(pixelAt(buffer, 2, 1), bgra(0x445566));
        // A null image gives no buffer at all, not an empty one.
        QVERIFY(!DesktopCGImageProvider::pixelBufferFromCGImage(QImage()));
    }

    void virtualMonitorIsADisplay()
    {
        // Started before the monitor is added, or the change could pass unnoticed.
        QVERIFY(ScreenParametersWatcher::sharedInstance().start());
        std::atomic<int> changes {0};
        auto &center = core::NotificationCenter::defaultCenter();
        const core::ObserverToken token = center.addObserver(
            kScreenParametersDidChangeNotification,
            [&changes](const core::Notification &) { ++changes; });
        // The observer writes to the local counter, so it has to be removed before the counter
        // goes, also when a check fails and returns early. Guards run in reverse order: the
        // monitor is deleted first, then the observer.
        auto removeObserver = qScopeGuard([&] { center.removeObserver(token); });
        QProcess xrandr;
        // The geometry reads width in pixels/millimetres x height in pixels/millimetres + x + y:
        // 1280 x 720 pixels at (1920, 0). The output "none" makes it a monitor without a physical
        // output.
        xrandr.start(QStringLiteral("xrandr"),
                     {QStringLiteral("--setmonitor"), QStringLiteral("TavloTestMonitor"),
                      QStringLiteral("1280/338x720/190+1920+0"), QStringLiteral("none")});
        // Also covers a missing xrandr program, since a process that didn't start makes the wait
        // fail.
        if (!xrandr.waitForFinished(5000) || xrandr.exitCode() != 0)
            QSKIP("xrandr cannot add a monitor here");
        // Set up only after the monitor was added. It deletes the monitor on every way out, so
        // later tests don't find an extra display.
        auto cleanup = qScopeGuard([] {
            QProcess::execute(QStringLiteral("xrandr"),
                              {QStringLiteral("--delmonitor"), QStringLiteral("TavloTestMonitor")});
        });
        std::optional<AbstractCaptureDevice> virtualDevice;
        for (const AbstractCaptureDevice &d : KwDesktopImageProvider::availableVideoDevices()) {
            // Searched by name, because the display number is not known beforehand.
            if (d.captureName() == QLatin1String("TavloTestMonitor"))
                virtualDevice = d;
        }
        QVERIFY(virtualDevice);
        // The notification comes in some time after xrandr has ended, so it is waited for.
        QVERIFY(testsupport::waitFor([&] { return changes.load() > 0; }, 5000));
        // Painted at the monitor's origin, so screen position (1920, 0) must turn up as (0, 0) in
        // the frame, and (16, 16) is the first pixel diagonally past the patch.
        painter.fill(QRect(1920, 0, 16, 16), 0x336699);

        KwDesktopImageProvider source;
        source.setShowCursor(false);
        source.setActiveVideoDevice(virtualDevice);
        QCOMPARE(source.width(), qint64(1280));
        QCOMPARE(source.height(), qint64(720));
        QVERIFY(testsupport::waitFor([&] { return source.getCurrentImage() != nullptr; }));
        const KwPixelBufferRef frame = source.getCurrentImage();
        QCOMPARE(frame->width(), 1280);
        QCOMPARE(frame->height(), 720);
        QCOMPARE(pixelAt(frame, 0, 0), bgra(0x336699));
        QCOMPARE(pixelAt(frame, 16, 16), bgra(0x000000));
        // Adding a monitor must not move the main display away from the screen's origin.
        QCOMPARE(x11::displayInfo(x11::mainDisplayID())->bounds.topLeft(), QPoint(0, 0));
    }

    void stoppingKeepsTheDeviceAndDropsTheFrame()
    {
        KwDesktopImageProvider source;
        source.setShowCursor(false);
        source.setActiveVideoDevice(mainDevice());
        QVERIFY(testsupport::waitFor([&] { return source.getCurrentImage() != nullptr; }));
        // Passing no device stops the stream and drops the frame, but the last device can still be
        // read, so a caller can start it again.
        source.setActiveVideoDevice(std::nullopt);
        QVERIFY(!source.isStreaming());
        QVERIFY(!source.getCurrentImage());
        QVERIFY(source.activeVideoDevice());
        QCOMPARE(*source.activeVideoDevice(), mainDevice());

        KwDesktopImageProvider unknown;
        // A display number that doesn't exist must leave the source stopped with size 0.
        unknown.setActiveVideoDevice(AbstractCaptureDevice(QStringLiteral("gone"), 0xFFFFFFF0u,
                                                           QStringLiteral("gone")));
        QVERIFY(!unknown.isStreaming());
        QCOMPARE(unknown.width(), qint64(0));
    }

private:
    // One connection for the whole class, opened with the test object and closed with it.
    ScreenPainter painter;
};

TAVLO_TEST_MAIN(TestScreenSources)
#include "tst_screensources.moc"
