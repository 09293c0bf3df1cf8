// The capture session end to end: the X display mirrored to a real tavlo-receiver on loopback
// through the kit's device controller, transmitter and media channel.
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwMediaHydra.h"
#include "ImageDataProvider/X11Support.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/Log.h"
#include "core/NotificationCenter.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>
// Xlib last: its macros (Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef Status

namespace {

// Drives one process-wide capture session against receivers run by a fixture and judges it by what
// they report back: decoded-frame counts, frame sizes and decode failures. initTestCase makes the
// connection that the cases rely on, so they cannot run without it. Each case starts capture
// itself and compares the receiver's counter with a value read earlier, while cleanup stops
// capture between cases. The two stall cases add a noise source on the X root window, stop a
// receiver from reading, and look for the bitrate change in the captured console lines.
struct NoPrompt : PasscodeProtocol
{
    // The validator gets no answer; the receivers here are started with a name and no passcode
    // setting.
    void validatePasscode(PasscodeValidator *) override {}
};

// Paints fresh noise over a part of the screen on a timer, so that every frame is large.
class NoisePainter
{
public:
    // Works on an X connection of its own and needs a reachable server; initTestCase skips the
    // whole class when there is none.
    NoisePainter()
    {
        m_dpy = XOpenDisplay(nullptr);
        const int screen = DefaultScreen(m_dpy);
        // One 32-bit word per pixel, 1280 * 720 = 921600 in all. The size must be final before the
        // image is made, because the image keeps a raw pointer to this storage.
        m_pixels.resize(kWidth * kHeight);
        // Depth and visual are the screen's defaults because XPutImage requires the depths of
        // image and window to match. A row is 1280 * 4 = 5120 bytes without padding.
        m_image = XCreateImage(m_dpy, DefaultVisual(m_dpy, screen), unsigned(DefaultDepth(m_dpy, screen)),
                               ZPixmap, 0, reinterpret_cast<char *>(m_pixels.data()), kWidth, kHeight,
                               32, kWidth * 4);
        m_gc = XCreateGC(m_dpy, DefaultRootWindow(m_dpy), 0, nullptr);
        // Painting happens on the test's thread, and only while it processes events, as it does
        // during a wait.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { paint(); });
        m_timer.start(30);
    }
    ~NoisePainter()
    {
        m_timer.stop();
        // XDestroyImage also frees the image's data, but these pixels belong to m_pixels and would
        // be freed twice.
        m_image->data = nullptr;
        XDestroyImage(m_image);
        XFreeGC(m_dpy, m_gc);
        XCloseDisplay(m_dpy);
    }

private:
    void paint()
    {
        // Random words hardly compress, which is what keeps the encoded frames large.
        QRandomGenerator::global()->fillRange(m_pixels.data(), m_pixels.size());
        XPutImage(m_dpy, DefaultRootWindow(m_dpy), m_gc, m_image, 0, 0, 0, 0, kWidth, kHeight);
        // Waits until the server has handled the request, so the noise is on the screen when the
        // callback returns.
        XSync(m_dpy, False);
    }
    static constexpr int kWidth = 1280, kHeight = 720;
    Display *m_dpy;
    XImage *m_image;
    GC m_gc;
    std::vector<quint32> m_pixels;
    QTimer m_timer;
};

AbstractCaptureDevice mainDisplay()
{
    return AbstractCaptureDevice(kCaptureDeviceMainDisplay, x11::mainDisplayID(),
                                 kCaptureDeviceMainDisplay);
}

} // namespace

class TestSessionEndToEnd : public QObject
{
    Q_OBJECT

    KwDeviceController &controller() { return KwDeviceController::sharedDeviceController(); }
    // A singleton, so whatever a case leaves running or paused is still there for the next one.
    KwAVSessionUtility &session = KwAVSessionUtility::sharedInstance();
    std::unique_ptr<ReceiverFixture> rx;
    int receiver = -1;

    QJsonObject media(int index = 0)
    {
        return rx->media(index);
    }
    // A missing value reads as 0, so a record without a count looks like no frames yet and the
    // waits simply go on.
    qint64 framesDecoded(int index = 0) { return media(index).value("framesDecoded").toInteger(); }

