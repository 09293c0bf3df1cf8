// The system output switch against the private PulseAudio server (default sink
// "tavlo_test_out").
#include "SolvaneOSXUtility/CoreAudioUtility.h"
#include "Sonquill/tests/ToneFixture.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

namespace {

using privateservers::defaultSink;
using privateservers::pactl;
using privateservers::sinkExists;

// The sink name of every stream whose name is `streamName`.
QStringList sinksOfStream(const QString &streamName)
{
    // Works in two passes: the short sink list gives the names by index, then the long stream list
    // is read line by line and each matching stream adds its sink. Two streams of one name add two
    // entries, so the size of the result is a count of streams.
    QStringList sinks;
    QString sink;
    QHash<QString, QString> sinkNames;
    // Fields are separated by tabs, index first and name second, so a line starting
    // "1<tab>tavlo_test_out" maps "1" to "tavlo_test_out". The stream list refers to sinks by
    // index only.
    for (const QString &line : pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).split('\n'))
        sinkNames.insert(line.section('\t', 0, 0), line.section('\t', 1, 1));
    for (const QString &raw : pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}).split('\n')) {
        const QString line = raw.trimmed();
        // A stream's sink line comes before its properties, so the value kept here belongs to the
        // media.name met next. For "Sink: 1", mid(6) leaves "1"; an index missing from the map
        // gives an empty name.
        if (line.startsWith(QLatin1String("Sink: ")))
            sink = sinkNames.value(line.mid(6));
        if (line == QStringLiteral("media.name = \"%1\"").arg(streamName))
            sinks.append(sink);
    }
    return sinks;
}

} // namespace

class TestCoreAudio : public QObject
{
    Q_OBJECT

private slots:
    // A skip here skips all the tests, so none of them runs without the private server.
    void initTestCase()
    {
        if (!m_pulse.start() || !tonetest::serverAvailable())
            QSKIP("no PulseAudio server could be started");
    }

private:
    // A member of the test object, so one server serves all the tests and what one leaves behind
    // reaches the next; init() clears that up.
    privateservers::PrivatePulseServer m_pulse;

private slots:

