// The media channel between the kit's sender end and the receiver's end, on loopback:
// frames decode in order at their size, flow control against a stalled receiver, the hard
// limit with key-frame resynchronisation, refused sessions, audio, images, latency reports.
#include "Beamwright/KwH264TestPattern.h"
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/KwMediaChannel.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "TestSupport.h"
#include "ZyScreenService/KwAudioOutput.h"
#include "ZyScreenService/KwMediaReceiver.h"

#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <netinet/in.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kSession = QStringLiteral("0123456789abcdef0123456789abcdef");

struct Fixture
{
    KwMediaReceiver receiver;
    std::atomic<int> formatChanges { 0 };
    QSize lastFormat;
    std::mutex mutex;
    QList<QByteArray> images;

    Fixture()
    {
        KwMediaReceiver::Delegate del;
        del.acceptSession = [](const QString &session, const QHostAddress &peer) {
            return session == kSession && peer == QHostAddress(QStringLiteral("127.0.0.1"));
        };
        del.formatChanged = [this](const QString &, const QSize &size) {
            std::lock_guard lock(mutex);
            lastFormat = size;
            ++formatChanges;
        };
        del.image = [this](const QString &, const QByteArray &jpeg, const QSize &) {
            std::lock_guard lock(mutex);
            images.append(jpeg);
        };
        receiver.setDelegate(del);
        receiver.setPlaysAudio(false);
        QVERIFY(receiver.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    }

    KwMediaChannelPtr open(KwMediaChannel::Options options = {}, const QString &session = kSession,
                           core::OptionalError *errorOut = nullptr)
    {
        std::atomic<int> state { 0 };
        core::OptionalError error;
        auto channel = KwMediaChannel::open(QHostAddress(QStringLiteral("127.0.0.1")), receiver.port(),
                                            session, options, [&](const core::OptionalError &e) {
                                                error = e;
                                                state = e ? 2 : 1;
                                            });
        if (!testsupport::waitFor([&] { return state.load() != 0; }, 5000))
            return nullptr;
        if (errorOut)
            *errorOut = error;
        return channel;
    }
};

struct Encoder
{
    Kwh264ImageCompressor compressor;
    KwPixelBufferRef buffer;
    kwh264::TestPattern pattern;
    std::int64_t n = 0;
    // Units handed to the channel: frames handed in faster than the rate control's link drains
    // are skipped and send nothing.
    int sent = 0;
    // When set, frames are made at most this often (each stamped when made, as a screen's are):
    // the compressor keeps to its bitrate in time and skips frames handed in faster than the
    // link drains.
    std::int64_t captureInterval = 0;
    const std::int64_t firstFrame = KwPixelBuffer::monotonicNanoseconds();
    Encoder(int w, int h, std::int64_t rate = 4000000, int keyInterval = 15)
    {
        compressor.setResolution(QSizeF(w, h));
        compressor.setBitrate(rate);
        compressor.setMaxBitrate(std::max<std::int64_t>(rate, 33554432));
        compressor.setKeyFrameInterval(keyInterval);
        compressor.setup();
        buffer = KwPixelBuffer::create(w, h);
    }
    // Encodes the next frame and hands it to `channel`; a key frame when the channel wants
    // one, as the capture session does.
    void next(KwMediaChannel &channel)
    {
        if (channel.status()->wantsKeyFrame())
            compressor.requestKeyFrame();
        const std::int64_t due = firstFrame + n * captureInterval;
        for (std::int64_t now = KwPixelBuffer::monotonicNanoseconds(); now < due;
             now = KwPixelBuffer::monotonicNanoseconds())
            QTest::qWait(int((due - now) / 1000000) + 1);
        buffer->setCaptureTime(KwPixelBuffer::monotonicNanoseconds());
        pattern.paint(*buffer, n++);
        compressor.setCompletionHandler([this, &channel](const QByteArray &data, int w, int h) {
            sent += data.isEmpty() ? 0 : 1;
            channel.sendVideo(data, w, h);
        });
        compressor.compressRawImage(buffer);
    }
};

// A sender that speaks the media channel byte by byte, to say what a well-behaved kit never says.
struct RawSender
{
    int fd = -1;
    ~RawSender()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool open(quint16 port, const QString &session)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv { 5, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            return false;
        send(kwmedia::Hello, QJsonDocument(QJsonObject { { "session", session }, { "protocol", 1 } })
                                 .toJson(QJsonDocument::Compact));
        std::uint8_t type = 0;
        QByteArray body;
        return read(type, body) && type == kwmedia::HelloAck
            && QJsonDocument::fromJson(body).object().value("ok").toBool();
    }
    void send(std::uint8_t type, const QByteArray &payload)
    {
        QByteArray frame(5, '\0');
        kwmedia::putU32(reinterpret_cast<std::uint8_t *>(frame.data()), std::uint32_t(1 + payload.size()));
        frame[4] = char(type);
        frame += payload;
        QCOMPARE(::send(fd, frame.constData(), std::size_t(frame.size()), MSG_NOSIGNAL), ssize_t(frame.size()));
    }
    bool readAll(std::uint8_t *p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= std::size_t(got);
        }
        return true;
    }
    bool read(std::uint8_t &type, QByteArray &body)
    {
        std::uint8_t head[5];
        if (!readAll(head, 5))
            return false;
        type = head[4];
        body.resize(qsizetype(kwmedia::getU32(head)) - 1);
        return body.isEmpty() || readAll(reinterpret_cast<std::uint8_t *>(body.data()), std::size_t(body.size()));
    }
    // Reads frames until one of `type` arrives.
    bool await(std::uint8_t type, QByteArray &body)
    {
        std::uint8_t got = 0;
        while (read(got, body))
            if (got == type)
                return true;
        return false;
    }
};