    // Connects to a fresh receiver and turns its wireless display on.
    bool connectReceiver(const QJsonObject &config)
    {
        rx = std::make_unique<ReceiverFixture>();
        receiver = rx->start(config);
        if (receiver < 0) {
            qWarning() << rx->lastError();
            return false;
        }
        // Must follow start() and precede mirrorTo(), which is given nothing but the receiver's
        // name to go by.
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*rx));
        return kitfixture::mirrorTo(config.value("name").toString(), std::make_shared<NoPrompt>());
    }

private slots:
    // One receiver and one connection serve every case.
    void initTestCase()
    {
        if (!x11::serverAvailable())
            QSKIP("no X server");
        controller().resetForTesting();
        QVERIFY(connectReceiver({{"name", "Room Mirror"}}));
    }

    void cleanupTestCase()
    {
        session.stopCapture();
        // The receivers end the links themselves; the kit closes its side on its own thread.
        rx.reset();
    }

    // Qt Test also runs this after a case that a failed QVERIFY left early.
    void cleanup() { session.stopCapture(); }

    void mirroringDeliversFittedFrames()
    {
        // The test display is 3840 x 1080: it is fitted inside 1920 x 1080 on both sides.
        session.startCapture(mainDisplay(), 3);
        QVERIFY(session.isRunning());
        QTest::qWait(2000);
        const QJsonObject record = media();
        const QJsonArray frames = record.value("frames").toArray();
        // 30 frames in the 2 seconds waited is a floor of 15 per second.
        QVERIFY2(frames.size() >= 30, qPrintable(QString::number(frames.size())));
        QCOMPARE(record.value("decodeFailures").toInteger(), 0);
        for (const QJsonValue &f : frames) {
            // The width sets the scale: 1920 / 3840 = 0.5, so the height becomes 1080 * 0.5 = 540.
            QCOMPARE(f.toObject().value("width").toInt(), 1920);
            QCOMPARE(f.toObject().value("height").toInt(), 540);
        }
        session.stopCapture();
        const qint64 atStop = framesDecoded();
        QTest::qWait(500);
        QVERIFY(framesDecoded() - atStop <= 3); // only what was in flight
    }

    void notificationsPauseResumeAndStop()
    {
        auto &center = core::NotificationCenter::defaultCenter();
        session.startCapture(mainDisplay(), 3);
        QVERIFY(testsupport::waitFor([&] { return framesDecoded() >= 10; }));

        center.post(QStringLiteral("pauseDisplay"));
        // Checked straight after post(), so the notification has to take effect before post()
        // returns.
        QVERIFY(KwAVSessionUtility::isPaused());
        // Lets frames already on their way arrive, since the count must then stay exactly the same
        // for 700 ms.
        QTest::qWait(300);
        const qint64 paused = framesDecoded();
        QTest::qWait(700);
        QCOMPARE(framesDecoded(), paused);

        center.post(QStringLiteral("resumeDisplay"));
        QVERIFY(testsupport::waitFor([&] { return framesDecoded() >= paused + 10; }));

        center.post(QStringLiteral("stopDisplay"));
        QVERIFY(!session.isRunning());
        QTest::qWait(300);
        const qint64 stopped = framesDecoded();
        QTest::qWait(700);
        QCOMPARE(framesDecoded(), stopped);

        // Stopped while paused: the next start still captures.
        session.startCapture(mainDisplay(), 3);
        center.post(QStringLiteral("pauseDisplay"));
        center.post(QStringLiteral("stopDisplay"));
        session.startCapture(mainDisplay(), 3);
        // Measured from the count held while stopped; a pause that survived the restart would
        // leave it there.
        QVERIFY(testsupport::waitFor([&] { return framesDecoded() >= stopped + 10; }));
    }

    void stalledReceiverLosesFramesAndItsBitrate()
    {
        // Created before capture starts so that no bitrate line is missed.
        core::ConsoleCapture console;
        session.startCapture(mainDisplay(), 3);
        QVERIFY(testsupport::waitFor([&] { return framesDecoded() >= 5; }));
        NoisePainter noise; // large frames fill the stalled socket quickly
        QVERIFY(rx->command(receiver, {{"cmd", "mediaReading"}, {"on", false}}).value("ok").toBool());
        // Within a few windows the socket fills, frames are skipped and the bitrate goes down.
        QVERIFY(testsupport::waitFor([&] {
            for (const QString &line : console.lines())
                if (line.startsWith(QStringLiteral("Bitrate DOWN \t Room Mirror \t ")))
                    return true;
            return false;
        }, 12000));
        // The log line is not enough: the compressor itself must be set lower as well.
        QVERIFY(session.compressor()->bitrate() < 33554432);
        QVERIFY(rx->command(receiver, {{"cmd", "mediaReading"}, {"on", true}}).value("ok").toBool());
        const qint64 before = framesDecoded();
        QVERIFY(testsupport::waitFor([&] { return framesDecoded() > before + 10; }, 8000));
    }

    void stalledHeadLosesFramesWhileTheOtherKeepsReceiving()
    {
        // A second receiver joins through a hydra beside the connected one.
        const int second = rx->start({{"name", "Room Second"}});
        // Index 0 belongs to the receiver from initTestCase, so a valid second one is above 0.
        QVERIFY2(second > 0, qPrintable(rx->lastError()));
        KwDevicePtr secondDevice;
        QVERIFY(testsupport::waitFor([&] {
            for (const KwDevicePtr &d : controller().discoveredDevices())
                if (d->displayName() == QLatin1String("Room Second"))
                    secondDevice = d;
            return secondDevice != nullptr;
        }));
        const KwDataTransmitterPtr first = controller().transmitter();
        auto hydra = std::make_shared<KwDataTransmitter_Hydra>();
        hydra->addTransmitter(first);
        // 0 is pending, 1 joined, 2 failed. The callback shares ownership because it may come
        // after a timeout has ended the case, and the value is atomic in case it comes on another
        // thread.
        auto joined = std::make_shared<std::atomic<int>>(0);
        hydra->connectReceiver(secondDevice, std::make_shared<NoPrompt>(),
                               [joined](KwDataTransmitter_HydrasHeadPtr head, const core::OptionalError &e) {
                                   *joined = head && !e ? 1 : 2;
                               });
        QVERIFY(testsupport::waitFor([&] { return joined->load() != 0; }, 10000));
        QCOMPARE(joined->load(), 1);
        first->setHydra(hydra);
        // Runs however the case ends: capture stops before the hydra is detached, so no session is
        // still sending through it.
        auto unset = qScopeGuard([&] {
            session.stopCapture();
            first->setHydra(nullptr);
        });

        core::ConsoleCapture console;
        session.startCapture(mainDisplay(), 3);
        QVERIFY(session.isRunning());
        QVERIFY(testsupport::waitFor([&] { return framesDecoded(second) >= 5 && framesDecoded(0) >= 5; }));
        for (const QJsonValue &f : media(second).value("frames").toArray())
            QCOMPARE(f.toObject().value("width").toInt(), 1920);

        NoisePainter noise;
        QVERIFY(rx->command(second, {{"cmd", "mediaReading"}, {"on", false}}).value("ok").toBool());
        QVERIFY(testsupport::waitFor([&] {
            for (const QString &line : console.lines())
                if (line.startsWith(QStringLiteral("Bitrate DOWN \t Room Second \t ")))
                    return true;
            return false;
        }, 12000));
        // The first receiver went on receiving meanwhile.
        const qint64 firstBefore = framesDecoded(0);
        // The second receiver is still not reading here, so these 20 frames show that its stall
        // does not hold up the first.
        QVERIFY(testsupport::waitFor([&] { return framesDecoded(0) >= firstBefore + 20; }, 5000));
        // The bitrate must fall for the stalled head alone, so one such line for the first
        // receiver fails the case.
        for (const QString &line : console.lines())
            QVERIFY2(!line.startsWith(QStringLiteral("Bitrate DOWN \t Room Mirror")), qPrintable(line));
    }
};

TAVLO_TEST_MAIN(TestSessionEndToEnd)
#include "tst_session_e2e.moc"
