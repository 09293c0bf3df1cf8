// The audio path: the encoder's ring, passes, set-up and log lines with a scripted converter,
// and the session's packet queues, 5 ms send timers, receivers and PCM fallback, all through
// the injectable clock.
#include "SessionFixtures.h"
#include "TestSupport.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/AACEncoder.h"
#include <QtTest>

using namespace std::chrono_literals;

namespace {

// What the scripted converters did, and what the next one does.
struct ConverterScript
{
    // Held by each converter method that touches the script, because passes run on the encoder's
    // queue while the test thread sets and reads these fields.
    QMutex mutex;
    int maxPacketStatus = 0;
    quint32 maxPacketSize = 1276;
    int bitrateStatus = 0;
    int fillStatus = 0;
    bool identicalPackets = false;
    // Observed.
    QList<quint32> bitrates;
    // The packet count each pass came in with, noted before the converter overwrites it with the
    // number it made.
    QList<quint32> packetsAsked;
    int passes = 0;
    int made = 0;
} g_script;

// Encodes nothing. Each successful pass takes input and answers with a short readable packet such
// as "3:c": the third packet made, from input starting with 'c'. A test can so tell which chunk a
// packet came from and whether the order held.
class ScriptedConverter : public AudioPacketConverter
{
public:
    int maximumOutputPacketSize(quint32 *size) override
    {
        QMutexLocker lock(&g_script.mutex);
        *size = g_script.maxPacketSize;
        return g_script.maxPacketStatus;
    }
    int setBitrate(quint32 bits) override
    {
        QMutexLocker lock(&g_script.mutex);
        g_script.bitrates.append(bits);
        return g_script.bitrateStatus;
    }
    quint32 bitrate() const override { return 0; }
    int fillComplexBuffer(const InputProc &input, quint32 *ioPackets, char *output, quint32 capacity,
                          quint32 *outBytes) override
    {
        QMutexLocker lock(&g_script.mutex);
        ++g_script.passes;
        g_script.packetsAsked.append(*ioPackets);
        // A scripted failure is counted as a pass but asks for no input and makes no packet, so
        // the packet numbers do not advance.
        if (g_script.fillStatus != 0)
            return g_script.fillStatus;
        const char *data = nullptr;
        quint32 bytes = 0;
        // 480 frames are 10 ms at 48 kHz. At 4 bytes a frame that is 1920 bytes, the size the
        // tests use for one chunk.
        input(480, &data, &bytes);
        // One packet: a counter (or always the same bytes) and the first input byte.
        const int n = g_script.identicalPackets ? 0 : ++g_script.made;
        const QByteArray packet = QByteArray::number(n) + ':' + QByteArray(bytes ? data : "-", 1);
        std::memcpy(output, packet.constData(), std::min<size_t>(capacity, packet.size()));
        *outBytes = quint32(packet.size());
        *ioPackets = 1;
        return 0;
    }
};

// The script is global, so a failure code or counter set by one test would reach the next. init()
// calls this before each test function and each data row.
void resetScript()
{
    QMutexLocker lock(&g_script.mutex);
    g_script.maxPacketStatus = 0;
    g_script.maxPacketSize = 1276;
    g_script.bitrateStatus = 0;
    g_script.fillStatus = 0;
    g_script.identicalPackets = false;
    g_script.bitrates.clear();
    g_script.packetsAsked.clear();
    g_script.passes = 0;
    g_script.made = 0;
}

// The fill byte marks the chunk: it comes back after the colon in the scripted packet. Only the
// sample rate of the format is set here.
SonquillSampleBufferRef sample(qsizetype bytes, double rate = 48000, char fill = 'a')
{
    auto s = std::make_shared<SonquillSampleBuffer>();
    s->format.sampleRate = rate;
    s->data = QByteArray(bytes, fill);
    return s;
}

// A receiver with the audio calls.
class AudioReceiver : public RecordingReceiver
{
public:
    bool supportAACELD() const override { return aac.load(); }
    // The tests use this one answer to hold back AAC packets as well as PCM.
    std::optional<bool> readyToSendPCMData() const override
    {
        if (!hasStatus)
            return std::nullopt;
        return pcmReady.load();
    }
    void sendAACData(const QByteArray &packet) override
    {
        QMutexLocker lock(&m_audioMutex);
        packets.append(packet);
    }
    void sendPCMData(const QByteArray &pcm) override
    {
        QMutexLocker lock(&m_audioMutex);
        pcmSent.append(pcm);
    }
    QList<QByteArray> sentPackets() const { QMutexLocker l(&m_audioMutex); return packets; }
    QList<QByteArray> sentPCM() const { QMutexLocker l(&m_audioMutex); return pcmSent; }

