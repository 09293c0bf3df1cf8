// The session's virtual display on a private Xvfb screen (3840x1080, its own monitor narrowed
// to 1920x1080 at the origin): enabling adds a monitor beside the main one and hands its
// identifier to the block once, a second after it appeared; a window placed there is captured
// by the still-image source; disabling removes it. Also the restart rule for reconfigurations
// of the captured display, and that a display we did not make is never taken for ours.
#include "SessionFixtures.h"
#include "ImageDataProvider/DesktopCGImageProvider.h"
#include "ImageDataProvider/X11Support.h"
#include "SolvaneOSXUtility/KwDisplayReconfiguration.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "TestSupport.h"
#include <QProcess>
#include <QWidget>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

using privateservers::xrandr;

void narrowMainMonitor()
{
    xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TEST-MAIN")});
    xrandr({QStringLiteral("--setmonitor"), QStringLiteral("TEST-MAIN"), QStringLiteral("1920/508x1080/286+0+0"),
            QStringLiteral("screen")});
}

std::optional<x11::DisplayInfo> displayNamed(const QString &name)
{
    for (const x11::DisplayInfo &d : x11::activeDisplays(64))
        if (d.name == name)
            return d;
    return std::nullopt;
}

} // namespace

class TestVirtualDisplay : public QObject
{
    Q_OBJECT

    KwAVSessionUtility &session = KwAVSessionUtility::sharedInstance();

private slots:
    void initTestCase()
    {
        if (!x11::serverAvailable())
            QSKIP("no X server (run inside scripts/with-test-services)");
        narrowMainMonitor();
        QVERIFY(displayNamed(QStringLiteral("TEST-MAIN")));
        QVERIFY(session.framebufferService() != 0); // looked up at creation
        QVERIFY(session.framebufferConnect() != 0);
    }

    void cleanupTestCase()
    {
        session.disableFrameBuffer();
        xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TEST-MAIN")});
    }

    void enableHandsTheIdentifierOnceASecondLater()
    {
        const quint32 connection = session.framebufferConnect();
        testsupport::ClockDriver clock;
        QList<quint32> calls;
        session.enableFrameBuffer([&](quint32 display) { calls.append(display); });
        QVERIFY(testsupport::waitFor([&] { return session.ourDisplay() != 0; }));
        QTest::qWait(200); // every callback of this change has come
        const std::optional<x11::DisplayInfo> virtualDisplay = displayNamed(QStringLiteral("TAVLO-VIRTUAL"));
        QVERIFY(virtualDisplay);
        QCOMPARE(session.ourDisplay(), virtualDisplay->displayID);
        QCOMPARE(virtualDisplay->bounds, QRect(1920, 0, 1920, 1080)); // beside, not mirrored
        QCOMPARE(displayNamed(QStringLiteral("TEST-MAIN"))->bounds, QRect(0, 0, 1920, 1080));

        clock.advance(999ms, 1ms);
        QVERIFY(calls.isEmpty());
        clock.advance(1ms, 1ms);
        QCOMPARE(calls, QList<quint32>{virtualDisplay->displayID});
        clock.advance(3s, 100ms);
        QCOMPARE(calls.size(), 1); // several callbacks, one call

        // Enabling again: the same connection, a new block, one call.
        QList<quint32> again;
        session.enableFrameBuffer([&](quint32 display) { again.append(display); });
        QCOMPARE(session.framebufferConnect(), connection);
        QTest::qWait(300);
        clock.advance(1s, 100ms);
        QCOMPARE(again, QList<quint32>{virtualDisplay->displayID});
        QCOMPARE(calls.size(), 1);
    }

    void aWindowThereIsCapturedByTheStillImageSource()
    {
        const std::optional<x11::DisplayInfo> virtualDisplay = displayNamed(QStringLiteral("TAVLO-VIRTUAL"));
        QVERIFY(virtualDisplay);
        QWidget window;
        window.setWindowFlag(Qt::FramelessWindowHint);
        window.setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(250, 20, 30));
        window.setPalette(palette);
        window.setGeometry(virtualDisplay->bounds.x() + 200, 200, 400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        DesktopCGImageProvider source;
        source.setVideoCaptureFPS(30);
        source.setActiveVideoDevice(AbstractCaptureDevice(kCaptureDeviceVirtualFramebuffer,
                                                          virtualDisplay->displayID, QStringLiteral("virtual")));
        QCOMPARE(source.width(), 1920);
        QCOMPARE(source.height(), 1080);
        auto pixel = [](const KwPixelBufferRef &frame, int x, int y) {
            return reinterpret_cast<const std::uint32_t *>(frame->row(y))[x] & 0xFFFFFF;
        };
        KwPixelBufferRef frame;
        QVERIFY(testsupport::waitFor([&] {
            frame = source.getCurrentImage();
            return frame && pixel(frame, 400, 350) == 0xFA141Eu; // BGRA: red 250, green 20, blue 30
        }));
        QVERIFY(pixel(frame, 100, 100) != 0xFA141Eu); // the rest of the display is not the window
        source.setActiveVideoDevice(std::nullopt);
    }

