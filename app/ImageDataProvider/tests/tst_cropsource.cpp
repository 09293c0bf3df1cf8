// The rectangle source under Xvfb: the selection view spans rectangles, the selection windows
// cover the screens and go away, and the chosen rectangle is what gets captured.
#include "ImageDataProvider/CropDesktopProvider.h"
#include "ImageDataProvider/X11Support.h"
#include "TestSupport.h"
#include "core/Log.h"
#include <QApplication>
#include <QScreen>
#include <QtTest>
// Xlib last: its macros (Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
#undef Bool
#undef Status

namespace {

// Keeps each reported rectangle in order, so a test can check the number of calls as well as the
// value.
struct RecordingDelegate : DrawMouseBoxViewDelegate
{
    QList<QRect> rects;
    void drawMouseBoxView(DrawMouseBoxView *, const QRect &rect) override { rects.append(rect); }
};

// Paints on the root window over a connection of its own. A default graphics context is clipped by
// child windows, so a window still mapped over the area would keep the colour off the root.
void fillRoot(const QRect &r, unsigned long rgb)
{
    Display *dpy = XOpenDisplay(nullptr);
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, r.x(), r.y(), unsigned(r.width()),
                   unsigned(r.height()));
    // Waits until the server has carried out the fill, so a grab made after this function returns
    // can see it.
    XSync(dpy, False);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
}

// Plays a whole drag in the view's own coordinates. The move event is built by hand to say that no
// button changed (NoButton) while the left one is held down.
void drag(QWidget *view, QPoint from, QPoint to)
{
    QTest::mousePress(view, Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), view->mapToGlobal(QPointF(to)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(view, &move);
    QTest::mouseRelease(view, Qt::LeftButton, {}, to);
}

} // namespace

class TestCropSource : public QObject
{
    Q_OBJECT

private slots:
    // A skip here skips the whole class, so the tests below may take an X server and the xcb
    // platform for granted.
    void initTestCase()
    {
        if (!x11::serverAvailable() || QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server");
    }

    void viewSpansTheDraggedRectangle_data()
    {
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::addColumn<QRect>("rect");
        // The rectangle is 110 - 10 = 100 wide and 70 - 20 = 50 high, so the far corner point
        // itself lies just outside it. The other rows drag between the same corners in other
        // directions and must give the same normalized rectangle.
        QTest::newRow("down right") << QPoint(10, 20) << QPoint(110, 70) << QRect(10, 20, 100, 50);
        QTest::newRow("up left") << QPoint(110, 70) << QPoint(10, 20) << QRect(10, 20, 100, 50);
        QTest::newRow("down left") << QPoint(110, 20) << QPoint(10, 70) << QRect(10, 20, 100, 50);
    }

    void viewSpansTheDraggedRectangle()
    {
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        QFETCH(QRect, rect);
        RecordingDelegate delegate;
        DrawMouseBoxView view;
        view.resize(200, 200);
        view.setDelegate(&delegate);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        drag(&view, from, to);
        // Comparing the whole list also fails when one drag reports twice.
        QCOMPARE(delegate.rects, QList<QRect> {rect});
        QCOMPARE(view.selection(), rect);
    }

    void selectedRectangleIsCaptured()
    {
        auto source = CropDesktopProvider::create();
        QVERIFY(source);
        QCOMPARE(source->maxFrameRate(), 60.0);

        QList<QPair<qint64, qint64>> sizes;
        source->setDisplayAndCropRect([&sizes](qint64 w, qint64 h) { sizes.append({w, h}); });
        const QList<QWidget *> windows = source->selectionWindows();
        QCOMPARE(windows.size(), QGuiApplication::screens().size());
        QVERIFY(QTest::qWaitForWindowExposed(windows.first()));
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::CrossCursor);

        auto *view = windows.first()->findChild<DrawMouseBoxView *>();
        QVERIFY(view);
        // The points are meant in screen coordinates, while the view takes its own, so the
        // window's origin is subtracted.
        const QPoint origin = windows.first()->geometry().topLeft();
        drag(view, QPoint(300, 200) - origin, QPoint(400, 280) - origin);
        QCOMPARE(sizes.size(), 1);
        // 400 - 300 = 100 and 280 - 200 = 80.
        QCOMPARE(sizes.first(), (QPair<qint64, qint64>(100, 80)));
        QCOMPARE(source->width(), sizes.first().first);
        QCOMPARE(source->height(), sizes.first().second);
        QCOMPARE(source->cropRect().topLeft(), QPoint(300, 200));
        // The windows may go away only after the event loop has run, hence a wait instead of a
        // direct check.
        QVERIFY(testsupport::waitFor([&] { return source->selectionWindows().isEmpty(); }));
        QVERIFY(!QGuiApplication::overrideCursor());
        // The screen as it is once the selection windows are gone.
        QTest::qWait(100);
        fillRoot(QRect(0, 0, 3840, 1080), 0x000000);
        // Painted after the black fill, which would otherwise cover it. It marks only the top left
        // 50 x 40 of the 100 x 80 selection.
        fillRoot(QRect(300, 200, 50, 40), 0x2468AC);

        core::ConsoleCapture console;
        source->startRecording();
        // One sixtieth of a second is 0.016667. The comparison stops before the size, so only the
        // rate and the origin are pinned down.
        QVERIFY(console.lines().first().startsWith(
            QStringLiteral("Minimum Frame Duration: 0.016667, Crop Rect: {{300, 200}, {")));
        // Starting again while running must only log a line.
        source->startRecording();
        QCOMPARE(console.lines().last(), QStringLiteral("Capture Session is running"));

        // Atomic, so that the handler may also be called on another thread.
        std::atomic<int> samples {0};
        source->setSampleBufferHandler([&samples](const KwPixelBufferRef &) { ++samples; });
        // Lands at (40, 30) to (43, 33) of the frame, clear of the pixel checked below.
        fillRoot(QRect(340, 230, 4, 4), 0xFFFFFF); // a change inside the rectangle
        QVERIFY(testsupport::waitFor([&] { return source->getCurrentImage() != nullptr; }));
        const KwPixelBufferRef frame = source->getCurrentImage();
        QCOMPARE(frame->width(), int(source->width()));
        QCOMPARE(frame->height(), int(source->height()));
        // Four bytes per pixel: frame position (10, 10) is screen position (310, 210), inside the
        // mark.
        const std::uint8_t *px = frame->row(10) + 10 * 4;
        // 0x2468AC is red 0x24, green 0x68, blue 0xAC, and blue comes first in memory.
        QCOMPARE(int(px[0]), 0xAC);
        QCOMPARE(int(px[1]), 0x68);
        QCOMPARE(int(px[2]), 0x24);
        QVERIFY(samples.load() >= 1);
        source->stopRecording();
        QVERIFY(!source->isRecording());
    }
};

TAVLO_GUI_TEST_MAIN(TestCropSource)
#include "tst_cropsource.moc"