// One 10 ms Opus packet of a tone.
QByteArray opusPacket(OpusEncoder *enc, int index)
{
    std::vector<opus_int16> pcm(480 * 2);
    for (int i = 0; i < 480; ++i)
        pcm[std::size_t(2 * i)] = pcm[std::size_t(2 * i + 1)] =
            opus_int16(8000 * std::sin((index * 480 + i) * 2 * M_PI * 440 / 48000));
    unsigned char packet[1500];
    const int n = opus_encode(enc, pcm.data(), 480, packet, sizeof packet);
    return n > 0 ? QByteArray(reinterpret_cast<const char *>(packet), n) : QByteArray();
}

QByteArray u64s(std::initializer_list<std::uint64_t> values)
{
    QByteArray out;
    for (std::uint64_t v : values) {
        std::uint8_t b[8];
        kwmedia::putU64(b, v);
        out.append(reinterpret_cast<const char *>(b), 8);
    }
    return out;
}

} // namespace

class TestMediaChannel : public QObject
{
    Q_OBJECT

private slots:
    void framesDecodeInOrderAtTheirSize()
    {
        Fixture f;
        auto channel = f.open();
        QVERIFY(channel);
        QVERIFY(channel->isOpen());
        Encoder enc(1280, 720, 33554432); // room for every frame, key frames included
        enc.captureInterval = 1000000000 / 30;
        for (int i = 0; i < 30; ++i)
            enc.next(*channel);
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().framesDecoded == 30; }));
        const auto rec = f.receiver.record();
        QCOMPARE(rec.decodeFailures, std::int64_t(0));
        QCOMPARE(rec.framesOutOfOrder, std::int64_t(0));
        QCOMPARE(int(rec.frames.size()), 30);
        for (int i = 0; i < 30; ++i) {
            QCOMPARE(rec.frames[std::size_t(i)].frameNumber, std::int64_t(i));
            QCOMPARE(rec.frames[std::size_t(i)].width, 1280);
            QCOMPARE(rec.frames[std::size_t(i)].height, 720);
        }
        QCOMPARE(f.formatChanges.load(), 1);
        QCOMPARE(f.lastFormat, QSize(1280, 720));
        // Everything acknowledged: nothing left in flight.
        QVERIFY(testsupport::waitFor([&] { return channel->status()->bytesInFlight() == 0; }));
        // And the latency of every frame came back to the sender.
        QVERIFY(testsupport::waitFor([&] { return channel->status()->latencyReports() == 30; }));
        const auto last = channel->status()->lastLatency();
        QCOMPARE(last.frameNumber, std::int64_t(29));
        QVERIFY(last.latencyNs > 0);
        QVERIFY2(last.latencyNs < 2'000'000'000LL, qPrintable(QString::number(last.latencyNs)));
        QVERIFY(rec.frames.back().latencyUs > 0);
    }

    // The clock exchange is timed by when the sender's reply arrived, not by when the receiver
    // got round to reading it: a reply that waited behind media (here: reading held off for
    // 1 s after the exchange) leaves the latency of the next frames true, not 500 ms short.
    // Sender and receiver share this process's clock, so each frame's moment of decoding as
    // the sender works it out (capture + latency) must lie between its capture and the moment
    // its report is seen here, however long a loaded machine takes.
    void latencyStaysTrueWhenTheClockReplyWaits()
    {
        Fixture f;
        f.receiver.setReading(false);
        auto channel = f.open();
        QVERIFY(channel);
        QTest::qWait(1000);
        f.receiver.setReading(true);
        Encoder enc(640, 360);
        for (int i = 0; i < 5; ++i)
            enc.next(*channel);
        QVERIFY(enc.sent >= 1);
        QVERIFY(testsupport::waitFor([&] { return channel->status()->latencyReports() == enc.sent; }, 10000));
        const std::int64_t seen = KwPixelBuffer::monotonicNanoseconds();
        const auto samples = channel->status()->recentLatencies(5);
        QCOMPARE(int(samples.size()), enc.sent);
        for (const auto &sample : samples) {
            const QString text = QStringLiteral("frame %1: latency %2 ns, decoded %3 ns before the report was seen")
                                     .arg(sample.frameNumber).arg(sample.latencyNs)
                                     .arg(seen - (sample.captureTime + sample.latencyNs));
            QVERIFY2(sample.latencyNs > 0, qPrintable(text));
            QVERIFY2(sample.captureTime + sample.latencyNs <= seen, qPrintable(text));
        }
    }

    // Clock values are the sender's to choose: a clock reply at either end of the range, a
    // reply to no request, capture stamps at either end. The offset and the latency wrap in
    // two's complement instead of overflowing, every picture still decodes and its latency
    // report names the frame and the capture stamp it was sent with.
    void hostileClockValuesAreHarmless_data()
    {
        QTest::addColumn<bool>("echoRequest");
        QTest::addColumn<qint64>("senderTime");
        QTest::addColumn<qint64>("captureTime");
        const qint64 lo = std::numeric_limits<qint64>::min(), hi = std::numeric_limits<qint64>::max();
        // -1: the receiver's own clock (a truthful sender on the same machine), or now.
        QTest::newRow("truthful") << true << qint64(-1) << qint64(-1);
        QTest::newRow("sender clock at minimum") << true << lo << qint64(-1);
        QTest::newRow("sender clock at maximum") << true << hi << qint64(-1);
        QTest::newRow("reply to no request") << false << lo << qint64(-1);
        QTest::newRow("capture stamp at minimum") << true << qint64(-1) << lo;
        QTest::newRow("capture stamp at maximum") << true << qint64(-1) << hi;
    }

    void hostileClockValuesAreHarmless()
    {
        QFETCH(bool, echoRequest);
        QFETCH(qint64, senderTime);
        QFETCH(qint64, captureTime);
        Fixture f;
        RawSender sender;
        QVERIFY(sender.open(f.receiver.port(), kSession));
        QByteArray request;
        QVERIFY(sender.await(kwmedia::TimeRequest, request));
        QCOMPARE(request.size(), 8);
        const std::uint64_t t0 = kwmedia::getU64(reinterpret_cast<const std::uint8_t *>(request.constData()));
        const std::uint64_t replyTime = senderTime == -1 ? std::uint64_t(KwPixelBuffer::monotonicNanoseconds())
                                                         : std::uint64_t(senderTime);
        sender.send(kwmedia::TimeReply, u64s({ echoRequest ? t0 : std::uint64_t(1) << 63, replyTime }));

        Kwh264ImageCompressor compressor;
        compressor.setResolution(QSizeF(64, 48));
        compressor.setup();
        auto buffer = KwPixelBuffer::create(64, 48);
        kwh264::TestPattern pattern;
        for (int i = 0; i < 3; ++i) {
            pattern.paint(*buffer, i);
            buffer->setCaptureTime(captureTime == -1 ? KwPixelBuffer::monotonicNanoseconds()
                                                     : captureTime + (captureTime > 0 ? -i : i));
            QByteArray unit;
            compressor.setCompletionHandler([&](const QByteArray &data, int, int) { unit = data; });
            compressor.compressRawImage(buffer);
            QVERIFY(!unit.isEmpty());
            QByteArray header = u64s({ 0, std::uint64_t(i) * 16666 });
            kwmedia::putU32(reinterpret_cast<std::uint8_t *>(header.data()), 64);
            kwmedia::putU32(reinterpret_cast<std::uint8_t *>(header.data()) + 4, 48);
            header.append(char(i == 0 ? 1 : 0));
            sender.send(kwmedia::Video, header + unit);
            QByteArray latency;
            QVERIFY(sender.await(kwmedia::Latency, latency));
            QVERIFY(latency.size() >= 24); // an age may follow
            const auto *b = reinterpret_cast<const std::uint8_t *>(latency.constData());
            QCOMPARE(std::int64_t(kwmedia::getU64(b)), std::int64_t(i));
            QCOMPARE(std::int64_t(kwmedia::getU64(b + 8)), std::int64_t(buffer->captureTime()));
            // A truthful clock, or none (a stray reply is not taken for one): a true latency.
            const auto latencyNs = std::int64_t(kwmedia::getU64(b + 16));
            if ((senderTime == -1 && captureTime == -1) || !echoRequest)
                QVERIFY2(latencyNs > 0 && latencyNs < 2'000'000'000LL, qPrintable(QString::number(latencyNs)));
        }
        // The report goes out before the picture is recorded.
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().framesDecoded == 3; }));
        QCOMPARE(f.receiver.record().decodeFailures, std::int64_t(0));
    }

    // A receiver that stops reading makes the sender not ready within a bounded number of
    // frames; skipping frames keeps memory bounded; readiness returns once it reads again.
    void stalledReceiverTurnsReadinessOff_data()
    {
        QTest::addColumn<int>("holdMs");
        QTest::newRow("short stall") << 0;
        // Long enough that what waited in the network is too old to show when reading resumes.
        QTest::newRow("stall past the age bound") << 700;
    }

    void stalledReceiverTurnsReadinessOff()
    {
        QFETCH(int, holdMs);
        Fixture f;
        KwMediaChannel::Options options;
        options.videoWindow = 256 * 1024;
        auto channel = f.open(options);
        QVERIFY(channel);
        auto status = channel->status();
        Encoder enc(1280, 720, 8000000);
        for (int i = 0; i < 5; ++i)
            enc.next(*channel);
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().framesDecoded == enc.sent; }));
        QVERIFY(status->readyToSendH264());

        f.receiver.setReading(false);
        const int sentBefore = enc.sent;
        int handedIn = 0, skipped = 0;
        for (int i = 0; i < 200; ++i) {
            if (status->readyToSendH264()) {
                enc.next(*channel);
                ++handedIn;
            } else {
                ++skipped;
            }
        }
        const int sentWhileStalled = enc.sent - sentBefore;
        QVERIFY(handedIn > 0);
        QVERIFY(!status->readyToSendH264());
        QVERIFY2(handedIn < 60, qPrintable(QString::number(handedIn)));
        QVERIFY(skipped > 100);
        // Bounded: the window plus at most one frame.
        QVERIFY2(status->bytesInFlight() < options.videoWindow + 512 * 1024,
                 qPrintable(QString::number(status->bytesInFlight())));
        QCOMPARE(status->droppedFrames(), std::int64_t(0));

        QTest::qWait(holdMs);
        f.receiver.setReading(true);
        QVERIFY(testsupport::waitFor([&] { return status->readyToSendH264(); }));
        QVERIFY(testsupport::waitFor([&] { return status->bytesInFlight() == 0; }));
        // What waited too long in the network was thrown away unshown (the receiver then asks
        // for a key frame); everything else was decoded.
        const auto resumed = f.receiver.record();
        QCOMPARE(resumed.framesDecoded + resumed.videoLate + status->staleVideoDropped(),
                 std::int64_t(sentBefore + sentWhileStalled));
        // A picture thrown away for its age makes the receiver ask for a key frame; on a busy
        // machine the stall can outlast that age. The request comes over the network: wait for
        // it rather than race it.
        if (resumed.videoLate > 0 || status->staleVideoDropped() > 0)
            QVERIFY(testsupport::waitFor([&] { return status->wantsKeyFrame(); }));
        const int sentBeforeResuming = enc.sent;
        for (int i = 0; i < 5; ++i)
            enc.next(*channel);
        QVERIFY(enc.sent > sentBeforeResuming);
        const std::int64_t expected = resumed.framesDecoded + (enc.sent - sentBeforeResuming);
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().framesDecoded == expected; }));
        QCOMPARE(f.receiver.record().decodeFailures, std::int64_t(0));
    }

    // A caller that ignores readiness meets the hard limit: frames are dropped, memory stays
    // bounded, and the stream resumes cleanly at the next key frame.
    void hardLimitDropsUntilKeyFrame()
    {
        Fixture f;
        KwMediaChannel::Options options;
        options.videoWindow = 64 * 1024;
        options.hardLimit = 512 * 1024;
        auto channel = f.open(options);
        QVERIFY(channel);
        auto status = channel->status();
        // A rate that leaves the compressor room for every frame of the burst: the channel's own
        // limit is what is tested here.
        Encoder enc(640, 360, 200000000, 10);
        f.receiver.setReading(false);
        for (int i = 0; i < 100; ++i)
            enc.next(*channel);
        QVERIFY(status->droppedFrames() > 0);
        QVERIFY(status->bytesInFlight() <= options.hardLimit);
        f.receiver.setReading(true);
        QVERIFY(testsupport::waitFor([&] { return status->bytesInFlight() == 0; }));
        const auto before = f.receiver.record();
        for (int i = 0; i < 30; ++i)
            enc.next(*channel);
        QVERIFY(testsupport::waitFor([&] { return status->bytesInFlight() == 0; }));
        const auto after = f.receiver.record();
        // Nothing undecodable was sent after the drop: no failures at all.
        QCOMPARE(after.decodeFailures, std::int64_t(0));
        QVERIFY(after.framesDecoded - before.framesDecoded >= 20);
    }

    void refusedSession_data()
    {
        QTest::addColumn<QString>("session");
        QTest::newRow("unknown token") << QStringLiteral("ffffffffffffffffffffffffffffffff");
        QTest::newRow("empty token") << QString();
    }

    void refusedSession()
    {
        QFETCH(QString, session);
        Fixture f;
        core::OptionalError error;
        auto channel = f.open({}, session, &error);
        QVERIFY(channel);
        QVERIFY(error.has_value());
        QVERIFY(!channel->isOpen());
        QVERIFY(!channel->status()->readyToSendH264());
        QVERIFY(!channel->status()->readyToSendPCMData());
        channel->sendVideo(QByteArray(100, 'x'), 2, 2); // ignored, no crash
        QCOMPARE(f.receiver.record().refusedConnections, std::int64_t(1));
        QCOMPARE(f.receiver.record().connections, std::int64_t(0));
    }

    void nothingListening()
    {
        KwMediaReceiver probe;
        QVERIFY(probe.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
        const quint16 port = probe.port();
        probe.stop();
        std::atomic<int> state { 0 };
        KwMediaChannel::Options options;
        options.connectTimeoutMs = 1000;
        auto channel = KwMediaChannel::open(QHostAddress(QStringLiteral("127.0.0.1")), port, kSession,
                                            options, [&](const core::OptionalError &e) { state = e ? 2 : 1; });
        QVERIFY(testsupport::waitFor([&] { return state.load() != 0; }));
        QCOMPARE(state.load(), 2);
        QVERIFY(!channel->status()->readyToSendH264());
    }

    // Opus packets arrive in order and decode; PCM passes as it is.
    void audioArrivesAndDecodes()
    {
        Fixture f;
        auto channel = f.open();
        QVERIFY(channel);
        int err = 0;
        OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
        QVERIFY(enc);
        std::vector<opus_int16> pcm(480 * 2);
        unsigned char packet[1500];
        for (int p = 0; p < 50; ++p) {
            for (int i = 0; i < 480; ++i) {
                const auto v = opus_int16(8000 * std::sin((p * 480 + i) * 2 * M_PI * 440 / 48000));
                pcm[std::size_t(2 * i)] = pcm[std::size_t(2 * i + 1)] = v;
            }
            const int n = opus_encode(enc, pcm.data(), 480, packet, sizeof packet);
            QVERIFY(n > 0);
            channel->sendAudioPacket(QByteArray(reinterpret_cast<const char *>(packet), n));
        }
        opus_encoder_destroy(enc);
        channel->sendPCM(QByteArray(4 * 960, '\0'));
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().audioPackets == 51; }));
        const auto rec = f.receiver.record();
        QCOMPARE(rec.audioDecoded, std::int64_t(51));
        QCOMPARE(rec.audioOutOfOrder, std::int64_t(0));
        QCOMPARE(rec.audioSamples, std::int64_t(50 * 480 + 960));
        QVERIFY(channel->status()->readyToSendPCMData());
    }

    // A receiver that stops reading while sound and pictures flow: what cannot leave within
    // the age bound is dropped on the sender (counted), what was already in the network when
    // it stopped is thrown away on arrival, and once it reads again every packet it plays and
    // every picture it shows is fresh, the first picture being a key frame.
    void staleMediaNeverReachesAResumedReceiver()
    {
        Fixture f;
        KwMediaChannel::Options options;
        options.wireWindow = 8 * 1024; // little in the network: most of the backlog waits here
        auto channel = f.open(options);
        QVERIFY(channel);
        auto status = channel->status();
        int err = 0;
        OpusEncoder *opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
        QVERIFY(opus);
        Encoder enc(320, 180, 1000000, 1000);
        int packets = 0;
        // Sound every 10 ms and a picture every 30 ms, as a capture session sends them.
        auto flow = [&](int ms) {
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < ms) {
                if (status->readyToSendPCMData())
                    channel->sendAudioPacket(opusPacket(opus, packets));
                if (packets % 3 == 0 && status->readyToSendH264()) {
                    if (status->wantsKeyFrame())
                        enc.compressor.requestKeyFrame();
                    enc.next(*channel);
                }
                ++packets;
                QTest::qWait(10);
            }
        };
        flow(300);
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().framesDecoded > 0; }));
        f.receiver.setReading(false);
        flow(1500);
        QVERIFY2(status->staleAudioDropped() > 20, qPrintable(QString::number(status->staleAudioDropped())));
        QVERIFY2(status->bytesInFlight() < 512 * 1024, qPrintable(QString::number(status->bytesInFlight())));
        f.receiver.clearRecord();
        const std::int64_t keysBefore = enc.compressor.keyFrameCount();
        f.receiver.setReading(true);
        flow(700);
        opus_encoder_destroy(opus);
        const auto rec = f.receiver.record();
        QVERIFY(rec.audioPackets - rec.audioLate > 30);
        QVERIFY2(rec.audioAgeMaxUs >= 0 && rec.audioAgeMaxUs < 500000, qPrintable(QString::number(rec.audioAgeMaxUs)));
        QVERIFY(rec.framesDecoded > 5);
        for (const auto &frame : rec.frames)
            QVERIFY2(frame.latencyUs >= 0 && frame.latencyUs < 500000, qPrintable(QString::number(frame.latencyUs)));
        QCOMPARE(rec.decodeFailures, std::int64_t(0));
        QVERIFY(enc.compressor.keyFrameCount() > keysBefore); // the stream went on from a key frame
    }

    // A picture re-sent because the screen did not change: its latency runs from the send,
    // its age from the capture, both reported.
    void resentPictureLatencyRunsFromItsSend()
    {
        Fixture f;
        auto channel = f.open();
        QVERIFY(channel);
        Encoder enc(320, 180);
        const std::int64_t capturedAt = KwPixelBuffer::monotonicNanoseconds() - 5'000'000'000LL;
        for (int i = 0; i < 3; ++i) {
            enc.compressor.setCompletionHandler([&](const QByteArray &data, int w, int h) {
                channel->sendVideo(data, w, h);
            });
            enc.buffer->setCaptureTime(capturedAt);
            enc.buffer->setSendTime(KwPixelBuffer::monotonicNanoseconds());
            enc.compressor.compressRawImage(enc.buffer);
        }
        QVERIFY(testsupport::waitFor([&] { return channel->status()->latencyReports() == 3; }));
        const auto rec = f.receiver.record();
        QCOMPARE(rec.framesDecoded, std::int64_t(3));
        for (const auto &frame : rec.frames) {
            // (On loopback the latency is so small that the clock estimate may make it negative.)
            QVERIFY(frame.frameNumber >= 0);
            QVERIFY2(frame.latencyUs < 1000000, qPrintable(QString::number(frame.latencyUs)));
            QVERIFY2(frame.captureAgeUs > 4900000, qPrintable(QString::number(frame.captureAgeUs)));
        }
        const auto last = channel->status()->lastLatency();
        QVERIFY(last.latencyNs < 1'000'000'000LL);
        QVERIFY(last.captureAgeNs > 4'900'000'000LL);
    }

    // A media connection that ends (the control link went) gives back its socket and the data
    // it never read at once, also while reading is held off.
    void endedConnectionClosesItsSocket()
    {
        Fixture f;
        auto channel = f.open();
        QVERIFY(channel);
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().openConnections == 1; }));
        f.receiver.setReading(false);
        for (int i = 0; i < 40; ++i)
            channel->sendImage(QByteArray(8000, 'j'), 8, 8);
        std::atomic<bool> closed { false };
        channel->setClosedHandler([&] { closed = true; });
        f.receiver.closeSession(kSession);
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().openConnections == 0; }));
        QVERIFY(testsupport::waitFor([&] { return closed.load(); }));
        f.receiver.setReading(true);
    }

    // A PCM frame may be 16 MiB, a minute and a half of sound: the output keeps its newest
    // 200 ms (whole frames), like a full queue, and stops at once instead of playing it all out.
    void longPcmChunkKeepsOnlyItsNewestPart_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<qint64>("dropped");
        QTest::newRow("16 MiB") << 16 * 1024 * 1024 - 20 << qint64(16 * 1024 * 1024 - 20 - 38400);
        QTest::newRow("a frame and a half over") << 38400 + 6 << qint64(8); // whole frames from the front
        QTest::newRow("exactly the queue") << 38400 << qint64(0);
    }

    void longPcmChunkKeepsOnlyItsNewestPart()
    {
        QFETCH(int, bytes);
        QFETCH(qint64, dropped);
        QElapsedTimer timer;
        {
            KwAudioOutput output(200);
            output.write(QByteArray(bytes, '\x10'));
            QCOMPARE(output.droppedBytes(), dropped);
            timer.start();
        }
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    }

    // The receiver's sound output keeps close behind what arrives: a burst is cut down to the
    // jitter target, a chunk that comes later than the target covers grows it by one step,
    // and a calm stretch shrinks it back. Arrivals are timed on the process clock, driven here.
    void soundOutputJitterBuffer()
    {
        auto clock = std::make_shared<core::ManualClock>(core::Duration(std::chrono::hours(1)));
        core::setClock(clock);
        auto restore = qScopeGuard([] { core::setClock(nullptr); });
        KwAudioOutput output;
        if (!testsupport::waitFor([&] { return output.isPlaying(); }, 3000))
            QSKIP("no sound server");
        QCOMPARE(output.targetMs(), KwAudioOutput::kMinTargetMs);
        const QByteArray packet(480 * 4, '\x01');
        const qint64 bytesPerMs = 48 * 4;
        for (int i = 0; i < 20; ++i) // 200 ms at once: what is above the target goes
            output.write(packet);
        QVERIFY2(output.droppedBytes() >= 150 * bytesPerMs, qPrintable(QString::number(output.droppedBytes())));
        for (int i = 0; i < 10; ++i) { // on time
            clock->advance(std::chrono::milliseconds(10));
            output.write(packet);
        }
        QCOMPARE(output.lateArrivals(), qint64(0));
        QCOMPARE(output.targetMs(), KwAudioOutput::kMinTargetMs);
        clock->advance(std::chrono::milliseconds(KwAudioOutput::kMinTargetMs + 15)); // late
        output.write(packet);
        QCOMPARE(output.lateArrivals(), qint64(1));
        QCOMPARE(output.targetMs(), KwAudioOutput::kMinTargetMs + KwAudioOutput::kStepMs);
        // Calm: packets on time for a while shrink it back, one step.
        for (int ms = 0; ms <= KwAudioOutput::kCalmMs; ms += 10) {
            clock->advance(std::chrono::milliseconds(10));
            output.write(packet);
        }
        QCOMPARE(output.targetMs(), KwAudioOutput::kMinTargetMs);
        QCOMPARE(output.lateArrivals(), qint64(1));
    }

    void imageArrivesWhole()
    {
        Fixture f;
        auto channel = f.open();
        QVERIFY(channel);
        QByteArray jpeg("\xff\xd8\xff\xe0 not really a picture \xff\xd9");
        jpeg.append(QByteArray(200000, 'j'));
        channel->sendImage(jpeg, 640, 480);
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().images == 1; }));
        std::lock_guard lock(f.mutex);
        QCOMPARE(f.images.size(), 1);
        QCOMPARE(f.images.first(), jpeg);
        QCOMPARE(f.receiver.record().lastImageSize, QSize(640, 480));
    }

    // A new media connection of the same session replaces the old one; closing a session
    // closes the sender's end.
    void replacedAndClosedSessions()
    {
        Fixture f;
        auto first = f.open();
        QVERIFY(first && first->isOpen());
        auto second = f.open();
        QVERIFY(second && second->isOpen());
        QVERIFY(testsupport::waitFor([&] { return !first->isOpen(); }));
        QVERIFY(f.receiver.hasSession(kSession));
        std::atomic<bool> closed { false };
        second->setClosedHandler([&] { closed = true; });
        f.receiver.closeSession(kSession);
        QVERIFY(testsupport::waitFor([&] { return closed.load(); }));
        QVERIFY(!second->status()->readyToSendH264());
    }

    // A frame too big for the hard limit is refused by the sender; the channel stays usable.
    void oversizedImageIsRefusedBySender()
    {
        Fixture f;
        auto channel = f.open();
        QVERIFY(channel);
        std::atomic<bool> closed { false };
        channel->setClosedHandler([&] { closed = true; });
        channel->sendImage(QByteArray(17 * 1024 * 1024, 'x'), 1, 1);
        QCOMPARE(channel->status()->droppedFrames(), std::int64_t(1));
        channel->sendImage(QByteArray(1000, 'y'), 1, 1);
        QVERIFY(testsupport::waitFor([&] { return f.receiver.record().images == 1; }));
        QVERIFY(!closed.load());
        QVERIFY(channel->isOpen());
    }
};

TAVLO_TEST_MAIN(TestMediaChannel)
#include "tst_mediachannel.moc"
