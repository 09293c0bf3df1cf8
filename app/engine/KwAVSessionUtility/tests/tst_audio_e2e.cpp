// Sound end to end: a tone played into the default output while casting is captured from the
// application's output device, encoded, sent through the kit to a real tavlo-receiver on
// loopback, decoded and played there (into the test server's own sink, where this test
// records it), and stopping puts the previous output back.
#include "Beamwright/KwDeviceController.h"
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
};

TAVLO_TEST_MAIN(TestAudioEndToEnd)
#include "tst_audio_e2e.moc"