    void disableRemovesTheDisplay()
    {
        QVERIFY(displayNamed(QStringLiteral("TAVLO-VIRTUAL")));
        session.disableFrameBuffer();
        QCOMPARE(session.ourDisplay(), 0u);
        QVERIFY(!displayNamed(QStringLiteral("TAVLO-VIRTUAL")));
        QCOMPARE(displayNamed(QStringLiteral("TEST-MAIN"))->bounds, QRect(0, 0, 1920, 1080));
    }

    void aDisplayWeDidNotMakeIsNotTakenForOurs()
    {
        // Without a serial number and beside the main one, like ours, and over it: left alone.
        xrandr({QStringLiteral("--setmonitor"), QStringLiteral("OTHER-VIRTUAL"), QStringLiteral("800/211x600/159+0+0"),
                QStringLiteral("none")});
        auto remove = qScopeGuard([] { xrandr({QStringLiteral("--delmonitor"), QStringLiteral("OTHER-VIRTUAL")}); });
        QVERIFY(displayNamed(QStringLiteral("OTHER-VIRTUAL")));
        QTest::qWait(500);
        QCOMPARE(session.ourDisplay(), 0u);
        QCOMPARE(displayNamed(QStringLiteral("OTHER-VIRTUAL"))->bounds, QRect(0, 0, 800, 600)); // not moved
    }

    void restartsOnlyForAllThreeFlagsOfTheCapturedDisplay()
    {
        auto source = std::make_shared<FakeTransmitters>();
        source->single = std::make_shared<RecordingReceiver>();
        session.setTransmitterSource(source);
        int made = 0;
        session.setProviderFactory([&made](const AbstractCaptureDevice &) {
            ++made;
            return std::make_shared<FixedPictureProvider>(QSize(640, 480));
        });
        auto restore = qScopeGuard([this] {
            session.stopCapture();
            session.setProviderFactory(nullptr);
        });
        const quint32 captured = 4242;
        session.startCapture(AbstractCaptureDevice(kCaptureDeviceMainDisplay, captured, QStringLiteral("main")), 3);
        QCOMPARE(made, 1);

        struct Case { quint32 display; quint32 flags; int restarts; };
        const Case cases[] = {
            {captured, 0x2 | 0x8, 0},            // moved and mode, no shape change
            {captured, 0x2 | 0x1000, 0},
            {captured, 0x8 | 0x1000, 0},
            {captured, 0x100A, 1},               // all three
            {captured, 0x100A | 0x1 | 0x10, 1},  // all three among others
            {captured + 1, 0x100A, 0},           // another display
        };
        for (const Case &c : cases) {
            const int before = made;
            session.screenSettingDidChange(c.display, c.flags);
            QTest::qWait(50); // restarts are queued on the main queue
            QCOMPARE(made - before, c.restarts);
        }
        // Two callbacks, two restarts; none while idle.
        session.screenSettingDidChange(captured, 0x100A);
        session.screenSettingDidChange(captured, 0x100A);
        QTest::qWait(50);
        QCOMPARE(made, 5);
        session.stopCapture();
        session.screenSettingDidChange(captured, 0x100A);
        QTest::qWait(50);
        QCOMPARE(made, 5);
        QVERIFY(!session.isRunning());
    }
};

// The monitors change: the test runs on an X screen of its own, which must exist before the
// application connects.
int main(int argc, char **argv)
{
    testsupport::prepareTestEnvironment();
    privateservers::PrivateXServer x;
    if (!x.start()) {
        qWarning("no private X server (Xvfb); the test skips");
        qunsetenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    TestVirtualDisplay tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_virtualdisplay.moc"