    std::atomic<bool> aac {true};
    std::atomic<bool> pcmReady {true};

private:
    mutable QMutex m_audioMutex;
    QList<QByteArray> packets;
    QList<QByteArray> pcmSent;
};

// The buffer belongs to `queue`: audioDataBuffer() hands out a bare reference with no lock, so its
// user has to be on that queue, and queued() goes there to count. The timer is reached from
// outside the queue and has its own mutex.
class TestAudioHead : public KwAVSessionAudioHead
{
public:
    TestAudioHead() : queue(core::DispatchQueue::create(QStringLiteral("head.audioSend"))) {}
    core::DispatchQueuePtr audioSendQueue() override { return queue; }
    core::DispatchTimerPtr audioSendTimer() override { QMutexLocker l(&m); return timer; }
    void setAudioSendTimer(core::DispatchTimerPtr t) override { QMutexLocker l(&m); timer = std::move(t); }
    QList<QByteArray> &audioDataBuffer() override { return buffer; }
    qsizetype queued() { qsizetype n = 0; queue->sync([&] { n = buffer.size(); }); return n; }

    core::DispatchQueuePtr queue;
    QMutex m;
    core::DispatchTimerPtr timer;
    QList<QByteArray> buffer;
};

} // namespace

// The session is one shared instance, so each test starts from what init() sets and cleanup()
// leaves. No sound server exists here; the tests play its part by calling captureResult()
// themselves, and move time on with the clock driver so that passes and timers run at known
// moments.
class TestAudio : public QObject
{
    Q_OBJECT

    KwAVSessionUtility &session() { return KwAVSessionUtility::sharedInstance(); }

    // The queues to work through as the clock moves, in the order a packet meets them: encoder,
    // callback, then sending. The list is built on each call because a restart brings a new
    // encoder with new queues.
    QList<core::DispatchQueuePtr> audioQueues() const
    {
        QList<core::DispatchQueuePtr> queues;
        if (const auto encoder = KwAVSessionUtility::sharedInstance().aacEncoder())
            queues << encoder->encoderQueue() << encoder->callbackQueue();
        if (const auto q = KwAVSessionUtility::sharedInstance().audioSendQueue())
            queues << q;
        for (const auto &head : m_heads)
            queues << head->queue;
        return queues;
    }

    // One captured 10 ms chunk, then 1 ms for its pass and delivery.
    void capture(testsupport::ClockDriver &clock, char fill = 'a')
    {
        // 1920 bytes are exactly one pass's input, so each call adds one packet and leaves nothing
        // in the ring.
        session().captureResult(sample(1920, 48000, fill), QByteArray(1920, fill), 0);
        // The chunk reaches the ring (and the loop starts with the first one), then one pass.
        if (const auto encoder = session().aacEncoder())
            encoder->encoderQueue()->sync([] {});
        clock.advance(1ms, 1ms, audioQueues());
    }

    // Counted on the send queue, where the buffer is used. The session must have been started
    // first, because audioSendQueue() is not checked for null here as it is in cleanup().
    qsizetype sessionQueued()
    {
        qsizetype n = 0;
        session().audioSendQueue()->sync([&] { n = session().audioDataBuffer().size(); });
        return n;
    }

    QTemporaryDir m_noServer;
    std::shared_ptr<FakeTransmitters> m_source;
    std::shared_ptr<AudioReceiver> m_receiver;
    QList<std::shared_ptr<TestAudioHead>> m_heads;

private slots:
    void initTestCase()
    {
        // No sound server: the output switch and the capture fail at once, nothing global moves.
        qputenv("XDG_RUNTIME_DIR", m_noServer.path().toUtf8());
        // Points at a socket that does not exist in the temporary directory, so a sound server
        // running on the machine is not reached.
        qputenv("PULSE_SERVER", QByteArray("unix:") + m_noServer.path().toUtf8() + "/none");
        // The factory is shared by all encoders. A test that installs its own has to put this one
        // back, or the tests after it would get the wrong converter.
        AACEncoder::setConverterFactory([](const SonquillAudioFormat &, const AudioPacketFormat &, int *status) {
            *status = 0;
            return std::make_unique<ScriptedConverter>();
        });
    }

