// The system output volume against the private PulseAudio server (its null sink is the default
// output): reading, setting, muting below the threshold, values out of range, an amplified
// sink, no server at all; and the volume steps a sender asks the receiver window for.
#include "ScreenReceiver/KwZyScreenWindowController.h"
#include "ScreenReceiver/SystemVolumeControl.h"
#include "TestSupport.h"
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {
// Runs pactl and waits for it to end. The result is true in ok only when it ended normally with
// code 0 within 5 seconds; the output is returned either way, so a caller that passes no ok sees a
// failure only as empty or unexpected text.
QString pactl(const QStringList &args, bool *ok = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The output is parsed: in another language the "yes" that sinkMuted() looks for would be
    // translated.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("pactl"), args);
    // waitForFinished() comes first because the exit status and code mean something only once the
    // process has run; it is also what turns false when pactl cannot be started.
    const bool done = p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = done;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Sets the default sink's volume directly (raw units, 65536 = 100 %) and its mute state.
void setSink(double volume, bool muted = false)
{
    // Rounding to whole units loses a little: 0.6 * 65536 = 39321.6 becomes 39322, which reads
    // back as about 0.600006. The tests therefore compare with a tolerance of 0.0005.
    pactl({"set-sink-volume", "@DEFAULT_SINK@", QString::number(qRound64(volume * 65536))});
    pactl({"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"});
}

// Reads the volume back without the code under test. It takes the first channel only, and gives -1
// when nothing matches, a value that lies outside the tolerance of every expected volume.
double sinkVolume()
{
    const QString out = pactl({"get-sink-volume", "@DEFAULT_SINK@"});
    // In "front-left: 32768 / 50%" the number between the colon and the slash is captured, so the
    // result is 32768 / 65536 = 0.5.
    const auto m = QRegularExpression(QStringLiteral(":\\s*(\\d+)\\s*/")).match(out);
    return m.hasMatch() ? m.captured(1).toDouble() / 65536.0 : -1;
}

bool sinkMuted() { return pactl({"get-sink-mute", "@DEFAULT_SINK@"}).contains(QLatin1String("yes")); }
} // namespace

class TestSystemVolume : public QObject
{
    Q_OBJECT

private slots:
    // A skip in initTestCase() skips the whole class, so the other tests may count on a server
    // that answers.
    void initTestCase()
    {
        bool ok = false;
        pactl({"info"}, &ok);
        if (!ok)
            QSKIP("no PulseAudio server (run inside scripts/with-test-services)");
    }

    void defaultOutputIsTheServersDefaultSink()
    {
        const std::uint32_t id = SystemVolumeControl::defaultOutputDeviceID();
        QVERIFY(id != 0);
        const QString sink = pactl({"get-default-sink"}).trimmed();
        const QString list = pactl({"list", "short", "sinks"});
        QString index;
        // The short list has one sink per line with tab-separated fields: the index first, then
        // the name.
        for (const QString &line : list.split('\n', Qt::SkipEmptyParts))
            if (line.section('\t', 1, 1) == sink)
                index = line.section('\t', 0, 0);
        // The device ID is the sink index plus one, which keeps 0 free for "no device": the sink
        // with index 0 has ID 1.
        QCOMPARE(QString::number(id - 1), index);
    }

    // The rows fix the mute threshold between 0.0005 and 0.002. Muting leaves the stored volume
    // alone, so those rows expect the start value back.
    void setVolume_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<bool>("startMuted");
        QTest::addColumn<float>("requested");
        QTest::addColumn<double>("expected");
        QTest::addColumn<bool>("expectMuted");
        QTest::newRow("plain value, unmutes") << 0.5 << true << 0.6f << 0.6 << false;
        QTest::newRow("full") << 0.5 << false << 1.0f << 1.0 << false;
        QTest::newRow("just above the threshold") << 0.5 << false << 0.002f << 0.002 << false;
        QTest::newRow("below the threshold mutes, keeps the volume") << 0.4 << false << 0.0005f << 0.4 << true;
        QTest::newRow("zero mutes") << 0.4 << false << 0.0f << 0.4 << true;
        // Starts unmuted, so that taking a negative value for one below the threshold would show
        // as a mute.
        QTest::newRow("negative: nothing") << 0.3 << false << -0.05f << 0.3 << false;
        // Starts muted, so that clamping to 1 or unmuting before the range check would show.
        QTest::newRow("above one: nothing") << 0.3 << true << 1.05f << 0.3 << true;
        QTest::newRow("not a number: nothing") << 0.3 << false << std::numeric_limits<float>::quiet_NaN() << 0.3 << false;
    }

    void setVolume()
    {
        QFETCH(double, start);
        QFETCH(bool, startMuted);
        QFETCH(float, requested);
        QFETCH(double, expected);
        QFETCH(bool, expectMuted);
        setSink(start, startMuted);
        // Checks that volume() sees what pactl has just written, also on a muted sink, before the
        // setter is tried.
        QVERIFY(qAbs(SystemVolumeControl::volume() - start) < 0.0005);
        SystemVolumeControl::setVolume(requested);
        QVERIFY2(qAbs(sinkVolume() - expected) < 0.0005, qPrintable(QString::number(sinkVolume())));
        QCOMPARE(sinkMuted(), expectMuted);
    }

    // A sender's volume steps through the receiver window, from the edges of the range.
    void senderVolumeSteps_data()
    {
        // The expected values follow from a step of 0.1 and the rules of setVolume(): 0.95 + 0.1 =
        // 1.05 and 0.05 - 0.1 = -0.05 are out of range and change nothing, while 0.1005 - 0.1 =
        // 0.0005 lies below the threshold and mutes.
        QTest::addColumn<double>("start");
        QTest::addColumn<bool>("up");
        QTest::addColumn<double>("expected");
        QTest::addColumn<bool>("expectMuted");
        QTest::newRow("0.5 up") << 0.5 << true << 0.6 << false;
        QTest::newRow("0.5 down") << 0.5 << false << 0.4 << false;
        QTest::newRow("0.95 up stays below 1") << 0.95 << true << 0.95 << false;
        QTest::newRow("0.05 down is not set to 0") << 0.05 << false << 0.05 << false;
        QTest::newRow("just above 0.1 down mutes") << 0.1005 << false << 0.1005 << true;
        QTest::newRow("amplified up: nothing") << 1.2 << true << 1.2 << false;
        // The sink reads as 1.0 although it stands at 1.2, so one step down gives 0.9 and not 1.1.
        QTest::newRow("amplified down: just below full") << 1.2 << false << 0.9 << false;
    }

    void senderVolumeSteps()
    {
        QFETCH(double, start);
        QFETCH(bool, up);
        QFETCH(double, expected);
        QFETCH(bool, expectMuted);
        KwZyScreenWindowController controller;
        setSink(start);
        // The handlers are called directly with the controller's own server, so no sender has to
        // connect.
        if (up)
            controller.screenServiceDidReceiveMediaIncreaseVolume(controller.screenServer());
        else
            controller.screenServiceDidReceiveMediaDecreaseVolume(controller.screenServer());
        QVERIFY2(qAbs(sinkVolume() - expected) < 0.0005, qPrintable(QString::number(sinkVolume())));
        QCOMPARE(sinkMuted(), expectMuted);
    }

    void amplifiedSinkReadsFull()
    {
        setSink(1.3);
        QCOMPARE(SystemVolumeControl::volume(), 1.0f);
    }

    // Without a server nothing is there: no device, volume 0, setting does nothing.
    void noServer()
    {
        setSink(0.5);
        const QByteArray previous = qgetenv("PULSE_SERVER");
        // The variable applies to the whole process and is also passed on to pactl, so
        // sinkVolume() could not read the real sink while it is changed.
        qputenv("PULSE_SERVER", "unix:" + QByteArray(qPrintable(testsupport::homeDir())) + "/no-such-server");
        const std::uint32_t id = SystemVolumeControl::defaultOutputDeviceID();
        const float v = SystemVolumeControl::volume();
        SystemVolumeControl::setVolume(0.8f);
        // The old value goes back before the first check: a failing QCOMPARE leaves the function
        // at once and would otherwise keep the wrong server set for whatever runs next.
        if (previous.isEmpty())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", previous);
        QCOMPARE(id, 0u);
        QCOMPARE(v, 0.0f);
        QVERIFY(qAbs(sinkVolume() - 0.5) < 0.0005);
    }
};

TAVLO_GUI_TEST_MAIN(TestSystemVolume)
#include "tst_systemvolume.moc"
