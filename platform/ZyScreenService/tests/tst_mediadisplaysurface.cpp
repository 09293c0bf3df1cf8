// The display surface: readiness, the failed state, newest-picture-wins, and the window that
// shows it.
#include "TestSupport.h"
#include "ZyScreenService/KwMediaDisplaySurface.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

namespace {
KwMediaSampleBuffer sample(int w, int h, std::uint32_t colour)
{
    KwMediaSampleBuffer s;
    s.image = KwPixelBuffer::create(w, h);
    for (int y = 0; y < h; ++y) {
        auto *row = reinterpret_cast<std::uint32_t *>(s.image->row(y));
        for (int x = 0; x < w; ++x)
            row[x] = colour;
    }
    s.size = QSize(w, h);
    return s;
}
} // namespace

class TestMediaDisplaySurface : public QObject
{
    Q_OBJECT

private slots:
    void newestPictureWins()
    {
        KwMediaDisplaySurface surface;
        QCOMPARE(surface.status(), KwMediaDisplaySurface::StatusUnknown);
        QVERIFY(surface.isReadyForMoreMediaData());
        QVERIFY(surface.snapshot().isNull());
        surface.enqueue(sample(64, 36, 0xffff0000));
        surface.enqueue(sample(32, 18, 0xff00ff00));
        QCOMPARE(surface.status(), KwMediaDisplaySurface::StatusRendering);
        QCOMPARE(surface.currentSize(), QSize(32, 18));
        QCOMPARE(surface.snapshot().pixel(5, 5), QColor(0, 255, 0).rgb());
        QCOMPARE(surface.enqueuedCount(), std::int64_t(2));
        surface.flush();
        QVERIFY(surface.snapshot().isNull());
    }

    // A buffer that cannot be shown fails the surface for good; it then takes nothing.
    void failedSurfaceStaysFailed()
    {
        KwMediaDisplaySurface surface;
        surface.enqueue(sample(16, 16, 0xff0000ff));
        KwMediaSampleBuffer empty;
        empty.size = QSize(16, 16);
        surface.enqueue(empty);
        QCOMPARE(surface.status(), KwMediaDisplaySurface::StatusFailed);
        QVERIFY(!surface.isReadyForMoreMediaData());
        surface.enqueue(sample(8, 8, 0xffffffff));
        QCOMPARE(surface.enqueuedCount(), std::int64_t(1));
    }

    // A view that falls behind makes the surface not ready until it draws again.
    void readinessFollowsTheView()
    {
        auto surface = std::make_shared<KwMediaDisplaySurface>();
        KwMediaDisplayWindow window(surface);
        window.resize(160, 160);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        surface->enqueue(sample(64, 36, 0xff112233));
        QVERIFY(testsupport::waitFor([&] { return surface->isReadyForMoreMediaData(); }));
        // Without event processing the window cannot draw: after a few pictures the surface
        // says it is not ready.
        for (int i = 0; i < 3; ++i)
            surface->enqueue(sample(64, 36, 0xff445566));
        QVERIFY(!surface->isReadyForMoreMediaData());
        QVERIFY(testsupport::waitFor([&] { return surface->isReadyForMoreMediaData(); }));
        // What the window shows is the newest picture, letterboxed in black.
        QTest::qWait(50);
        const QImage shown = window.screen()->grabWindow(window.winId()).toImage();
        QVERIFY(!shown.isNull());
        QCOMPARE(QColor(shown.pixel(80, 80)).rgb(), QColor(0x44, 0x55, 0x66).rgb());
        QCOMPARE(QColor(shown.pixel(80, 2)).rgb(), QColor(Qt::black).rgb());
    }
};

TAVLO_GUI_TEST_MAIN(TestMediaDisplaySurface)
#include "tst_mediadisplaysurface.moc"