    void init()
    {
        resetScript();
        // The helper is shared too: the short-buffer row of the trimming test would otherwise
        // leave its length to the tests that follow.
        DynamicAudioBufferHelper::shared().setLongBufferLength();
        m_source = std::make_shared<FakeTransmitters>();
        m_receiver = std::make_shared<AudioReceiver>();
        m_receiver->displayOn = false; // packets wait until a test lets them go
        m_source->single = m_receiver;
        m_heads.clear();
        session().setTransmitterSource(m_source);
    }

    void cleanup()
    {
        // Stopping comes first, so that no new packet arrives behind the clearing. The clearing is
        // needed because queued packets outlive a stop and would be counted by the next test.
        session().stopAudioSession();
        if (const auto q = session().audioSendQueue())
            q->sync([&] { session().setAudioDataBuffer({}); });
    }

    // --- encoder -------------------------------------------------------------------------

    void bitrateFollowsTheSampleRate_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<quint32>("bitrate");
        // The rows show three steps: 102000 at 44.1 kHz and above, 64000 at 22 and 32 kHz, 32000
        // at 16 kHz. Where exactly the steps lie between these rates is not tested.
        QTest::newRow("48 kHz") << 48000.0 << 102000u;
        QTest::newRow("44.1 kHz") << 44100.0 << 102000u;
        QTest::newRow("32 kHz") << 32000.0 << 64000u;
        QTest::newRow("22 kHz") << 22000.0 << 64000u;
        QTest::newRow("16 kHz") << 16000.0 << 32000u;
    }
    void bitrateFollowsTheSampleRate()
    {
        QFETCH(double, rate);
        QFETCH(quint32, bitrate);
        auto encoder = AACEncoder::create();
        encoder->encodeSampleBuffer(sample(100, rate));
        encoder->encodeSampleBuffer(sample(100, rate)); // set up once, from the first sample
        QVERIFY(encoder->hasConverter());
        encoder->clean();
        QMutexLocker lock(&g_script.mutex);
        // A list with a single entry proves that two samples caused one set-up; a second set-up
        // would append the bitrate again.
        QCOMPARE(g_script.bitrates, QList<quint32>{bitrate});
    }

    void ringPassesFromNineteenTwentyBytes()
    {
        testsupport::ClockDriver clock;
        auto encoder = AACEncoder::create();
        QList<QByteArray> results;
        QMutex resultsMutex;
        // One byte short of 480 frames of 4 bytes, so 10 ms go by without a pass. The result
        // callback runs on the encoder's callback queue, hence the mutex around the list.
        encoder->encodeSampleBuffer(sample(1919), [&](const QByteArray &data, const core::OptionalError &error) {
            QMutexLocker lock(&resultsMutex);
            QVERIFY(!error);
            results.append(data);
        });
        const QList<core::DispatchQueuePtr> queues{encoder->encoderQueue(), encoder->callbackQueue()};
        clock.advance(10ms, 1ms, queues);
        QCOMPARE(encoder->ringFillCount(), 1919u);
        QCOMPARE(g_script.passes, 0);

        // This byte completes the 1920. The packet is still "1:a", because the scripted converter
        // shows the first, oldest byte it was given.
        encoder->encodeSampleBuffer(sample(1, 48000, 'b'));
        clock.advance(1ms, 1ms, queues);
        QCOMPARE(g_script.passes, 1);
        QCOMPARE(encoder->ringFillCount(), 0u); // 480 frames taken
        clock.advance(5ms, 1ms, queues);
        QCOMPARE(g_script.passes, 1);
        QMutexLocker lock(&resultsMutex);
        QCOMPARE(results, QList<QByteArray>{"1:a"});
        // Released before clean(), so that a callback still on its way is not held up by this
        // thread.
        lock.unlock();
        encoder->clean();
    }

    void aChunkThatDoesNotFitIsSkippedWhole()
    {
        testsupport::ClockDriver clock; // time stands still: no pass takes from the ring
        auto encoder = AACEncoder::create();
        encoder->encodeSampleBuffer(sample(200));
        // Announced before the call that logs it: Qt Test fails the test if the message does not
        // come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(
            QStringLiteral("^audio: 1 captured chunks did not fit the encoder's ring \\(4096 bytes\\)")));
        // 200 + 4096 would be 4296 bytes, more than the ring holds, so nothing of it is stored and
        // the count stays 200. The next chunk, 4096 - 200 = 3896 bytes, fills the ring to the last
        // byte.
        encoder->encodeSampleBuffer(sample(4096));
        QCOMPARE(encoder->ringFillCount(), 200u);
        encoder->encodeSampleBuffer(sample(3896));
        QCOMPARE(encoder->ringFillCount(), 4096u);
        encoder->encodeSampleBuffer(nullptr); // nothing
        QCOMPARE(encoder->ringFillCount(), 4096u);
        // Still one: neither the exact fit nor the null sample counts as an overflow.
        QCOMPARE(encoder->ringOverflows(), quint64(1));

        // Each skipped chunk counts; the log says so at most once a second, with the sum.
        for (int i = 0; i < 3; ++i)
            encoder->encodeSampleBuffer(sample(100));
        QCOMPARE(encoder->ringFillCount(), 4096u);
        QCOMPARE(encoder->ringOverflows(), quint64(4));
        // The three silent skips and the one below are reported together: 3 * 100 + 4097 = 4397
        // bytes in 4 chunks. The first skip is not included, since its own line has already
        // reported it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(
            QStringLiteral("^audio: 4 captured chunks did not fit the encoder's ring \\(4397 bytes\\)")));
        // Gets past the one-second limit on the log line. If this lets passes empty the ring it
        // does not matter, as 4097 bytes exceed even an empty one.
        clock.clock().advance(1s);
        encoder->encodeSampleBuffer(sample(4097)); // larger than the ring: never fits
        encoder->encoderQueue()->sync([] {});
        QCOMPARE(encoder->ringOverflows(), quint64(5));
        encoder->clean();
    }

    // The user stops while the first sample is being set up (making the converter takes a
    // while): the stop wins. No encode loop starts, and nothing holds the encoder afterwards.
    void stopDuringFirstSampleSetUpLeavesNothingRunning()
    {
        // `entered` tells the test that set-up has reached the factory; `release` keeps it there
        // until the test has called clean().
        QSemaphore entered, release;
        AACEncoder::setConverterFactory([&](const SonquillAudioFormat &, const AudioPacketFormat &, int *status) {
            entered.release();
            release.acquire();
            *status = 0;
            return std::make_unique<ScriptedConverter>();
        });
        // The factory above refers to the two local semaphores, so it must not outlive them. The
        // guard is declared after them and therefore runs before they are destroyed.
        auto restore = qScopeGuard([] {
            AACEncoder::setConverterFactory([](const SonquillAudioFormat &, const AudioPacketFormat &, int *status) {
                *status = 0;
                return std::make_unique<ScriptedConverter>();
            });
        });
        auto encoder = AACEncoder::create();
        encoder->encodeSampleBuffer(sample(1920));
        // Waits until set-up is really under way, so that the stop falls in the middle of it. The
        // limit of 5 seconds turns a hang into a failure.
        QVERIFY(entered.tryAcquire(1, 5000));
        // clean() has to return while the factory is still blocked, because the release comes only
        // after it. If it waited for the set-up, the test would hang here.
        encoder->clean();
        release.release();
        const core::DispatchQueuePtr queue = encoder->encoderQueue();
        // The first sync waits for the interrupted set-up to end, the second for anything that
        // set-up put on the queue behind it.
        queue->sync([] {});
        queue->sync([] {});
        QVERIFY(!encoder->timer());
        const std::weak_ptr<AACEncoder> weak = encoder;
        // With the test's own reference gone, the weak pointer expires only if no timer or waiting
        // block still owns the encoder.
        encoder.reset();
        QVERIFY(testsupport::waitFor([&] { return weak.expired(); }, 2000));
        QCOMPARE(g_script.passes, 0);
    }

    void packetSizesComeFromTheConverter_data()
    {
        QTest::addColumn<quint32>("maxPacketSize");
        QTest::addColumn<quint32>("packetSize");
        QTest::addColumn<quint32>("bufferSize");
        QTest::addColumn<quint32>("packetsAsked");
        QTest::newRow("converter's size") << 1276u << 1276u << 1276u << 1u;
        // A reported size of 0 falls back to packets of 1024 bytes and a buffer of 2048, so a pass
        // asks for 2048 / 1024 = 2 packets. With 1276 the buffer holds one packet and a pass asks
        // for 1.
        QTest::newRow("none reported") << 0u << 1024u << 2048u << 2u;
    }
    void packetSizesComeFromTheConverter()
    {
        QFETCH(quint32, maxPacketSize);
        QFETCH(quint32, packetSize);
        QFETCH(quint32, bufferSize);
        QFETCH(quint32, packetsAsked);
        g_script.maxPacketSize = maxPacketSize;
        testsupport::ClockDriver clock;
        auto encoder = AACEncoder::create();
        encoder->encodeSampleBuffer(sample(1920));
        encoder->encoderQueue()->sync([] {});
        clock.advance(1ms, 1ms, {encoder->encoderQueue(), encoder->callbackQueue()});
        QCOMPARE(encoder->aacPacketSize(), packetSize);
        QCOMPARE(encoder->aacPredictBufferSize(), bufferSize);
        QCOMPARE(g_script.packetsAsked, QList<quint32>{packetsAsked});
        encoder->clean();
    }

    void setUpFailuresAreLoggedAndPassesReportErrors()
    {
        core::ConsoleCapture console;
        g_script.maxPacketStatus = 1718449215; // 'fmt?'
        g_script.bitrateStatus = -50;
        auto encoder = AACEncoder::create();
        encoder->encodeSampleBuffer(sample(100));
        // Neither failure is fatal: the converter is kept, and both are only logged.
        QVERIFY(encoder->hasConverter());
        QVERIFY(console.contains(QStringLiteral("GET PACKETSIZE ERROR: 1718449215")));
        QVERIFY(console.contains(QStringLiteral("SET BITRATE ERROR: -50")));
        // The converter did write 1276, but with a failing status the value is ignored and the
        // fallback of 1024 is used.
        QCOMPARE(encoder->aacPacketSize(), 1024u);
        encoder->clean();

        // No converter at all: logged, and every pass answers the converter's error.
        AACEncoder::setConverterFactory([](const SonquillAudioFormat &, const AudioPacketFormat &, int *status) {
            *status = AudioPacketConverter::kFormatNotSupported;
            return std::unique_ptr<AudioPacketConverter>();
        });
        // Calling initTestCase() again reinstalls the scripted factory; the environment variables
        // merely get the same values once more.
        auto guard = qScopeGuard([this] { initTestCase(); });
        testsupport::ClockDriver clock;
        auto broken = AACEncoder::create();
        QList<core::OptionalError> errors;
        QMutex errorsMutex;
        // A full 1920 bytes, because with less in the ring no pass would run and no error would be
        // reported.
        broken->encodeSampleBuffer(sample(1920), [&](const QByteArray &data, const core::OptionalError &error) {
            QMutexLocker lock(&errorsMutex);
            QVERIFY(data.isEmpty());
            errors.append(error);
        });
        clock.advance(2ms, 1ms, {broken->encoderQueue(), broken->callbackQueue()});
        QVERIFY(console.contains(QStringLiteral("SETUP CONVERTER: %1").arg(AudioPacketConverter::kFormatNotSupported)));
        QMutexLocker lock(&errorsMutex);
        QVERIFY(!errors.isEmpty());
        QCOMPARE(errors.first()->domain, AACEncoder::kOSStatusErrorDomain);
        // The callback gets the pass's own code, kParamError. The factory's kFormatNotSupported is
        // what the set-up line logs.
        QCOMPARE(errors.first()->code, qint64(AudioPacketConverter::kParamError));
        lock.unlock();
        broken->clean();
    }

    void adtsHeaderForAHundredBytePacket()
    {
        // The length in the header includes its own 7 bytes: 107 = 13 * 8 + 3. The fifth byte is
        // therefore 0d, and the sixth is 3 << 5 with the low five bits set, 7f.
        QCOMPARE(AACEncoder::adtsDataForPacketLength(100).toHex(), QByteArray("fff950400d7ffc"));
        // From 2041 bytes the length reaches into the fourth byte.
        QCOMPARE(AACEncoder::adtsDataForPacketLength(2041).toHex(), QByteArray("fff95041001ffc"));
    }

    // --- session -------------------------------------------------------------------------

    void shouldTurnOnAudioFollowsTheSwitchAndTheSplitScreen()
    {
        auto &defaults = core::UserDefaults::standard();
        defaults.setString(QStringLiteral("kAudioSwitch"), QStringLiteral("kAudioSwitchOn"));
        QVERIFY(session().shouldTurnOnAudio());
        defaults.setString(QStringLiteral("kAudioSwitch"), QStringLiteral("kAudioSwitchOff"));
        QVERIFY(!session().shouldTurnOnAudio());
        // With no stored value at all, audio counts as off.
        defaults.removeObject(QStringLiteral("kAudioSwitch"));
        QVERIFY(!session().shouldTurnOnAudio());

        // Two screens keep audio off although the switch is on; one screen lets the switch decide
        // again.
        struct SplitSource : FakeTransmitters
        {
            int screens = 2;
            int splitScreenNumber() override { return screens; }
        };
        auto split = std::make_shared<SplitSource>();
        session().setTransmitterSource(split);
        defaults.setString(QStringLiteral("kAudioSwitch"), QStringLiteral("kAudioSwitchOn"));
        QVERIFY(!session().shouldTurnOnAudio());
        split->screens = 1;
        QVERIFY(session().shouldTurnOnAudio());
    }

    void queueIsTrimmedToTheHelpersLength_data()
    {
        QTest::addColumn<bool>("shortBuffer");
        QTest::addColumn<QList<int>>("sizes"); // after each packet
        // The queue may grow one past L before old packets go. With L = 10 the twelfth packet
        // meets 11 and five leave: 11 + 1 - 5 = 7. With L = 3 each packet from the fifth on costs
        // one: 4 + 1 - 1 = 4.
        QTest::newRow("L = 10") << false << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 7, 8};
        QTest::newRow("L = 3") << true << QList<int>{1, 2, 3, 4, 4, 4};
    }
    void queueIsTrimmedToTheHelpersLength()
    {
        QFETCH(bool, shortBuffer);
        QFETCH(QList<int>, sizes);
        if (shortBuffer)
            DynamicAudioBufferHelper::shared().setShortBufferLength();
        testsupport::ClockDriver clock;
        session().startAudioSession();
        // This says that the session was started, not that sound is arriving: there is no server
        // to capture from.
        QVERIFY(session().isAudioCaptureRunning());
        QList<int> seen;
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            // Each chunk has its own letter, so the last packet of the first row is "13:m". The
            // display is off, so no packet leaves by being sent and trimming alone shortens the
            // queue.
            capture(clock, char('a' + i));
            seen.append(int(sessionQueued()));
        }
        QCOMPARE(seen, sizes);
        // The oldest went: the queue ends with the newest packet.
        session().audioSendQueue()->sync([&] {
            QCOMPARE(session().audioDataBuffer().last(), QByteArray::number(sizes.size()) + ':' + char('a' + sizes.size() - 1));
        });
    }

    void oneSendPerTimerFireOldestFirst()
    {
        testsupport::ClockDriver clock;
        session().startAudioSession();
        for (int i = 0; i < 3; ++i)
            capture(clock, char('a' + i));
        QCOMPARE(sessionQueued(), 3);
        QVERIFY(m_receiver->sentPackets().isEmpty()); // display off: they wait
        m_receiver->displayOn = true;
        // A single 5 ms step is one timer fire, so one packet leaves although three are waiting.
        clock.advance(5ms, 5ms, audioQueues());
        QCOMPARE(m_receiver->sentPackets(), QList<QByteArray>{"1:a"});
        clock.advance(5ms, 5ms, audioQueues());
        clock.advance(5ms, 5ms, audioQueues());
        // The fourth fire finds the queue empty and must send nothing.
        clock.advance(5ms, 5ms, audioQueues());
        QCOMPARE(m_receiver->sentPackets(), (QList<QByteArray>{"1:a", "2:b", "3:c"}));
        QCOMPARE(sessionQueued(), 0);
    }

    void identicalPacketsAreEachSent()
    {
        // Both packets are "0:a". Taking the sent one out by value instead of by position would
        // remove both, and one sound chunk would be lost.
        g_script.identicalPackets = true;
        testsupport::ClockDriver clock;
        session().startAudioSession();
        capture(clock);
        capture(clock);
        QCOMPARE(sessionQueued(), 2);
        m_receiver->displayOn = true;
        clock.advance(5ms, 5ms, audioQueues());
        QCOMPARE(sessionQueued(), 1); // only the packet sent leaves
        clock.advance(5ms, 5ms, audioQueues());
        QCOMPARE(m_receiver->sentPackets(), (QList<QByteArray>{"0:a", "0:a"}));
    }

    void packetsWaitWhileTheReceiverIsNotReady()
    {
        testsupport::ClockDriver clock;
        m_receiver->displayOn = true;
        m_receiver->pcmReady = false;
        session().startAudioSession();
        capture(clock);
        // Several timer fires pass without a send, and the packet must stay queued through all of
        // them.
        clock.advance(20ms, 5ms, audioQueues());
        QVERIFY(m_receiver->sentPackets().isEmpty());
        m_receiver->pcmReady = true;
        clock.advance(5ms, 5ms, audioQueues());
        QCOMPARE(m_receiver->sentPackets().size(), 1);
        // No status object counts as ready.
        m_receiver->hasStatus = false;
        capture(clock);
        clock.advance(5ms, 5ms, audioQueues());
        QCOMPARE(m_receiver->sentPackets().size(), 2);
    }

    void aFailedPassQueuesNothing()
    {
        g_script.fillStatus = -50;
        testsupport::ClockDriver clock;
        m_receiver->displayOn = true;
        session().startAudioSession();
        capture(clock);
        capture(clock);
        clock.advance(10ms, 5ms, audioQueues());
        // A lower bound, not an exact count: the failing converter takes no input, so the data may
        // stay in the ring and be tried again.
        QVERIFY(g_script.passes >= 2);
        QCOMPARE(sessionQueued(), 0);
        QVERIFY(m_receiver->sentPackets().isEmpty());
    }

    void startingTwiceKeepsOneCaptureAndOneTimer()
    {
        session().startAudioSession();
        const core::DispatchTimerPtr timer = session().audioSendTimer();
        const std::shared_ptr<AACEncoder> encoder = session().aacEncoder();
        QVERIFY(timer && encoder);
        session().startAudioSession();
        // Compares the pointers themselves: a second start that replaced the timer or the encoder
        // would fail here even if the new ones behaved the same.
        QCOMPARE(session().audioSendTimer(), timer);
        QCOMPARE(session().aacEncoder(), encoder);
        QVERIFY(!timer->isCancelled());

        session().stopAudioSession();
        QVERIFY(!session().isAudioCaptureRunning());
        QVERIFY(timer->isCancelled());
        QVERIFY(!session().aacEncoder());
    }

    void stoppingWithoutAStartChangesNothingElse()
    {
        testsupport::ClockDriver clock;
        session().startAudioSession();
        capture(clock);
        session().stopAudioSession();
        QCOMPARE(sessionQueued(), 1); // queued packets outlive a stop
        // A second stop, with nothing running, must be harmless and must not touch the queue
        // either.
        session().stopAudioSession();
        QCOMPARE(sessionQueued(), 1);
        QVERIFY(!session().isAudioCaptureRunning());
    }

    void noLowDelayAudioMeansNoTimer()
    {
        m_receiver->aac = false;
        session().startAudioSession();
        // Both cases are accepted because the session is shared: a cancelled timer may remain from
        // an earlier test.
        QVERIFY(!session().audioSendTimer() || session().audioSendTimer()->isCancelled());
    }

    void headsBeforeTheFirstWithoutLowDelayAudioGetIt()
    {
        auto a = std::make_shared<AudioReceiver>(), b = std::make_shared<AudioReceiver>(),
             c = std::make_shared<AudioReceiver>();
        // Only the middle receiver lacks it. The third has it but stands behind the second, so the
        // test shows that position counts as well as ability.
        b->aac = false;
        std::vector<KwAVSessionHead> heads;
        for (const auto &r : {a, b, c}) {
            r->displayOn = true;
            auto audio = std::make_shared<TestAudioHead>();
            m_heads.append(audio);
            KwAVSessionHead head;
            head.transmitter = r;
            head.audio = audio;
            heads.push_back(head);
        }
        m_source->heads = heads;
        testsupport::ClockDriver clock;
        session().startAudioSession();
        QVERIFY(m_heads[0]->audioSendTimer());
        QVERIFY(!m_heads[1]->audioSendTimer());
        QVERIFY(!m_heads[2]->audioSendTimer()); // after the first without: none
        capture(clock);
        clock.advance(5ms, 5ms, audioQueues());
        // No receiver status record exists for these heads: they get their audio all the same.
        QCOMPARE(a->sentPackets().size(), 1);
        QVERIFY(b->sentPackets().isEmpty() && c->sentPackets().isEmpty());
        QCOMPARE(m_heads[2]->queued(), 0);
        session().stopAudioSession();
        // The stop cancels the timer but the head keeps the object, so it can still be asked here.
        QVERIFY(m_heads[0]->audioSendTimer()->isCancelled());
    }

    void pcmFallbackSendsWhenReadyAndDropsAtTheLimit()
    {
        m_receiver->aac = false;
        session().startAudioSession();
        // No clock is needed: the PCM bytes, the second argument, are sent before captureResult()
        // returns.
        session().captureResult(sample(1920), QByteArray(1920, 'p'), 0);
        QCOMPARE(m_receiver->sentPCM(), QList<QByteArray>{QByteArray(1920, 'p')});
        QCOMPARE(session().pcmBufferData().size(), 0);

        // Never ready: kept up to 22050 bytes, then thrown away (counted, and logged).
        m_receiver->pcmReady = false;
        // The counter belongs to the shared session and runs on from test to test, so only the
        // difference is compared.
        const quint64 droppedBefore = session().droppedPCMBuffers();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(
            QStringLiteral("^audio: 1 PCM buffers dropped, the receiver was behind \\(23040 bytes\\)")));
        QList<qsizetype> sizes;
        for (int i = 0; i < 12; ++i) {
            session().captureResult(sample(1920), QByteArray(1920, 'q'), 0);
            sizes.append(session().pcmBufferData().size());
        }
        // 11 * 1920 = 21120 is still below 22050 and is kept; the twelfth chunk makes 23040, and
        // everything waiting is dropped, not just the newest.
        QCOMPARE(sizes.at(10), qsizetype(21120));
        QCOMPARE(sizes.at(11), qsizetype(0)); // 23040 reached the limit
        QCOMPARE(m_receiver->sentPCM().size(), 1);
        QCOMPARE(session().droppedPCMBuffers(), droppedBefore + 1);

        // A chunk with an error does nothing.
        session().captureResult(nullptr, QByteArray(1920, 'e'), 5);
        QCOMPARE(session().pcmBufferData().size(), 0);
        // The limit itself: one byte short is kept, 22050 bytes are thrown away.
        session().captureResult(sample(1920), QByteArray(22049, 'r'), 0);
        QCOMPARE(session().pcmBufferData().size(), qsizetype(22049));
        session().captureResult(sample(1920), QByteArray(1, 'r'), 0);
        QCOMPARE(session().pcmBufferData().size(), qsizetype(0));
        QCOMPARE(m_receiver->sentPCM().size(), 1);
        QCOMPARE(session().droppedPCMBuffers(), droppedBefore + 2); // within the second: no line

        // A restart empties what waits.
        session().captureResult(sample(1920), QByteArray(1920, 'q'), 0);
        // Started again without a stop in between: the waiting PCM is cleared even though the
        // session was already running.
        session().startAudioSession();
        QCOMPARE(session().pcmBufferData().size(), 0);
    }

    void aNewInputDeviceRestartsRunningAudio_data()
    {
        QTest::addColumn<QString>("audioSwitch");
        QTest::addColumn<bool>("receiver");
        QTest::addColumn<bool>("restarts");
        QTest::newRow("switch on, receiver") << QStringLiteral("kAudioSwitchOn") << true << true;
        QTest::newRow("switch off") << QStringLiteral("kAudioSwitchOff") << true << false;
        QTest::newRow("no receiver") << QStringLiteral("kAudioSwitchOn") << false << false;
    }
    void aNewInputDeviceRestartsRunningAudio()
    {
        QFETCH(QString, audioSwitch);
        QFETCH(bool, receiver);
        QFETCH(bool, restarts);
        core::UserDefaults::standard().setString(QStringLiteral("kAudioSwitch"), audioSwitch);
        auto restore = qScopeGuard([] { core::UserDefaults::standard().removeObject(QStringLiteral("kAudioSwitch")); });
        // The start itself does not ask the switch: the "switch off" row gets an encoder and a
        // timer as well. It is the device change below that looks at it.
        session().startAudioSession();
        const std::shared_ptr<AACEncoder> encoder = session().aacEncoder();
        const core::DispatchTimerPtr timer = session().audioSendTimer();
        QVERIFY(encoder && timer);
        // Taken away only after the start, which needed a receiver to set up the timer.
        if (!receiver)
            m_source->single = nullptr;

        session().defaultInputDeviceDidChange();
        QVERIFY(session().isAudioCaptureRunning());
        // `encoder` keeps the old one alive, so a new encoder cannot land at the same address and
        // pass for it.
        QCOMPARE(session().aacEncoder() != encoder, restarts); // a stop drops the encoder
        QCOMPARE(timer->isCancelled(), restarts);
        if (restarts)
            QVERIFY(session().audioSendTimer() && !session().audioSendTimer()->isCancelled());
    }
};

TAVLO_TEST_MAIN(TestAudio)
#include "tst_audio.moc"
