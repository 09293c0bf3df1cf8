// The capture session with a fixed-picture source and recording receivers: start and restart,
// the capture timer through the injectable clock, fitting, hand-off and dropped frames,
// pause, resume and stop, and the restarts by quality switch, split position and screen change.
#include "SessionFixtures.h"
#include "ImageDataProvider/CreateDispatchTimer.h"
#include "ImageDataProvider/ScreenParametersWatcher.h"
#include "TestSupport.h"
#include "core/Log.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/DeviceStatusHelper.h"
#include "Beamwright/KwH264Timestamp.h"
#include <QtTest>
#include <cmath>

using namespace std::chrono_literals;

namespace {

KwDevicePtr receiverDevice(const QString &name, int wifi = 2000, QSize maxResolution = {1920, 1080})
{
    KwDeviceRecord r;
    r.deviceId = QStringLiteral("dev-") + name;
    r.name = name;
    r.hostName = name + QStringLiteral(".local");
    r.wifi = wifi;
    r.maxResolution = maxResolution;
    return KwPrototypeDevice::make(r);
}

const AbstractCaptureDevice kMain(kCaptureDeviceMainDisplay, 1, kCaptureDeviceMainDisplay);

KwAVSessionHead makeHead(const std::shared_ptr<RecordingReceiver> &receiver, int fps)
{
    KwAVSessionHead head;
    head.transmitter = receiver;
    head.compressor = std::make_shared<Kwh264ImageCompressor>();
    head.compressor->setFps(fps);
    head.compressor->setBitrate(4000000);
    head.compressQueue = core::DispatchQueue::create(QStringLiteral("head.compress"));
    head.sendQueue = core::DispatchQueue::create(QStringLiteral("head.send"));
    return head;
}

} // namespace

class TestCaptureSession : public QObject
{
    Q_OBJECT

    KwAVSessionUtility &session = KwAVSessionUtility::sharedInstance();
    std::shared_ptr<FakeTransmitters> transmitters;
    std::shared_ptr<FixedPictureProvider> provider;
    QSize pictureSize {320, 240};
    std::unique_ptr<testsupport::ClockDriver> clock;

    void advance(core::Duration by, core::Duration step = 1ms)
    {
        QList<core::DispatchQueuePtr> queues;
        if (auto q = session.captureQueue())
            queues << q;
        clock->advance(by, step, queues);
    }
    // Waits for the queued compression and sends of the single receiver.
    void drainSingle()
    {
        session.compressQueue()->sync([] {});
        session.sendQueue()->sync([] {});
    }

private slots:
    void init()
    {
        clock = std::make_unique<testsupport::ClockDriver>();
        transmitters = std::make_shared<FakeTransmitters>();
        session.setTransmitterSource(transmitters);
        session.setProviderFactory([this](const AbstractCaptureDevice &) {
            provider = std::make_shared<FixedPictureProvider>(pictureSize);
            return provider;
        });
    }

    void cleanup()
    {
        session.stopCapture();
        session.registerStopCaptureBlock(nullptr);
        session.setTransmitterSource(nullptr);
        session.setProviderFactory(nullptr);
        core::UserDefaults::standard().removeObject(kFramerateSwitch);
        clock.reset();
        pictureSize = QSize(320, 240);
    }

    // Runs first: no quality was ever given in this process.
    void restartBeforeAnyQualityStartsLow()
    {
        session.startCapture(kMain);
        QCOMPARE(session.compressor()->bitrate(), qint64(500000));
    }

