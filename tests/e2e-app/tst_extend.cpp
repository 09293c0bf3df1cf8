// Extending the desktop onto a receiver: the application turns on the virtual display, captures
// it once it exists and the receiver decodes what lies on it (not the main display); the
// disconnect button stops capture, turns the virtual display off and shows the start image.
// With the audio switch on, the sound goes along; the receiver ending the link and quitting
// take the virtual display away.
// Runs on an X server of its own (3840x1080, the main monitor narrowed to 1920x1080 so that the
// virtual display fits beside it) and a PulseAudio server of its own; the windows themselves
// are offscreen.
#include "AppTestSupport.h"
#include "Beamwright/KwDeviceController.h"
#include "Portal/PortalViewController.h"
#include "Shell/KwAppDelegate.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "SolvaneOSXUtility/KwFramebufferUtility.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using apptest::screenshot;
using privateservers::defaultSink;
using privateservers::xrandr;

bool isMagenta(QRgb c)
{
    return qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) > 200;
}

} // namespace

class TestExtend : public QObject
{
    Q_OBJECT
    privateservers::PrivateXServer m_x;
    privateservers::PrivatePulseServer m_pulse;
    std::unique_ptr<ReceiverFixture> m_rx;
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    QTemporaryDir m_dir;
    int m_room = -1;
    Display *m_dpy = nullptr;
    Window m_marker = 0;

    qint64 media(const char *counter) { return apptest::mediaCounter(*m_rx, m_room, counter); }
    qint64 decodedFrames() { return media("framesDecoded"); }

    QImage receivedPicture()
    {
        const QString path = m_dir.filePath(QStringLiteral("picture.png"));
        QFile::remove(path);
        if (!m_rx->command(m_room, {{"cmd", "savePicture"}, {"path", path}}).value("ok").toBool())
            return {};
        return QImage(path);
    }

