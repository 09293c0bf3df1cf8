// Sound end to end: a tone played into the default output while casting is captured from the
// application's output device, encoded, sent through the kit to a real tavlo-receiver on
// loopback, decoded and played there (into the test server's own sink, where this test
// records it), and stopping puts the previous output back.
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwMediaHydra.h"
#include "Sonquill/tests/ToneFixture.h"
#include "SolvaneOSXUtility/CoreAudioUtility.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include <QMutex>
#include <QProcess>
#include <QtTest>

namespace {

struct NoPrompt : PasscodeProtocol
{
    void validatePasscode(PasscodeValidator *) override {}
};

using privateservers::pactl;

// Records a sink's monitor.
class MonitorRecording
{
public:
    // The capture calls back into the members below from its own thread: it stops first.
    ~MonitorRecording() { m_capture.stop(); }

    explicit MonitorRecording(const QString &sink)
    {
        m_capture.setCaptureDevice(sink);
        m_capture.setResultBlock([this](const SonquillSampleBufferRef &, const QByteArray &pcm, int error) {
            if (error)
                return;
            QMutexLocker lock(&m_mutex);
            m_pcm.append(pcm);
        });
    }
    bool start() { return m_capture.start(); }
    void clear() { QMutexLocker lock(&m_mutex); m_pcm.clear(); }
    QByteArray tail(int ms) const
    {
        QMutexLocker lock(&m_mutex);
        return m_pcm.right(qsizetype(48000) * 4 * ms / 1000);
    }

private:
    mutable QMutex m_mutex;
    QByteArray m_pcm;
    Sonquill m_capture; // last: destroyed (and stopped) before what its callback touches
};

} // namespace

class TestAudioEndToEnd : public QObject
{
    Q_OBJECT

    KwDeviceController &controller() { return KwDeviceController::sharedDeviceController(); }
    KwAVSessionUtility &session = KwAVSessionUtility::sharedInstance();
    std::unique_ptr<ReceiverFixture> rx;
    privateservers::PrivatePulseServer pulse; // the default output changes: a server of our own

    QJsonObject media() { return rx->media(0); }

    bool connectReceiver(const QJsonObject &config)
    {
        rx = std::make_unique<ReceiverFixture>();
        // The receiver plays into the test server's sink, never into the casting output.
        qputenv("PULSE_SINK", "tavlo_test_out");
        const int index = rx->start(config);
        qunsetenv("PULSE_SINK");
        if (index < 0)
            return false;
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*rx));
        return kitfixture::mirrorTo(config.value("name").toString(), std::make_shared<NoPrompt>());
    }

