// Capture from PulseAudio sinks' monitors on the private test server.
#include "Sonquill/Sonquill.h"
#include "Sonquill/tests/ToneFixture.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "TestSupport.h"

#include <QMutex>
#include <QProcess>

namespace {

// Collects what one capture run delivers. The tests may read while chunks are still arriving, so
// the fields are guarded by the mutex. Use a fresh object for each start, because the timing check
// expects an unbroken run.
struct Captured
{
    mutable QMutex mutex;
    QByteArray pcm;
    int chunks = 0;
    int badChunks = 0;   // wrong size, format or timing
    QList<int> errors;
    // Negative until the first chunk, whose time is therefore accepted whatever it is.
    qint64 lastPts = -1;

    // The returned block keeps a bare pointer to this object, which must stay alive for as long as
    // chunks can arrive.
    Sonquill::ResultBlock block()
    {
        return [this](const SonquillSampleBufferRef &sample, const QByteArray &data, int error) {
            QMutexLocker lock(&mutex);
            if (error != 0) {
                errors.append(error);
                return;
            }
            ++chunks;
            // The null test comes first, so a missing sample counts as bad without being
            // dereferenced. 480 frames at 48000 Hz last 10000 us: after a chunk at 20000 the next
            // must be at 30000.
            const bool good = sample && sample->data == data && data.size() == Sonquill::kBytesPerChunk
                && sample->format.sampleRate == 48000 && sample->format.channelsPerFrame == 2
                && sample->format.bitsPerChannel == 16 && sample->numberOfFrames() == 480
                && (lastPts < 0 || sample->presentationTimeUs == lastPts + 10000);
            if (!good)
                ++badChunks;
            // Moves on even after a bad chunk, so one gap is counted once: with times 10000,
            // 30000, 40000 only the second chunk is bad.
            if (sample)
                lastPts = sample->presentationTimeUs;
            pcm.append(data);
        };
    }
    // The last `ms` milliseconds captured.
    QByteArray tail(int ms) const
    {
        // 200 ms is 48000 * 4 * 200 / 1000 = 38400 bytes. While less has been captured, right()
        // gives all there is, and an empty result has a tone power of 0.
        QMutexLocker lock(&mutex);
        return pcm.right(qsizetype(48000) * 4 * ms / 1000);
    }
};

using privateservers::pactl;

} // namespace

class TestSonquill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A skip here skips every test of the class. The probe runs only once the private server
        // has started.
        if (!m_pulse.start() || !tonetest::serverAvailable())
            QSKIP("no PulseAudio server could be started");
    }

private:
    privateservers::PrivatePulseServer m_pulse;

private slots:

    void recordsTheMonitorOfANamedSinkInTenMillisecondChunks()
    {
        tonetest::TonePlayer tone(440, QStringLiteral("tavlo_test_out"));
        Captured captured;
        Sonquill capture;
        capture.setCaptureDevice(QStringLiteral("tavlo_test_out"));
        capture.setResultBlock(captured.block());
        QVERIFY(capture.start());
        QVERIFY(capture.isRunning());
        QVERIFY(capture.start()); // already running: still one stream
        // The first audio reaches a monitor about 2 s late.
        QVERIFY(testsupport::waitFor([&] {
            // The player's amplitude of 0.5 gives a power of about 0.0625 and silence gives 0, so
            // 0.01 tells them apart even when the tone fills only part of the window.
            return tonetest::tonePower(captured.tail(200), 440) > 0.01;
        }, 10000));
        // Longer than the 200 ms window read below, so that window holds steady tone and not its
        // onset.
        QTest::qWait(300);
        capture.stop();
        QVERIFY(!capture.isRunning());
        QMutexLocker lock(&captured.mutex);
        QVERIFY(captured.chunks > 20);
        QCOMPARE(captured.badChunks, 0);
        QVERIFY(captured.errors.isEmpty());
        // tail() takes the same mutex, which is not recursive: holding it here would deadlock.
        lock.unlock();
        // The search goes from 100 Hz in steps of 10 Hz, so 440 is itself a candidate and can be
        // compared exactly.
        QCOMPARE(tonetest::dominantFrequency(captured.tail(200)), 440.0);

        // Nothing arrives after stop.
        const int chunks = captured.chunks;
        // Room for ten more chunks, were the stream still delivering.
        QTest::qWait(100);
        QCOMPARE(captured.chunks, chunks);
    }

    void applicationDeviceIsTheMonitorOfZySound()
    {
        // pactl prints the index of the loaded module, which is what unloading it needs.
        const QString module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=ZySound")});
        QVERIFY(!module.isEmpty());
        // Also runs when a check returns early. Declared before the player and the capture, it
        // unloads the sink only after both are destroyed.
        auto unload = qScopeGuard([&] { pactl({QStringLiteral("unload-module"), module}); });
        tonetest::TonePlayer tone(1000, QStringLiteral("ZySound"));
        Captured captured;
        Sonquill capture; // the application's device unless told otherwise
        QCOMPARE(capture.captureDevice(), QStringLiteral("com_korvane_Tavlo"));
        capture.setResultBlock(captured.block());
        QVERIFY(capture.start());
        QVERIFY(testsupport::waitFor([&] {
            return tonetest::tonePower(captured.tail(200), 1000) > 0.01;
        }, 10000));
        capture.stop();
        QCOMPARE(tonetest::dominantFrequency(captured.tail(200)), 1000.0);
    }

    // A failed start is reported twice over: by its return value and by one error through the
    // block. The error must have arrived by the time start() returns, since nothing here waits for
    // it.
    void missingDeviceFailsWithOneError()
    {
        Captured captured;
        Sonquill capture;
        capture.setCaptureDevice(QStringLiteral("no_such_device"));
        capture.setResultBlock(captured.block());
        QVERIFY(!capture.start());
        QVERIFY(!capture.isRunning());
        QMutexLocker lock(&captured.mutex);
        QCOMPARE(captured.errors.size(), 1);
        QVERIFY(captured.errors.first() != 0);
        QCOMPARE(captured.chunks, 0);
    }

    void stopsAndStartsAgain()
    {
        Sonquill capture;
        capture.stop(); // not running: nothing
        capture.setCaptureDevice(QStringLiteral("tavlo_test_out"));
        // One collector per run: the second has no previous time, so its first chunk is not
        // measured against the first run.
        Captured first, second;
        capture.setResultBlock(first.block());
        QVERIFY(capture.start());
        // The lock is taken anew for each poll, which lets the block deliver chunks in between.
        QVERIFY(testsupport::waitFor([&] { QMutexLocker l(&first.mutex); return first.chunks > 2; }, 10000));
        capture.stop();
        capture.setResultBlock(second.block());
        QVERIFY(capture.start());
        QVERIFY(testsupport::waitFor([&] { QMutexLocker l(&second.mutex); return second.chunks > 2; }, 10000));
        capture.stop();
        QMutexLocker lock(&second.mutex);
        QCOMPARE(second.badChunks, 0); // time starts again at the new start
    }
};

TAVLO_TEST_MAIN(TestSonquill)
#include "tst_sonquill.moc"