    // A plain magenta window over the left half of the given area, straight on the X server.
    void showMarker(const QRect &area)
    {
        m_dpy = XOpenDisplay(nullptr);
        QVERIFY(m_dpy);
        const int screen = DefaultScreen(m_dpy);
        XSetWindowAttributes attrs;
        attrs.override_redirect = True;
        attrs.background_pixel = 0xFF00FF;
        m_marker = XCreateWindow(m_dpy, RootWindow(m_dpy, screen), area.x(), area.y(), unsigned(area.width() / 2),
                                 unsigned(area.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(m_dpy, m_marker);
        XSync(m_dpy, False);
    }

private slots:
    void initTestCase()
    {
        if (!m_x.start())
            QSKIP("no X server could be started (Xvfb)");
        if (!m_pulse.start())
            QSKIP("no PulseAudio server could be started");
        xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TEST-MAIN")});
        xrandr({QStringLiteral("--setmonitor"), QStringLiteral("TEST-MAIN"), QStringLiteral("1920/508x1080/286+0+0"),
                QStringLiteral("screen")});
        m_rx = std::make_unique<ReceiverFixture>();
        m_room = m_rx->start({{"name", "Room 2"}, {"passcode", "5678"}, {"hostName", "room-2"}});
        QVERIFY2(m_room >= 0, qPrintable(m_rx->lastError()));
        KwDeviceController::sharedDeviceController().setDiscoverySettings(kitfixture::unicastDiscovery(*m_rx, m_room));
        m_alerts = apptest::launchApplication();
        // The X server offers virtual monitors: no driver warning.
        QCOMPARE(m_alerts->count(), 0);
    }

    void cleanupTestCase()
    {
        if (m_dpy) {
            if (m_marker)
                XDestroyWindow(m_dpy, m_marker);
            XCloseDisplay(m_dpy);
        }
        KwAVSessionUtility::sharedInstance().disableFrameBuffer();
    }

    void extendOntoTheVirtualDisplay()
    {
        KwTavloMainWindowController *main = KwAppDelegate::sharedInstance().mainWindowController();
        QVERIFY(main);
        auto *portal = qobject_cast<PortalViewController *>(main->viewControllerForIdentifier(kWindowedSubViewPortalGrid));
        QVERIFY(portal);
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        KwDevicePtr room;
        QTRY_VERIFY_WITH_TIMEOUT((room = KwAppDelegate::sharedInstance().selectDongleFromIPAddress(
                                      m_rx->address(m_room), false, false)) != nullptr,
                                 10000);
        KwAppDelegate::sharedInstance().connectToSelectedDevice(room);
        QTRY_VERIFY_WITH_TIMEOUT(dc.connectedDevice() && !dc.connectedDevice()->isDemoDevice(), 10000);
        QTRY_COMPARE(portal->connectedDeviceTextField()->text(), QStringLiteral("Room 2"));

        // Extend, with the join code.
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("5678"));
        KwAVSessionUtility &session = KwAVSessionUtility::sharedInstance();
        portal->extendButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(session.isRunning(), 15000);
        const std::optional<AbstractCaptureDevice> captured = session.currentCaptureDevice();
        QVERIFY(captured);
        QCOMPARE(captured->captureName(), kCaptureDeviceVirtualFramebuffer);
        const quint32 connect = session.framebufferConnect();
        QVERIFY(connect != 0);
        QCOMPARE(captured->captureDevice(), KwFramebufferUtility::virtualDisplay(connect));
        QCOMPARE(session.ourDisplay(), captured->captureDevice());
        const QRect area = KwFramebufferUtility::virtualDisplayBounds(connect);
        QCOMPARE(area, QRect(1920, 0, 1920, 1080)); // beside the main monitor, not over it
        QVERIFY(xrandr({QStringLiteral("--listmonitors")}).contains(KwFramebufferUtility::kVirtualMonitorName));

        // What lies on the virtual display reaches the receiver.
        showMarker(area);
        QTRY_VERIFY_WITH_TIMEOUT(decodedFrames() > 3, 15000);
        QImage picture;
        QTRY_VERIFY_WITH_TIMEOUT(!(picture = receivedPicture()).isNull()
                                     && isMagenta(picture.pixel(picture.width() / 4, picture.height() / 2)),
                                 15000);
        QVERIFY(!isMagenta(picture.pixel(picture.width() * 3 / 4, picture.height() / 2)));
        screenshot(main->window(), QStringLiteral("portal-extending"));
        // With sound: the output goes to the application's device and audio reaches the receiver.
        QCOMPARE(defaultSink(), QStringLiteral("ZySound"));
        QTRY_VERIFY_WITH_TIMEOUT(media("audioDecoded") > 10, 15000);

        // Disconnect: capture stops, the virtual display goes, the start image is shown.
        portal->disconnectButton()->click();
        QVERIFY(!session.isRunning());
        QCOMPARE(session.ourDisplay(), 0u);
        QCOMPARE(KwFramebufferUtility::virtualDisplay(connect), 0u);
        QVERIFY(!xrandr({QStringLiteral("--listmonitors")}).contains(KwFramebufferUtility::kVirtualMonitorName));
        QVERIFY(!m_rx->waitForRecord(m_room, "image.show", {}, 10000).isEmpty());
        QCOMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
    }

    // The receiver ends the link while the desktop is extended: nothing shows the virtual
    // display any more, so it goes with the link instead of keeping windows and the pointer out
    // of sight until the next connection or quitting.
    void receiverEndingTheLinkTakesTheVirtualDisplayAway()
    {
        KwTavloMainWindowController *main = KwAppDelegate::sharedInstance().mainWindowController();
        auto *portal = qobject_cast<PortalViewController *>(main->viewControllerForIdentifier(kWindowedSubViewPortalGrid));
        QVERIFY(portal);
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("5678"));
        KwAVSessionUtility &session = KwAVSessionUtility::sharedInstance();
        portal->extendButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(session.isRunning() && session.ourDisplay() != 0, 15000);
        QVERIFY(xrandr({QStringLiteral("--listmonitors")}).contains(KwFramebufferUtility::kVirtualMonitorName));

        QVERIFY(m_rx->command(m_room, {{"cmd", "drop"}}).value("ok").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(dc.connectedDevice() && dc.connectedDevice()->isDemoDevice(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!session.isRunning(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(
            !xrandr({QStringLiteral("--listmonitors")}).contains(KwFramebufferUtility::kVirtualMonitorName), 5000);
        QCOMPARE(session.ourDisplay(), 0u);

        // Back to the receiver for what follows.
        KwDevicePtr room;
        QTRY_VERIFY_WITH_TIMEOUT((room = KwAppDelegate::sharedInstance().selectDongleFromIPAddress(
                                      m_rx->address(m_room), false, false)) != nullptr,
                                 10000);
        KwAppDelegate::sharedInstance().connectToSelectedDevice(room);
        QTRY_VERIFY_WITH_TIMEOUT(dc.connectedDevice() && !dc.connectedDevice()->isDemoDevice(), 10000);
        QTRY_COMPARE(portal->connectedDeviceTextField()->text(), QStringLiteral("Room 2"));
    }

    // Quitting while the desktop is extended: the virtual display is a monitor of the X server
    // and would outlive the application, with whatever windows lie on it out of sight. The
    // termination clean-up takes it away, stops capture and sound (whose worker threads would
    // otherwise run on into the exit's tear-down of the link) and puts the sound back.
    void quittingWhileExtendingTakesTheVirtualDisplayAway()
    {
        KwTavloMainWindowController *main = KwAppDelegate::sharedInstance().mainWindowController();
        auto *portal = qobject_cast<PortalViewController *>(main->viewControllerForIdentifier(kWindowedSubViewPortalGrid));
        QVERIFY(portal);
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("5678"));
        KwAVSessionUtility &session = KwAVSessionUtility::sharedInstance();
        portal->extendButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(session.isRunning() && session.ourDisplay() != 0, 15000);
        QVERIFY(xrandr({QStringLiteral("--listmonitors")}).contains(KwFramebufferUtility::kVirtualMonitorName));
        QTRY_COMPARE(defaultSink(), QStringLiteral("ZySound"));

        KwAppDelegate::sharedInstance().applicationWillTerminate();
        // Nothing goes on capturing or sending into the exit's tear-down.
        QVERIFY(!session.isRunning());
        QVERIFY(!session.isAudioCaptureRunning());
        QVERIFY(!xrandr({QStringLiteral("--listmonitors")}).contains(KwFramebufferUtility::kVirtualMonitorName));
        QCOMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
    }
};

TAVLO_GUI_TEST_MAIN(TestExtend)
#include "tst_extend.moc"