private slots:
    void initTestCase()
    {
        if (!pulse.start() || !tonetest::serverAvailable())
            QSKIP("no PulseAudio server could be started");
        QCOMPARE(pactl({QStringLiteral("get-default-sink")}), QStringLiteral("tavlo_test_out"));
        controller().resetForTesting();
        KwGenericDeviceDataTransmitter::appEnableAACELD();
        core::UserDefaults::standard().setString(QStringLiteral("kAudioSwitch"), QStringLiteral("kAudioSwitchOn"));
        QVERIFY(connectReceiver({{"name", "Room Sound"}}));
        QVERIFY(session.shouldTurnOnAudio());
    }

    void cleanupTestCase()
    {
        session.stopAudioSession();
        rx.reset(); // the receiver goes, and with it the link
    }

    void aToneReachesTheReceiverAndStoppingRestoresTheOutput()
    {
        // Playing before the cast: the switch moves it to the casting output.
        tonetest::TonePlayer tone(1000);
        QVERIFY(testsupport::waitFor([&] { return tone.started(); }));
        MonitorRecording heard(QStringLiteral("tavlo_test_out"));
        QVERIFY(heard.start());

        session.startAudioSession();
        QVERIFY(session.isAudioCaptureRunning());
        QCOMPARE(pactl({QStringLiteral("get-default-sink")}), QStringLiteral("ZySound"));
        // From here on only the receiver plays into the test sink (let what was on its way pass).
        QTest::qWait(1000);
        heard.clear();

        // Two monitors lie on the way, each about 2 s late at first.
        QVERIFY2(testsupport::waitFor([&] { return tonetest::tonePower(heard.tail(200), 1000) > 0.01; }, 20000),
                 qPrintable(QJsonDocument(media()).toJson(QJsonDocument::Compact)));
        QTest::qWait(500);
        const QByteArray window = heard.tail(300);
        QCOMPARE(tonetest::dominantFrequency(window), 1000.0);
        const QJsonObject record = media();
        QVERIFY(record.value("audioDecoded").toInteger() > 50); // packets, decoded by the receiver
        // Every packet is decoded (one may be on its way at the snapshot).
        QVERIFY(record.value("audioDecoded").toInteger() >= record.value("audioPackets").toInteger() - 1);

        // What is heard is what the receiver plays: while it reads nothing, the sink falls silent.
        QVERIFY(rx->command(0, {{"cmd", "mediaReading"}, {"on", false}}).value("ok").toBool());
        QVERIFY(testsupport::waitFor([&] { return tonetest::tonePower(heard.tail(200), 1000) < 0.0001; }, 5000));
        QVERIFY(rx->command(0, {{"cmd", "mediaReading"}, {"on", true}}).value("ok").toBool());

        session.stopAudioSession();
        QVERIFY(!session.isAudioCaptureRunning());
        QCOMPARE(pactl({QStringLiteral("get-default-sink")}), QStringLiteral("tavlo_test_out"));
        QVERIFY(!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).contains(QLatin1String("ZySound")));
        // The tone plays on the previous output again, and nothing more is sent.
        const qint64 packets = media().value("audioPackets").toInteger();
        QTest::qWait(500);
        QVERIFY(media().value("audioPackets").toInteger() - packets <= 5);
    }

    // Two receivers through the kit's hydra: each head gets the sound for as long as it is in
    // the hydra, and none after it left.
    void everyHeadOfTheHydraGetsSoundWhileItIsInIt()
    {
        qputenv("PULSE_SINK", "tavlo_test_out");
        const int second = rx->start({{"name", "Room Sound Two"}});
        qunsetenv("PULSE_SINK");
        QVERIFY2(second > 0, qPrintable(rx->lastError()));
        const KwDevicePtr secondDevice = kitfixture::discover(QStringLiteral("Room Sound Two"));
        QVERIFY(secondDevice);
        const KwDataTransmitterPtr first = controller().transmitter();
        auto hydra = std::make_shared<KwDataTransmitter_Hydra>();
        hydra->addTransmitter(first);
        auto joined = std::make_shared<std::atomic<int>>(0);
        auto secondTransmitter = std::make_shared<KwDataTransmitterPtr>();
        hydra->connectReceiver(secondDevice, std::make_shared<NoPrompt>(),
                               [joined, secondTransmitter](KwDataTransmitter_HydrasHeadPtr head,
                                                           const core::OptionalError &e) {
                                   if (head && !e)
                                       *secondTransmitter = head->transmitter();
                                   *joined = head && !e ? 1 : 2;
                               });
        QVERIFY(testsupport::waitFor([&] { return joined->load() != 0; }, 10000));
        QCOMPARE(joined->load(), 1);
        first->setHydra(hydra);
        auto unset = qScopeGuard([&] {
            session.stopAudioSession();
            first->setHydra(nullptr);
        });
        const auto packets = [&](int index) { return rx->media(index).value("audioPackets").toInteger(); };

        tonetest::TonePlayer tone(1000);
        QVERIFY(testsupport::waitFor([&] { return tone.started(); }));
        const qint64 firstBefore = packets(0), secondBefore = packets(second);
        session.startAudioSession();
        QVERIFY(session.isAudioCaptureRunning());
        // 10 ms packets: both receivers get them, and go on getting them.
        QVERIFY(testsupport::waitFor(
            [&] { return packets(0) > firstBefore + 100 && packets(second) > secondBefore + 100; }, 20000));
        const qint64 firstMid = packets(0), secondMid = packets(second);
        QVERIFY(testsupport::waitFor(
            [&] { return packets(0) > firstMid + 100 && packets(second) > secondMid + 100; }, 10000));

        // The second head leaves the hydra: it gets nothing more, the first goes on.
        hydra->removeTransmitter(*secondTransmitter);
        QTest::qWait(300); // what was on its way arrives
        const qint64 secondAfter = packets(second);
        const qint64 firstAfter = packets(0);
        QVERIFY(testsupport::waitFor([&] { return packets(0) > firstAfter + 100; }, 10000));
        QCOMPARE(packets(second), secondAfter);
    }
};

TAVLO_TEST_MAIN(TestAudioEndToEnd)
#include "tst_audio_e2e.moc"