    void newCompressorPerStart()
    {
        transmitters->single = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("A")));
        session.startCapture(kMain, 3);
        const auto first = session.compressor();
        QCOMPARE(first->bitrate(), qint64(33554432));
        QCOMPARE(first->keyFrameInterval(), 15);
        QCOMPARE(first->fps(), 24);
        QVERIFY(session.isRunning());

        // A start while running is a restart: one new timer, a new compressor, the old timer
        // cancelled; a restart without a quality keeps the quality in effect.
        const auto firstTimer = session.desktopCaptureSource();
        const auto compressQueue = session.compressQueue();
        session.startCapture(kMain);
        QVERIFY(firstTimer->isCancelled());
        QVERIFY(session.desktopCaptureSource() != firstTimer);
        QVERIFY(session.compressor() != first);
        QCOMPARE(session.compressor()->bitrate(), qint64(33554432));
        QCOMPARE(session.compressQueue(), compressQueue); // the queues are kept
        QCOMPARE(session.compressQueue()->label(), QStringLiteral("com.korvane.compressQueue"));
        QCOMPARE(session.sendQueue()->label(), QStringLiteral("com.korvane.sendQueue"));
        QCOMPARE(session.captureQueue()->label(), QStringLiteral("captureQueue.desktop"));
        QCOMPARE(session.currentCaptureDevice(), std::optional<AbstractCaptureDevice>(kMain));

        session.startCapture(kMain, 1);
        QCOMPARE(session.compressor()->bitrate(), qint64(8388608));
    }

    void restrict_data()
    {
        QTest::addColumn<QSizeF>("from");
        QTest::addColumn<QSizeF>("to");
        QTest::addColumn<QSizeF>("result");
        const QSizeF fhd(1920, 1080);
        QTest::newRow("taller aspect") << QSizeF(2560, 1600) << fhd << QSizeF(1728, 1080);
        QTest::newRow("fits") << QSizeF(1280, 720) << fhd << QSizeF(1280, 720);
        QTest::newRow("zero") << QSizeF(0, 0) << fhd << fhd;
        QTest::newRow("portrait") << QSizeF(1080, 1920) << fhd << QSizeF(607.5, 1080);
        QTest::newRow("wide fits on both sides")
            << QSizeF(3440, 1440) << fhd << QSizeF(1920, 1920.0 / 3440.0 * 1440.0);
        QTest::newRow("portrait bound") << QSizeF(2000, 1000) << QSizeF(720, 1280) << QSizeF(720, 360);
        QTest::newRow("equal") << fhd << fhd << fhd;
    }

    void restrict()
    {
        QFETCH(QSizeF, from);
        QFETCH(QSizeF, to);
        QFETCH(QSizeF, result);
        const QSizeF r = KwAVSessionUtility::restrictFromSize(from, to);
        QCOMPARE(r, result);
        QVERIFY(r.width() <= to.width() && r.height() <= to.height());
    }

    void fitting_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("receiverMaximum"); // invalid: no receiver
        QTest::addColumn<QSizeF>("fitted");
        QTest::newRow("wide screen") << QSize(3440, 1440) << QSize(1920, 1080)
                                     << QSizeF(1920, 1920.0 / 3440.0 * 1440.0);
        QTest::newRow("small screen") << QSize(1280, 720) << QSize(1920, 1080) << QSizeF(1280, 720);
        QTest::newRow("small receiver") << QSize(1920, 1080) << QSize(1280, 720) << QSizeF(1280, 720);
        QTest::newRow("large receiver capped") << QSize(3840, 2160) << QSize(3840, 2160)
                                               << QSizeF(1920, 1080);
        QTest::newRow("no receiver") << QSize(2560, 1600) << QSize() << QSizeF(1728, 1080);
    }

    void fitting()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, receiverMaximum);
        QFETCH(QSizeF, fitted);
        pictureSize = source;
        if (receiverMaximum.isValid())
            transmitters->single = std::make_shared<RecordingReceiver>(
                receiverDevice(QStringLiteral("fit"), 2000, receiverMaximum));
        session.startCapture(kMain, 2);
        QCOMPARE(session.compressor()->resolution(), fitted);
        // A changed resolution sets the compressor to its maximum, the quality's bitrate.
        QCOMPARE(session.compressor()->bitrate(), qint64(16777216));
    }

    void timerPeriodAndFirstFire()
    {
        session.startCapture(kMain, 3);
        QCOMPARE(provider->requests.load(), 0);
        advance(99ms);
        QCOMPARE(provider->requests.load(), 0);
        advance(1ms);
        QCOMPARE(provider->requests.load(), 1);
        advance(33333332ns, 33333332ns);
        QCOMPARE(provider->requests.load(), 1);
        advance(1ns, 1ns);
        QCOMPARE(provider->requests.load(), 2);
        advance(1s, 33333333ns);
        QCOMPARE(provider->requests.load(), 32);
    }

    void framesReachTheReceiverAtTheFittedSize()
    {
        pictureSize = QSize(640, 360);
        auto receiver = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("B")));
        transmitters->single = receiver;
        session.startCapture(kMain, 2);
        advance(100ms + 10 * 33333333ns, 33333333ns);
        drainSingle();
        QCOMPARE(receiver->sentUnits(), 11);
        QCOMPARE(receiver->sentSize(), QSize(640, 360));

        // With the wireless display off the output is dropped.
        receiver->displayOn = false;
        advance(5 * 33333333ns, 33333333ns);
        drainSingle();
        QCOMPARE(receiver->sentUnits(), 11);
    }

    void notReadyReceiverLosesFramesAndTheyAreCounted()
    {
        auto receiver = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("C")));
        receiver->ready = false;
        transmitters->single = receiver;
        session.startCapture(kMain, 2);
        advance(100ms + 4 * 33333333ns, 33333333ns);
        drainSingle();
        QCOMPARE(receiver->sentUnits(), 0);
        session.DBH()->queue()->sync([] {});
        QCOMPARE(session.DBH()->droppedFramesFor(receiver.get()), qint64(5));

        // No status object: the frame is sent.
        receiver->hasStatus = false;
        advance(33333333ns, 33333333ns);
        drainSingle();
        QCOMPARE(receiver->sentUnits(), 1);
    }

    // The source gives the same picture at every tick while the screen stands still: each
    // tick's unit carries that tick as its send time (latency runs from it) and the picture's
    // own capture time beside it (its age).
    void resentPictureCarriesTheTickThatSentIt()
    {
        auto receiver = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("Still")));
        transmitters->single = receiver;
        const std::int64_t capturedAt = KwPixelBuffer::monotonicNanoseconds() - 30'000'000'000LL;
        session.startCapture(kMain, 2);
        provider->captureTime = capturedAt;
        std::int64_t previousSend = 0;
        for (int tick = 0; tick < 3; ++tick) {
            const std::int64_t before = KwPixelBuffer::monotonicNanoseconds();
            advance(tick == 0 ? 100ms : 33333333ns, 33333333ns);
            drainSingle();
            QCOMPARE(receiver->sentUnits(), tick + 1);
            const auto stamp = kwh264::readCaptureStamp(receiver->sentUnit(tick));
            QVERIFY(stamp);
            QCOMPARE(stamp->capturedAt, capturedAt);
            QVERIFY(stamp->captureTime >= before);
            QVERIFY(stamp->captureTime > previousSend);
            previousSend = stamp->captureTime;
        }
    }

    // After the receiver was not ready for a while (or its channel asks for one) the next
    // unit is a key frame of the current screen; a frame or two skipped on the way does not
    // cost one.
    void keyFrameAfterAStall()
    {
        auto receiver = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("Stall")));
        transmitters->single = receiver;
        session.startCapture(kMain, 2);
        auto tick = [&](int count = 1) {
            advance(count * 33333333ns, 33333333ns);
            drainSingle();
        };
        advance(100ms, 33333333ns);
        tick(3);
        QCOMPARE(receiver->sentUnits(), 4);
        QVERIFY(kwh264::containsKeyFrame(receiver->sentUnit(0)));
        QVERIFY(!kwh264::containsKeyFrame(receiver->sentUnit(3)));

        receiver->ready = false; // a short hold-up: 2 ticks
        tick(2);
        receiver->ready = true;
        tick();
        QCOMPARE(receiver->sentUnits(), 5);
        QVERIFY(!kwh264::containsKeyFrame(receiver->sentUnit(4)));

        receiver->ready = false; // a stall: 9 ticks, 300 ms
        tick(9);
        receiver->ready = true;
        tick();
        QCOMPARE(receiver->sentUnits(), 6);
        QVERIFY(kwh264::containsKeyFrame(receiver->sentUnit(5)));
        tick();
        QVERIFY(!kwh264::containsKeyFrame(receiver->sentUnit(6)));

        receiver->keyFrameWanted = true; // the channel dropped something
        tick();
        receiver->keyFrameWanted = false;
        QCOMPARE(receiver->sentUnits(), 8);
        QVERIFY(kwh264::containsKeyFrame(receiver->sentUnit(7)));
    }

    // A frame the compressor leaves out because the link has no room for it (here 500 kbit/s
    // for a busy 1280x720 picture) counts as dropped, beside those the socket refused.
    void skippedFramesAreCountedAsDropped()
    {
        pictureSize = QSize(1280, 720);
        auto receiver = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("Thin")));
        transmitters->single = receiver;
        // The quality in effect is the last one given in this process: the rate is set here.
        session.startCapture(kMain, 1);
        session.compressor()->setCompressSessionBitrate(500000);
        provider->changing = true;
        // Each frame is compressed before the next hand-off, which reports what it skipped.
        advance(100ms);
        drainSingle();
        for (int i = 0; i < 30; ++i) {
            advance(33333334ns, 33333334ns);
            drainSingle();
        }
        session.DBH()->queue()->sync([] {});
        const qint64 dropped = session.DBH()->droppedFramesFor(receiver.get());
        QVERIFY2(dropped > 0, qPrintable(QString::number(dropped)));
        // Every frame either went out or was counted; the last hand-off's is not told yet.
        QCOMPARE(receiver->sentUnits() + dropped + session.compressor()->takeSkippedFrames(), qint64(31));
    }

    void singleReceiverIsAdapted()
    {
        core::ConsoleCapture console;
        auto receiver = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("Slow room")));
        receiver->ready = false;
        transmitters->single = receiver;
        session.startCapture(kMain, 3); // 33554432, the compressor's maximum
        advance(3s, 33333333ns); // 87 frames dropped in the window
        session.DBH()->queue()->sync([] {});
        QVERIFY(session.compressor()->bitrate() < 33554432);
        QVERIFY(console.lines().join(QLatin1Char('\n')).contains(
            QStringLiteral("Bitrate DOWN \t Slow room \t 33554432->")));
    }

    void pauseAndResume()
    {
        transmitters->single = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("D")));
        // Pausing while idle does nothing.
        session.pauseDisplay();
        QVERIFY(!KwAVSessionUtility::isPaused());

        session.startCapture(kMain, 2);
        advance(100ms);
        QCOMPARE(provider->requests.load(), 1);
        // Resuming without a pause does nothing.
        session.resumeDisplay();
        QVERIFY(!KwAVSessionUtility::isPaused());
        QVERIFY(!session.captureQueue()->isSuspended());

        session.pauseDisplay();
        session.pauseDisplay();
        QVERIFY(KwAVSessionUtility::isPaused());
        clock->advance(10 * 33333333ns, 33333333ns); // the held-back queue is not waited for
        QCOMPARE(provider->requests.load(), 1);
        session.resumeDisplay(); // once is enough
        QVERIFY(!KwAVSessionUtility::isPaused());
        session.captureQueue()->sync([] {});
        advance(3 * 33333333ns, 33333333ns);
        QVERIFY(provider->requests.load() >= 4);
    }

    void notificationsPauseResumeAndStop()
    {
        auto &center = core::NotificationCenter::defaultCenter();
        session.startCapture(kMain, 2);
        center.post(QStringLiteral("pauseDisplay"));
        QVERIFY(KwAVSessionUtility::isPaused());
        center.post(QStringLiteral("resumeDisplay"));
        QVERIFY(!KwAVSessionUtility::isPaused());

        int stops = 0;
        session.registerStopCaptureBlock([&stops] { ++stops; });
        center.post(QStringLiteral("stopDisplay"));
        QVERIFY(!session.isRunning());
        QCOMPARE(stops, 1);
        QVERIFY(!session.DBH());

        session.startCapture(kMain, 2);
        advance(100ms);
        QCOMPARE(provider->requests.load(), 1);
    }

    void stopWhilePausedLetsTheNextStartCapture()
    {
        session.startCapture(kMain, 2);
        session.pauseDisplay();
        QVERIFY(KwAVSessionUtility::isPaused());
        session.stopCapture();
        QVERIFY(!KwAVSessionUtility::isPaused());
        QVERIFY(!session.captureQueue()->isSuspended());
        session.startCapture(kMain, 2);
        advance(100ms);
        QCOMPARE(provider->requests.load(), 1);
    }

    void restartsOfAPausedCaptureStayPaused()
    {
        transmitters->single = std::make_shared<RecordingReceiver>(
            receiverDevice(QStringLiteral("Paused"), 2000));
        transmitters->splitScreen = true;
        session.startCapture(kMain, 2);
        session.pauseDisplay();
        QVERIFY(KwAVSessionUtility::isPaused());

        // A start while running, the quality switch, the split position and a screen change
        // each restart the capture: none of them ends the pause.
        session.startCapture(kMain, 2);
        QVERIFY(KwAVSessionUtility::isPaused());
        core::UserDefaults::standard().setString(kFramerateSwitch, kFramerateSwitchLowQuality);
        QVERIFY(KwAVSessionUtility::isPaused());
        transmitters->moveScreenPosition();
        QVERIFY(KwAVSessionUtility::isPaused());
        const auto timer = session.desktopCaptureSource();
        core::NotificationCenter::defaultCenter().post(kScreenParametersDidChangeNotification);
        QVERIFY(testsupport::waitFor([&] { return session.desktopCaptureSource() != timer; }));
        QVERIFY(session.isRunning());
        QVERIFY(KwAVSessionUtility::isPaused());
        QVERIFY(session.captureQueue()->isSuspended());

        clock->advance(1s, 33333333ns); // the held-back queue is not waited for
        QCOMPARE(provider->requests.load(), 0);
        session.resumeDisplay(); // one resume ends the pause
        QVERIFY(!KwAVSessionUtility::isPaused());
        QVERIFY(!session.captureQueue()->isSuspended());
        session.captureQueue()->sync([] {});
        advance(3 * 33333333ns, 33333333ns);
        QVERIFY(provider->requests.load() >= 2);
    }

    void screenChangeRestartIsDroppedOnceTheCaptureStopsOrStartsAnew()
    {
        auto &center = core::NotificationCenter::defaultCenter();
        // Runs after what the main queue holds now.
        const auto drainMainQueue = [] {
            auto done = std::make_shared<std::atomic<bool>>(false);
            core::MainQueue::async([done] { *done = true; });
            return testsupport::waitFor([done] { return done->load(); });
        };

        // Stopped before the queued restart runs: it stays stopped.
        session.startCapture(kMain, 2);
        center.post(kScreenParametersDidChangeNotification);
        session.stopCapture();
        QVERIFY(drainMainQueue());
        QVERIFY(!session.isRunning());

        // Started anew on another display: that capture is left as it is.
        const AbstractCaptureDevice other(kCaptureDeviceVirtualFramebuffer, 2,
                                          kCaptureDeviceVirtualFramebuffer);
        session.startCapture(kMain, 2);
        center.post(kScreenParametersDidChangeNotification);
        session.stopCapture();
        session.startCapture(other, 2);
        const auto timer = session.desktopCaptureSource();
        QVERIFY(drainMainQueue());
        QCOMPARE(session.desktopCaptureSource(), timer);
        QCOMPARE(session.currentCaptureDevice(), std::optional<AbstractCaptureDevice>(other));
    }

    void qualitySwitchRestarts()
    {
        auto &defaults = core::UserDefaults::standard();
        transmitters->single = std::make_shared<RecordingReceiver>(
            receiverDevice(QStringLiteral("E"), 2000));
        transmitters->splitScreen = true;
        session.startCapture(kMain, 1);
        const auto before = session.compressor();
        defaults.setString(kFramerateSwitch, kFramerateSwitchHighQuality);
        QCOMPARE(session.quality(), qint64(3));
        QVERIFY(session.compressor() != before);
        QCOMPARE(session.compressor()->bitrate(), qint64(33554432));

        // The split position restarts with the quality in effect, observing again.
        const int observed = transmitters->observersAdded;
        const auto afterSwitch = session.compressor();
        transmitters->moveScreenPosition();
        QVERIFY(session.compressor() != afterSwitch);
        QCOMPARE(session.compressor()->bitrate(), qint64(33554432));
        QCOMPARE(transmitters->observersAdded, observed + 1);
        QVERIFY(transmitters->isObserved());

        defaults.setString(kFramerateSwitch, kFramerateSwitchLowQuality);
        QCOMPARE(session.quality(), qint64(2));
        QCOMPARE(session.compressor()->bitrate(), qint64(16777216));

        // Not running: a change of the switch restarts nothing.
        session.stopCapture();
        QVERIFY(!transmitters->isObserved());
        defaults.setString(kFramerateSwitch, kFramerateSwitchHighQuality);
        QVERIFY(!session.isRunning());
    }

    void splitReportRacingAStopRestartsNothing_data()
    {
        QTest::addColumn<bool>("pause");
        QTest::newRow("Disconnect") << false;
        QTest::newRow("Pause") << true;
    }

    // A split-screen report is being handled when the user's Disconnect or Pause comes: the
    // stop or pause stays, and no sound is left running after it.
    void splitReportRacingAStopRestartsNothing()
    {
        QFETCH(bool, pause);
        transmitters->single = std::make_shared<RecordingReceiver>(
            receiverDevice(QStringLiteral("Split"), 2000));
        transmitters->splitScreen = true;
        session.startCapture(kMain, 2);
        bool pressed = false;
        transmitters->whileSplitIsRead = [&] {
            if (std::exchange(pressed, true))
                return;
            if (pause)
                session.pauseDisplay();
            else
                session.stopCapture();
            session.stopAudioSession();
        };
        // With the sound switch on, a report that won the race would start the sound too.
        core::UserDefaults::standard().setString(QStringLiteral("kAudioSwitch"), QStringLiteral("kAudioSwitchOn"));
        auto unhook = qScopeGuard([&] {
            transmitters->whileSplitIsRead = nullptr;
            core::UserDefaults::standard().removeObject(QStringLiteral("kAudioSwitch"));
            session.stopAudioSession();
            session.resumeDisplay();
        });
        const auto before = session.desktopCaptureSource();
        transmitters->moveScreenPosition();
        QVERIFY(pressed);
        QVERIFY(!session.isAudioCaptureRunning());
        if (pause) {
            QVERIFY(KwAVSessionUtility::isPaused());
            QVERIFY(session.captureQueue()->isSuspended());
        } else {
            QVERIFY(!session.isRunning());
            QVERIFY(!transmitters->isObserved());
        }
        // A report that finds the capture running restarts it as before.
        core::UserDefaults::standard().removeObject(QStringLiteral("kAudioSwitch"));
        if (!pause) {
            session.startCapture(kMain, 2);
            const auto running = session.desktopCaptureSource();
            transmitters->moveScreenPosition();
            QVERIFY(session.isRunning());
            QVERIFY(session.desktopCaptureSource() != running);
        } else {
            QVERIFY(session.desktopCaptureSource() != before); // restarted, and still paused
        }
    }

    void screenChangeRestartsOnTheMainQueue()
    {
        session.startCapture(kMain, 2);
        const auto timer = session.desktopCaptureSource();
        core::NotificationCenter::defaultCenter().post(kScreenParametersDidChangeNotification);
        QVERIFY(testsupport::waitFor([&] { return session.desktopCaptureSource() != timer; }));
        QVERIFY(session.isRunning());
        QCOMPARE(session.compressor()->bitrate(), qint64(16777216));

        session.stopCapture();
        core::NotificationCenter::defaultCenter().post(kScreenParametersDidChangeNotification);
        QCoreApplication::processEvents();
        QVERIFY(!session.isRunning());
    }

    void headsGetTheFrameOneNotReady()
    {
        auto fast = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("Fast")));
        auto stuck = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("Stuck")));
        stuck->ready = false;
        transmitters->heads = std::vector {makeHead(fast, 10), makeHead(stuck, 25)};
        session.startCapture(kMain, 2);
        QVERIFY(session.isRunning());
        // The capture rate is the first head's: one tick every 100 ms.
        advance(100ms + 4 * 100ms, 100ms);
        for (const auto &head : *transmitters->heads) {
            head.compressQueue->sync([] {});
            head.sendQueue->sync([] {});
        }
        QCOMPARE(fast->sentUnits(), 5);
        QCOMPARE(stuck->sentUnits(), 0);
        session.DBH()->queue()->sync([] {});
        QCOMPARE(session.DBH()->droppedFramesFor(stuck.get()), qint64(5));
        QCOMPARE(session.DBH()->droppedFramesFor(fast.get()), qint64(0));
        // Each head's compressor was fitted to its receiver.
        QCOMPARE((*transmitters->heads)[0].compressor->resolution(), QSizeF(320, 240));

        // The Wi-Fi rating of a head from its compressor's bitrate.
        auto &rated = (*transmitters->heads)[1].compressor;
        rated->setMaxBitrate(20000000);
        rated->setBitrate(5000000);
        transmitters->single = fast;
        QCOMPARE(DeviceStatusHelper::shared().deviceWyFaiStatus(stuck->connectedDevice().get()),
                 DeviceStatusHelper::WyFaiStatus::Poor);
        QCOMPARE(DeviceStatusHelper::shared().deviceWyFaiStatus(receiverDevice(QStringLiteral("None")).get()),
                 DeviceStatusHelper::WyFaiStatus::Worst);
    }

    void hydraWithoutUsablePeriodStartsNoTimer()
    {
        transmitters->heads = std::vector<KwAVSessionHead> {};
        session.startCapture(kMain, 2);
        QVERIFY(!session.isRunning());
        QVERIFY(!session.desktopCaptureSource());
        QVERIFY(!session.desktopImageProvider()); // the source does not run for nothing

        // A first head without a compressor gives no rate either.
        auto receiver = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("Zero")));
        KwAVSessionHead bare = makeHead(receiver, 10);
        bare.compressor.reset();
        transmitters->heads = std::vector {bare, makeHead(receiver, 10)};
        session.startCapture(kMain, 2);
        QVERIFY(!session.isRunning());
    }

    void dispatchTimerHelper()
    {
        auto queue = core::DispatchQueue::create(QStringLiteral("timer.test"));
        std::atomic<int> fires {0};
        const core::DispatchTimerPtr timer = CreateDispatchTimer(queue, [&fires] { ++fires; }, 0.5);
        QVERIFY(timer);
        clock->advance(499ms, 1ms, {queue});
        QCOMPARE(fires.load(), 0); // the first fire is one interval away
        clock->advance(1ms, 1ms, {queue});
        QCOMPARE(fires.load(), 1);
        clock->advance(1s, 1ms, {queue});
        QCOMPARE(fires.load(), 3);
        timer->cancel();
        QVERIFY(!CreateDispatchTimer(queue, [] {}, 0));
        QVERIFY(!CreateDispatchTimer(queue, [] {}, -1));
        QVERIFY(!CreateDispatchTimer(queue, [] {}, std::nan("")));
        QVERIFY(!CreateDispatchTimer(nullptr, [] {}, 1));
    }

    void sendToSeveralTransmitters()
    {
        auto a = std::make_shared<RecordingReceiver>();
        auto b = std::make_shared<RecordingReceiver>();
        auto idle = std::make_shared<RecordingReceiver>();
        idle->state = 1; // no media channel
        session.sendH264Data(QByteArray("unit"), 64, 48, {a, idle, b});
        QVERIFY(testsupport::waitFor([&] { return a->sentUnits() == 1 && b->sentUnits() == 1; }));
        QCOMPARE(a->sentSize(), QSize(64, 48));
        QCOMPARE(idle->sentUnits(), 0);
    }

    void outputFormat()
    {
        QCOMPARE(KwAVSessionUtility::outputFormat(), 1);
        transmitters->single = std::make_shared<RecordingReceiver>(receiverDevice(QStringLiteral("F")));
        QCOMPARE(KwAVSessionUtility::outputFormat(), 2);
    }
};

TAVLO_TEST_MAIN(TestCaptureSession)
#include "tst_capturesession.moc"