    // Runs before each test. The restore comes first because a test that failed halfway may have
    // left the output switched, and restoring after the default was set could change it again.
    void init()
    {
        CoreAudioUtility::restoreAudioComponents();
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("tavlo_test_out")});
        QCOMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
        QVERIFY(!sinkExists(QStringLiteral("ZySound")));
    }

    void switchesToZySoundAndRestores()
    {
        // Bound to the test sink by name, so the stream is known to start there. It appears in the
        // server's list some time after the player is made, hence the wait.
        tonetest::TonePlayer tone(440, QStringLiteral("tavlo_test_out"));
        QVERIFY(testsupport::waitFor([&] { return sinksOfStream("tone").size() == 1; }));

        QVERIFY(CoreAudioUtility::setAudioComponentsTo(QStringLiteral("ZySound")));
        QVERIFY(CoreAudioUtility::isSwitched());
        QVERIFY(sinkExists(QStringLiteral("ZySound")));
        QCOMPARE(defaultSink(), QStringLiteral("ZySound"));
        // Checked without waiting: a stream already playing must have been moved by the time the
        // switch returns.
        QCOMPARE(sinksOfStream("tone"), QStringList{QStringLiteral("ZySound")});
        QVERIFY(QFile::exists(CoreAudioUtility::stateFilePath()));

        // Selected again: still the output before the first switch is what comes back.
        QVERIFY(CoreAudioUtility::setAudioComponentsTo(QStringLiteral("ZySound")));
        QCOMPARE(defaultSink(), QStringLiteral("ZySound"));

        QVERIFY(CoreAudioUtility::restoreAudioComponents());
        QVERIFY(!CoreAudioUtility::isSwitched());
        QCOMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
        QCOMPARE(sinksOfStream("tone"), QStringList{QStringLiteral("tavlo_test_out")});
        QVERIFY(!sinkExists(QStringLiteral("ZySound")));
        QVERIFY(!QFile::exists(CoreAudioUtility::stateFilePath()));

        // Restoring again changes nothing.
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=other_out")});
        // With nothing switched, a restore must still return true and leave this default alone.
        // Going back to tavlo_test_out once more would show that the earlier switch was not
        // forgotten.
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("other_out")});
        QVERIFY(CoreAudioUtility::restoreAudioComponents());
        QCOMPARE(defaultSink(), QStringLiteral("other_out"));
        // Finds the module by its argument text and takes the first tab field, its index, which is
        // what unload-module needs.
        const QString module = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")})
                                   .split('\n').filter(QStringLiteral("sink_name=other_out")).value(0).section('\t', 0, 0);
        pactl({QStringLiteral("unload-module"), module});
    }

    void streamsStartedWhileSwitchedGoBackToo()
    {
        QVERIFY(CoreAudioUtility::setAudioComponentsTo(QStringLiteral("ZySound")));
        // Made without a sink name, so the stream has never been on tavlo_test_out. Restoring must
        // therefore move whatever plays on ZySound, not just the streams moved there by the
        // switch.
        tonetest::TonePlayer tone(440); // the default output: ZySound now
        QVERIFY(testsupport::waitFor([&] { return sinksOfStream("tone") == QStringList{"ZySound"}; }));
        QVERIFY(CoreAudioUtility::restoreAudioComponents());
        QVERIFY(testsupport::waitFor([&] { return sinksOfStream("tone") == QStringList{"tavlo_test_out"}; }));
    }

    void aDefaultChosenMeanwhileIsKept()
    {
        QVERIFY(CoreAudioUtility::setAudioComponentsTo(QStringLiteral("ZySound")));
        const QString module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=headphones")});
        // QVERIFY and QCOMPARE return from the test when they fail; the guard unloads the sink in
        // that case too, so it does not stay for later tests.
        auto unload = qScopeGuard([&] { pactl({QStringLiteral("unload-module"), module}); });
        // The default is now neither ZySound nor the output from before the switch. Restoring must
        // leave this choice in place and still remove ZySound.
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("headphones")});
        QVERIFY(CoreAudioUtility::restoreAudioComponents());
        QCOMPARE(defaultSink(), QStringLiteral("headphones"));
        QVERIFY(!sinkExists(QStringLiteral("ZySound")));
    }

    void anExistingDeviceIsUsedAndKept()
    {
        const QString module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=ZySound")});
        auto unload = qScopeGuard([&] { pactl({QStringLiteral("unload-module"), module}); });
        QVERIFY(CoreAudioUtility::setAudioComponentsTo(QStringLiteral("ZySound")));
        QCOMPARE(defaultSink(), QStringLiteral("ZySound"));
        QVERIFY(CoreAudioUtility::restoreAudioComponents());
        QCOMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
        QVERIFY(sinkExists(QStringLiteral("ZySound"))); // not ours to remove
    }

    void unsafeDeviceNamesAreNotMade()
    {
        // Module arguments are separated by spaces, so this name put after "sink_name=" would make
        // a sink "x" with an extra argument. The switch has to refuse it, leaving the default as
        // it was and no sink "x".
        QVERIFY(!CoreAudioUtility::setAudioComponentsTo(QStringLiteral("x sink_properties=evil")));
        QCOMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
        QVERIFY(!sinkExists(QStringLiteral("x")));
    }

    void aRunThatEndedWithoutRestoringIsRestoredAtTheNextStart()
    {
        tonetest::TonePlayer tone(440, QStringLiteral("tavlo_test_out"));
        QVERIFY(testsupport::waitFor([&] { return sinksOfStream("tone").size() == 1; }));
        QProcess helper;
        // A separate process, because the switch must outlive the run that made it while this run
        // holds no switch of its own.
        helper.start(testsupport::builtProgram(QStringLiteral("solvane_audio_switch_helper")));
        QVERIFY(helper.waitForReadyRead(10000));
        QCOMPARE(helper.readAllStandardOutput().trimmed(), QByteArray("switched"));
        helper.kill(); // no restore
        helper.waitForFinished(5000);
        // The sink, the default and the moved stream belong to the server, so they remain after
        // the helper is gone.
        QCOMPARE(defaultSink(), QStringLiteral("ZySound"));
        QCOMPARE(sinksOfStream("tone"), QStringList{QStringLiteral("ZySound")});
        QVERIFY(!CoreAudioUtility::isSwitched()); // not by this run

        // Stands for the next start: it must undo the switch left by the other process and remove
        // the state file.
        CoreAudioUtility::setupAudioComponents();
        QCOMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
        QCOMPARE(sinksOfStream("tone"), QStringList{QStringLiteral("tavlo_test_out")});
        QVERIFY(!sinkExists(QStringLiteral("ZySound")));
        QVERIFY(!QFile::exists(CoreAudioUtility::stateFilePath()));
    }
};

TAVLO_TEST_MAIN(TestCoreAudio)
#include "tst_coreaudio.moc"
