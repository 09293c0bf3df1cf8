// The media path of the kit against real tavlo-receiver processes on loopback: H.264 through
// the transmitter, flow control against a receiver that stops reading, several receivers as
// heads of a hydra, bitrate changes, audio, and still images; and a misbehaving receiver played
// by the test itself.
#include "Beamwright/KwControlSession.h"
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwH264TestPattern.h"
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/KwMediaHydra.h"
#include "Beamwright/KwMediaStreamAttachment.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "TestSupport.h"
#include "core/ThreadName.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QFile>
#include <QUrl>
#include <QtTest>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <cmath>
#include <opus/opus.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kitfixture::discover;

struct Prompt : PasscodeProtocol
{
    QString code;
    explicit Prompt(QString c = {}) : code(std::move(c)) {}
    void validatePasscode(PasscodeValidator *v) override { v->checkPasscode(code); }
    void validateEnd() override {}
};

// Encodes a moving desktop-like picture, one frame per call, into whatever handler is set.
struct Source
{
    std::shared_ptr<Kwh264ImageCompressor> compressor;
    KwPixelBufferRef buffer;
    kwh264::TestPattern pattern;
    std::int64_t n = 0;
    // Made at most 30 frames a second and stamped when made, as a screen's frames are: the
    // compressor keeps to its bitrate in time (frames handed in faster than the link drains would
    // be skipped), and the media channel sends nothing older than its age bound.
    const std::int64_t firstFrame = KwPixelBuffer::monotonicNanoseconds();
    Source(std::shared_ptr<Kwh264ImageCompressor> c, int w, int h) : compressor(std::move(c))
    {
        compressor->setResolution(QSizeF(w, h));
        compressor->setup();
        buffer = KwPixelBuffer::create(w, h);
    }
    // Compresses the next frame and sends it to `t` (a transmitter or a head).
    template<typename T>
    qint64 sendTo(T &t)
    {
        const std::int64_t due = firstFrame + n * 1000000000 / 30;
        for (std::int64_t now = KwPixelBuffer::monotonicNanoseconds(); now < due;
             now = KwPixelBuffer::monotonicNanoseconds())
            QTest::qWait(int((due - now) / 1000000) + 1);
        buffer->setCaptureTime(KwPixelBuffer::monotonicNanoseconds());
        pattern.paint(*buffer, n++);
        qint64 bytes = 0;
        compressor->setCompletionHandler([&](const QByteArray &data, int w, int h) {
            bytes = data.size();
            t.sendH264Data(data, w, h);
        });
        compressor->compressRawImage(buffer);
        return bytes;
    }
};

QByteArray snapshot(const ReceiverFixture &rx, int index)
{
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(rx.webRoot(index).toString() + QStringLiteral("/cgi-bin/get_jpg.cgi")));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
    QNetworkReply *reply = nam.post(req, QByteArray("tester"));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

// A receiver's end of the media channel written by hand (blocking sockets), for peers that
// break the rules.
struct RawReceiver
{
    int listener = -1, fd = -1;
    quint16 port = 0;
    ~RawReceiver()
    {
        if (fd >= 0)
            ::close(fd);
        if (listener >= 0)
            ::close(listener);
    }
    bool listen(int receiveBuffer)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    bool readExactly(void *out, std::size_t n)
    {
        auto *p = static_cast<char *>(out);
        while (n > 0) {
            const ssize_t r = ::read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }
    // Accepts the sender, takes its HELLO and accepts it.
    bool acceptAndGreet()
    {
        fd = ::accept(listener, nullptr, nullptr);
        std::uint8_t head[5];
        if (fd < 0 || !readExactly(head, 5) || head[4] != kwmedia::Hello)
            return false;
        std::vector<std::uint8_t> hello(kwmedia::getU32(head) - 1);
        if (!readExactly(hello.data(), hello.size()))
            return false;
        return write(kwmedia::HelloAck, QByteArray(R"({"ok":true})"));
    }
    bool write(std::uint8_t type, const QByteArray &payload)
    {
        QByteArray frame(5, '\0');
        kwmedia::putU32(reinterpret_cast<std::uint8_t *>(frame.data()), std::uint32_t(payload.size() + 1));
        frame[4] = char(type);
        frame += payload;
        return ::send(fd, frame.constData(), std::size_t(frame.size()), MSG_NOSIGNAL) == frame.size();
    }
};

// Forwards TCP connections from `from:port` to `to:port`, for each of the ports given, and keeps
// every byte either way: what anyone on the path would capture. Optionally flips one bit of the
// sender-to-receiver bytes of one port once `flipAfter` bytes went through.
class RecordingRelay
{
public:
    RecordingRelay(const QString &from, const QString &to) : m_from(from), m_to(to) {}
    ~RecordingRelay()
    {
        m_stop = true;
        std::lock_guard lock(m_mutex);
        for (int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
        for (int fd : m_listeners)
            ::shutdown(fd, SHUT_RDWR);
        for (auto &t : m_threads)
            t.join();
        for (int fd : m_fds)
            ::close(fd);
        for (int fd : m_listeners)
            ::close(fd);
    }
    bool forward(quint16 port, qint64 flipAfter = -1)
    {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = address(m_from, port);
        if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(l, 8) != 0) {
            ::close(l);
            return false;
        }
        std::lock_guard lock(m_mutex);
        m_listeners.push_back(l);
        m_threads.emplace_back([this, l, port, flipAfter] {
            core::setCurrentThreadName(QStringLiteral("relay-accept"));
            for (;;) {
                const int in = ::accept(l, nullptr, nullptr);
                if (in < 0 || m_stop)
                    return;
                const int out = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in b = address(m_to, port);
                if (::connect(out, reinterpret_cast<sockaddr *>(&b), sizeof b) != 0) {
                    ::close(in);
                    ::close(out);
                    continue;
                }
                std::lock_guard lock(m_mutex);
                m_fds << in << out;
                m_threads.emplace_back([this, in, out, flipAfter] { pump(in, out, flipAfter); });
                m_threads.emplace_back([this, out, in] { pump(out, in, -1); });
            }
        });
        return true;
    }
    QByteArray captured() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    static sockaddr_in address(const QString &ip, quint16 port)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(QHostAddress(ip).toIPv4Address());
        return a;
    }
    void pump(int in, int out, qint64 flipAfter)
    {
        core::setCurrentThreadName(QStringLiteral("relay-pump"));
        char buf[65536];
        qint64 total = 0;
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n <= 0)
                break;
            if (flipAfter >= 0 && total <= flipAfter && flipAfter < total + n)
                buf[flipAfter - total] = char(buf[flipAfter - total] ^ 0x10);
            total += n;
            {
                std::lock_guard lock(m_mutex);
                m_bytes.append(buf, n);
            }
            if (::send(out, buf, std::size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
        ::shutdown(out, SHUT_WR);
    }
    QString m_from, m_to;
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_mutex;
    QByteArray m_bytes;
    QList<int> m_fds, m_listeners;
    std::list<std::thread> m_threads;
};

} // namespace

class TestMediaEndToEnd : public QObject
{
    Q_OBJECT

    KwDeviceController &controller() { return KwDeviceController::sharedDeviceController(); }

    void useFixture(const ReceiverFixture &rx)
    {
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(rx));
    }

    // Connects the controller to the receiver and turns the display on; its transmitter.
    KwDataTransmitterPtr mirrorTo(const QString &name, const QString &code = {})
    {
        if (!kitfixture::mirrorTo(name, std::make_shared<Prompt>(code)))
            return nullptr;
        auto t = controller().transmitter();
        if (!testsupport::waitFor([&] { return t->socketStatus() && t->socketStatus()->readyToSendH264(); }))
            return nullptr;
        return t;
    }

private slots:
    void init() { controller().resetForTesting(); }
    void cleanup()
    {
        controller().resetForTesting();
        KwMediaStreamAttachment::setChannelOptions({});
    }

    // A whole session through a relay that records every byte of the control and the media
    // connection: the join code, the picture, the sound, the keys and the media address are
    // nowhere in it, nor are the protocol's own method names.
    void capturedSessionHoldsNoPlaintext()
    {
        const QString code = QStringLiteral("Zq7-84613");
        KwGenericDeviceDataTransmitter::appEnableAACELD();
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "Capture Room" }, { "passcode", code } }) >= 0);
        const quint16 mediaPort = quint16(rx.command(0, { { "cmd", "media" } }).value("port").toInt());
        QVERIFY(mediaPort > 0);
        // The relay answers on 127.0.1.2 at the receiver's own ports.
        RecordingRelay relay(QStringLiteral("127.0.1.2"), rx.address(0));
        QVERIFY(relay.forward(rx.controlPort(0)));
        QVERIFY(relay.forward(mediaPort));
        auto found = discover(QStringLiteral("Capture Room"));
        QVERIFY(found);
        KwDeviceRecord record = found->record();
        record.ipAddress = QStringLiteral("127.0.1.2");
        QVERIFY(kitfixture::connectTo(KwPrototypeDevice::make(record)));
        QVERIFY(kitfixture::startWifiDisplay(std::make_shared<Prompt>(code)));
        auto t = controller().transmitter();
        QVERIFY(testsupport::waitFor([&] { return t->socketStatus() && t->socketStatus()->readyToSendH264(); }));

        // Mirror with sound.
        QList<QByteArray> units, packets;
        Source source(std::make_shared<Kwh264ImageCompressor>(), 640, 360);
        source.compressor->setBitrate(16000000); // room for every frame: this test reads them all
        source.compressor->setup();
        struct Collect
        {
            KwDataTransmitterPtr t;
            QList<QByteArray> *units;
            void sendH264Data(const QByteArray &d, int w, int h)
            {
                units->append(d);
                t->sendH264Data(d, w, h);
            }
        } collect { t, &units };
        for (int i = 0; i < 10; ++i)
            source.sendTo(collect);
        int err = 0;
        OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
        QVERIFY(enc);
        std::vector<opus_int16> pcm(960);
        unsigned char packet[1500];
        for (int p = 0; p < 20; ++p) {
            for (int i = 0; i < 480; ++i)
                pcm[std::size_t(2 * i)] = pcm[std::size_t(2 * i + 1)] =
                    opus_int16(6000 * std::sin((p * 480 + i) * 2 * M_PI * 440 / 48000));
            const int n = opus_encode(enc, pcm.data(), 480, packet, sizeof packet);
            QVERIFY(n > 0);
            packets << QByteArray(reinterpret_cast<const char *>(packet), n);
            t->sendAACData(packets.last());
        }
        opus_encoder_destroy(enc);
        QVERIFY(testsupport::waitFor([&] {
            const QJsonObject m = rx.media(0);
            return m.value("framesDecoded").toInt() >= 10 && m.value("audioPackets").toInt() == 20;
        }, 10000));

        // Keys, and a local file played under its token path.
        t->keySender()->sendKey(112);
        for (const QChar ch : QStringLiteral("Quarterly"))
            t->keySender()->sendVendorKey(ch.unicode());
        QVERIFY(!rx.waitForRecord(0, "key.vendor", [](const QJsonObject &r) { return r["params"].toObject()["unit"].toInt() == 'y'; }).isEmpty());
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("board-minutes-4711.mp4"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'm'));
        f.close();
        t->playVideoMedia(QUrl::fromLocalFile(file));
        const QJsonObject play = rx.waitForRecord(0, "media.play");
        const QString url = play["params"].toObject()["url"].toString();
        QVERIFY2(url.contains(QStringLiteral("board-minutes-4711")), qPrintable(url));
        const QString token = QUrl(url).path().section(QLatin1Char('/'), 1, 1);
        QCOMPARE(token.size(), 32);
        QTest::qWait(300);

        const QByteArray wire = relay.captured();
        QVERIFY(wire.size() > 10000);
        for (const QByteArray &plain : { code.toUtf8(), url.toUtf8(), token.toUtf8(), QByteArray("board-minutes"),
                                         QByteArray("zavlo-capture-ts"), QByteArray("key.vendor"),
                                         QByteArray("key.send"), QByteArray("media.play"), QByteArray("display.start"),
                                         QByteArray("\"unit\":81") })
            QVERIFY2(!wire.contains(plain), plain.constData());
        // No 16 bytes of any picture or sound packet.
        for (const QByteArray &unit : units)
            for (int at = 0; at + 16 <= unit.size(); at += qMax(16, unit.size() / 8))
                QVERIFY(!wire.contains(unit.mid(at, 16)));
        for (const QByteArray &p : packets)
            QVERIFY(!wire.contains(p.left(16)));
    }

    // One bit flipped on the way in a media frame: the receiver closes the media link, and the
    // sender learns that the channel is gone.
    void flippedBitClosesMediaLink()
    {
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "Flip Room" } }) >= 0);
        const quint16 mediaPort = quint16(rx.command(0, { { "cmd", "media" } }).value("port").toInt());
        RecordingRelay relay(QStringLiteral("127.0.1.3"), rx.address(0));
        QVERIFY(relay.forward(rx.controlPort(0)));
        QVERIFY(relay.forward(mediaPort, 300000)); // well inside the video
        auto found = discover(QStringLiteral("Flip Room"));
        QVERIFY(found);
        KwDeviceRecord record = found->record();
        record.ipAddress = QStringLiteral("127.0.1.3");
        QVERIFY(kitfixture::connectTo(KwPrototypeDevice::make(record)));
        QVERIFY(kitfixture::startWifiDisplay(std::make_shared<Prompt>()));
        auto t = controller().transmitter();
        QVERIFY(testsupport::waitFor([&] { return t->socketStatus() && t->socketStatus()->readyToSendH264(); }));
        auto status = t->socketStatus();
        Source source(std::make_shared<Kwh264ImageCompressor>(), 1280, 720);
        qint64 sent = 0;
        for (int i = 0; i < 400 && status->isOpen(); ++i) {
            sent += source.sendTo(*t);
            QTest::qWait(5);
        }
        QVERIFY2(sent > 300000, qPrintable(QString::number(sent)));
        QVERIFY(testsupport::waitFor([&] { return !status->isOpen(); }, 5000));
        const int decoded = rx.media(0).value("framesDecoded").toInt();
        QVERIFY(decoded > 0);
        QTest::qWait(300);
        QCOMPARE(rx.media(0).value("framesDecoded").toInt(), decoded); // nothing after the flip
    }

    // The same on the control link of a joined session: one bit changed on the way (what an
    // injected key or mouse event would be) and the receiver drops the sender at once.
    void flippedBitClosesControlLink()
    {
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "Flip Keys" } }) >= 0);
        RecordingRelay relay(QStringLiteral("127.0.1.4"), rx.address(0));
        QVERIFY(relay.forward(rx.controlPort(0), 1200)); // past hello and the first exchange
        auto found = discover(QStringLiteral("Flip Keys"));
        QVERIFY(found);
        KwDeviceRecord record = found->record();
        record.ipAddress = QStringLiteral("127.0.1.4");
        QVERIFY(kitfixture::connectTo(KwPrototypeDevice::make(record)));
        auto t = controller().transmitter();
        int sent = 0;
        QJsonObject closed;
        for (; sent < 200 && closed.isEmpty(); ++sent) {
            t->keySender()->sendVendorKey('a' + sent % 26);
            closed = rx.waitForRecord(0, "link.closed", {}, 20);
        }
        QVERIFY(!closed.isEmpty());
        const QString reason = closed["params"].toObject()["reason"].toString();
        QVERIFY2(reason.contains(QLatin1String("authentication")) || reason.contains(QLatin1String("frame length")),
                 qPrintable(reason));
        QVERIFY(rx.records(0, "key.vendor").size() < sent);
    }

    // 30 frames of 1280x720 all decode at 1280x720, in order; their latency comes back.
    void framesDecodeInOrder()
    {
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "Room A" }, { "passcode", "4321" } }) >= 0);
        auto t = mirrorTo(QStringLiteral("Room A"), QStringLiteral("4321"));
        QVERIFY(t);
        QCOMPARE(t->currentState(), int(kKwMediaStateReady));
        auto compressor = std::make_shared<Kwh264ImageCompressor>();
        compressor->setBitrate(33554432); // room for every frame, key frames included
        Source source(compressor, 1280, 720);
        for (int i = 0; i < 30; ++i)
            source.sendTo(*t);
        QVERIFY(testsupport::waitFor([&] { return rx.media(0).value("framesDecoded").toInt() == 30; }, 10000));
        const QJsonObject rec = rx.media(0);
        QCOMPARE(rec.value("decodeFailures").toInt(), 0);
        QCOMPARE(rec.value("framesOutOfOrder").toInt(), 0);
        const QJsonArray frames = rec.value("frames").toArray();
        QCOMPARE(frames.size(), 30);
        for (int i = 0; i < 30; ++i) {
            const QJsonObject f = frames[i].toObject();
            QCOMPARE(f.value("frame").toInt(), i);
            QCOMPARE(f.value("width").toInt(), 1280);
            QCOMPARE(f.value("height").toInt(), 720);
            QVERIFY(f.value("latencyUs").toInt() > 0);
        }
        auto status = t->socketStatus();
        QVERIFY(testsupport::waitFor([&] { return status->latencyReports() == 30; }));
        QCOMPARE(status->lastLatency().frameNumber, std::int64_t(29));
        QVERIFY(status->lastLatency().latencyNs > 0);

        // The receiver shows the stream: its snapshot is a picture of the stream's size, and
        // it can save the latest picture.
        QImage shot = QImage::fromData(snapshot(rx, 0), "JPEG");
        QCOMPARE(shot.size(), QSize(1280, 720));
        const QString png = testsupport::homeDir() + QStringLiteral("/latest.png");
        QVERIFY(rx.command(0, QJsonObject { { "cmd", "savePicture" }, { "path", png } }).value("ok").toBool());
        QCOMPARE(QImage(png).size(), QSize(1280, 720));

        // Display off: the channel closes, nothing more goes out.
        controller().transmitter()->stopWifiDisplay();
        QVERIFY(testsupport::waitFor([&] { return t->currentState() == kKwMediaStateNoChannel; }));
        QVERIFY(!t->socketStatus());
    }

    // A receiver that stops reading turns readyToSendH264 off within a bounded number of
    // frames; skipped frames keep the sender's memory bounded; readiness returns afterwards.
    void stalledReceiverAndReadiness()
    {
        KwMediaChannel::Options options;
        options.videoWindow = 512 * 1024;
        KwMediaStreamAttachment::setChannelOptions(options);
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "Slow Room" } }) >= 0);
        auto t = mirrorTo(QStringLiteral("Slow Room"));
        QVERIFY(t);
        auto status = t->socketStatus();
        Source source(std::make_shared<Kwh264ImageCompressor>(), 1280, 720);
        source.compressor->setBitrate(16000000);
        source.compressor->setup();
        QVERIFY(rx.command(0, QJsonObject { { "cmd", "mediaReading" }, { "on", false } }).value("ok").toBool());
        int sent = 0, skipped = 0, firstSkip = -1;
        std::int64_t maxInFlight = 0;
        for (int i = 0; i < 150; ++i) {
            if (status->readyToSendH264()) {
                // (A frame the rate control skips sends nothing.)
                sent += source.sendTo(*t) > 0 ? 1 : 0;
            } else {
                if (firstSkip < 0)
                    firstSkip = i;
                ++skipped;
                QCOMPARE(t->currentState(), int(kKwMediaStateCongested));
            }
            maxInFlight = std::max(maxInFlight, status->bytesInFlight());
            QTest::qWait(2);
        }
        QVERIFY2(firstSkip >= 0 && firstSkip < 80, qPrintable(QString::number(firstSkip)));
        QVERIFY(skipped > 50);
        QVERIFY2(maxInFlight < options.videoWindow + 1024 * 1024, qPrintable(QString::number(maxInFlight)));
        QCOMPARE(status->droppedFrames(), std::int64_t(0));
        QVERIFY(rx.command(0, QJsonObject { { "cmd", "mediaReading" }, { "on", true } }).value("ok").toBool());
        QVERIFY(testsupport::waitFor([&] { return status->readyToSendH264() && status->bytesInFlight() == 0; }));
        // What waited too long in the network was thrown away unshown (the receiver then asks
        // for a key frame); everything else was decoded.
        const int decodedBefore = rx.media(0).value("framesDecoded").toInt();
        const int late = rx.media(0).value("videoLate").toInt();
        QCOMPARE(decodedBefore + late + int(status->staleVideoDropped()), sent);
        // The receiver's request for a key frame comes over the network: wait for it.
        if (late > 0 || status->staleVideoDropped() > 0)
            QVERIFY(testsupport::waitFor([&] { return status->wantsKeyFrame(); }));
        if (status->wantsKeyFrame())
            source.compressor->requestKeyFrame();
        int resumed = 0;
        for (int i = 0; i < 5; ++i)
            resumed += source.sendTo(*t) > 0 ? 1 : 0;
        QVERIFY(resumed > 0);
        QVERIFY(testsupport::waitFor([&] { return rx.media(0).value("framesDecoded").toInt() == decodedBefore + resumed; }, 10000));
        QCOMPARE(rx.media(0).value("decodeFailures").toInt(), 0);
    }

    // A receiver whose media reading stops for 10 s while sound and pictures flow: once it
    // reads again, no sound packet and no picture older than half a second reaches its
    // player or its screen, and sound that could not leave in time was dropped here.
    void nothingStaleAfterAStall()
    {
        KwGenericDeviceDataTransmitter::appEnableAACELD();
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "Stall Room" } }) >= 0);
        auto t = mirrorTo(QStringLiteral("Stall Room"));
        QVERIFY(t);
        auto status = t->socketStatus();
        // Pictures large enough to fill the video window within the stall.
        Source source(std::make_shared<Kwh264ImageCompressor>(), 1280, 720);
        source.compressor->setBitrate(16000000);
        source.compressor->setup();
        int err = 0;
        OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
        QVERIFY(enc);
        std::vector<opus_int16> pcm(960);
        unsigned char packet[1500];
        int p = 0;
        // Sound every 10 ms and a picture every 30 ms, as the capture session sends them.
        auto flow = [&](int ms) {
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < ms) {
                for (int i = 0; i < 480; ++i)
                    pcm[std::size_t(2 * i)] = pcm[std::size_t(2 * i + 1)] =
                        opus_int16(6000 * std::sin((p * 480 + i) * 2 * M_PI * 440 / 48000));
                const int n = opus_encode(enc, pcm.data(), 480, packet, sizeof packet);
                if (n > 0 && status->readyToSendPCMData())
                    t->sendAACData(QByteArray(reinterpret_cast<const char *>(packet), n));
                if (p % 3 == 0 && status->readyToSendH264()) {
                    if (status->wantsKeyFrame())
                        source.compressor->requestKeyFrame();
                    source.sendTo(*t);
                }
                ++p;
                QTest::qWait(10);
            }
        };
        flow(500);
        QVERIFY(rx.command(0, QJsonObject { { "cmd", "mediaReading" }, { "on", false } }).value("ok").toBool());
        flow(10000);
        QVERIFY2(status->staleAudioDropped() > 100, qPrintable(QString::number(status->staleAudioDropped())));
        QVERIFY(rx.command(0, QJsonObject { { "cmd", "clearMedia" } }).value("ok").toBool());
        QVERIFY(rx.command(0, QJsonObject { { "cmd", "mediaReading" }, { "on", true } }).value("ok").toBool());
        flow(1500);
        opus_encoder_destroy(enc);
        const QJsonObject rec = rx.media(0);
        QVERIFY(rec.value("audioPackets").toInt() - rec.value("audioLate").toInt() > 50);
        const int oldestSound = rec.value("audioAgeMaxUs").toInt();
        QVERIFY2(oldestSound >= 0 && oldestSound < 500000, qPrintable(QString::number(oldestSound)));
        const QJsonArray frames = rec.value("frames").toArray();
        QVERIFY(frames.size() > 10);
        for (const QJsonValue &f : frames) {
            const int latency = f.toObject().value("latencyUs").toInt();
            QVERIFY2(latency >= 0 && latency < 500000, qPrintable(QString::number(latency)));
        }
        QCOMPARE(rec.value("decodeFailures").toInt(), 0);
    }

    // Two receivers as two heads each get every frame while a third, stalled one loses
    // frames without slowing them.
    void hydraHeadsAreIndependent()
    {
        KwMediaChannel::Options options;
        options.videoWindow = 256 * 1024;
        KwMediaStreamAttachment::setChannelOptions(options);
        ReceiverFixture rx;
        useFixture(rx);
        const QStringList names { "Head A", "Head B", "Head C" };
        for (const QString &name : names)
            QVERIFY(rx.start(QJsonObject { { "name", name } }) >= 0);
        auto hydra = std::make_shared<KwDataTransmitter_Hydra>();
        for (const QString &name : names) {
            KwDevicePtr device = discover(name);
            QVERIFY(device);
            std::atomic<int> state { 0 };
            hydra->connectReceiver(device, std::make_shared<Prompt>(),
                                   [&](KwDataTransmitter_HydrasHeadPtr head, const core::OptionalError &e) {
                                       state = head && !e ? 1 : 2;
                                   });
            QVERIFY(testsupport::waitFor([&] { return state.load() != 0; }, 10000));
            QCOMPARE(state.load(), 1);
        }
        auto heads = hydra->getTransmitters();
        QCOMPARE(int(heads.size()), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(heads[std::size_t(i)]->connectedDevice()->displayName(), names[i]);
            QVERIFY(testsupport::waitFor([&] {
                auto s = heads[std::size_t(i)]->socketStatus();
                return s && s->readyToSendH264();
            }));
            QVERIFY(heads[std::size_t(i)]->compressor() != heads[std::size_t((i + 1) % 3)]->compressor());
        }
        QVERIFY(rx.command(2, QJsonObject { { "cmd", "mediaReading" }, { "on", false } }).value("ok").toBool());

        std::vector<std::unique_ptr<Source>> sources;
        for (auto &head : heads) {
            head->compressor()->setBitrate(12000000);
            sources.push_back(std::make_unique<Source>(head->compressor(), 960, 540));
        }
        const int frames = 60;
        int sent[3] = { 0, 0, 0 };
        QElapsedTimer clock;
        clock.start();
        for (int f = 0; f < frames; ++f) {
            for (std::size_t h = 0; h < heads.size(); ++h) {
                auto s = heads[h]->socketStatus();
                if (s && s->readyToSendH264()) {
                    sources[h]->sendTo(*heads[h]);
                    ++sent[h];
                }
            }
            QTest::qWait(5);
        }
        QCOMPARE(sent[0], frames);
        QCOMPARE(sent[1], frames);
        QVERIFY2(sent[2] < frames / 2, qPrintable(QString::number(sent[2])));
        for (int i = 0; i < 2; ++i)
            QVERIFY(testsupport::waitFor([&] { return rx.media(i).value("framesDecoded").toInt() == frames; }, 10000));
        // The healthy heads were not held back: every frame arrived long before the stalled
        // receiver would have taken its backlog.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(rx.media(2).value("framesDecoded").toInt() <= sent[2], true);
    }

    // A bitrate change on a running compressor changes what goes over the wire.
    void bitrateChangeChangesOutputRate()
    {
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "Rate Room" } }) >= 0);
        auto t = mirrorTo(QStringLiteral("Rate Room"));
        QVERIFY(t);
        auto compressor = std::make_shared<Kwh264ImageCompressor>();
        compressor->setMaxBitrate(20000000);
        compressor->setBitrate(8000000);
        compressor->setKeyFrameInterval(1000);
        compressor->setFps(30);
        Source source(compressor, 640, 360);
        source.pattern.noise = true;
        int sent = 0; // frames the compressor did not skip
        auto run = [&](int n) {
            qint64 bytes = 0;
            for (int i = 0; i < n; ++i) {
                const qint64 frame = source.sendTo(*t);
                sent += frame > 0 ? 1 : 0;
                bytes += frame;
            }
            return bytes;
        };
        run(20);
        const qint64 high = run(60);
        compressor->setCompressSessionBitrate(800000);
        run(20);
        const qint64 low = run(60);
        QVERIFY2(high > 4 * low, qPrintable(QStringLiteral("%1 vs %2").arg(high).arg(low)));
        QVERIFY(sent > 100);
        QVERIFY(testsupport::waitFor([&] { return rx.media(0).value("framesDecoded").toInt() == sent; }, 10000));
        QCOMPARE(rx.media(0).value("decodeFailures").toInt(), 0);
        QVERIFY(testsupport::waitFor([&] { return t->socketStatus()->bytesInFlight() == 0; }));
    }

    // Low-delay audio packets arrive in order and decode; PCM passes too.
    void audioArrivesInOrder()
    {
        KwGenericDeviceDataTransmitter::appEnableAACELD();
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "Audio Room" } }) >= 0);
        auto t = mirrorTo(QStringLiteral("Audio Room"));
        QVERIFY(t);
        QVERIFY(t->supportAACELD());
        QVERIFY(t->socketStatus()->readyToSendPCMData());
        int err = 0;
        OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
        QVERIFY(enc);
        std::vector<opus_int16> pcm(960);
        unsigned char packet[1500];
        for (int p = 0; p < 100; ++p) {
            for (int i = 0; i < 480; ++i)
                pcm[std::size_t(2 * i)] = pcm[std::size_t(2 * i + 1)] =
                    opus_int16(6000 * std::sin((p * 480 + i) * 2 * M_PI * 440 / 48000));
            const int n = opus_encode(enc, pcm.data(), 480, packet, sizeof packet);
            QVERIFY(n > 0);
            t->sendAACData(QByteArray(reinterpret_cast<const char *>(packet), n));
        }
        opus_encoder_destroy(enc);
        t->sendPCMData(QByteArray(1920 * 2, '\0'));
        QVERIFY(testsupport::waitFor([&] { return rx.media(0).value("audioPackets").toInt() == 101; }, 10000));
        const QJsonObject rec = rx.media(0);
        QCOMPARE(rec.value("audioDecoded").toInt(), 101);
        QCOMPARE(rec.value("audioOutOfOrder").toInt(), 0);
        QCOMPARE(rec.value("audioSamples").toInt(), 100 * 480 + 960);
    }

    // A receiver that takes no low-delay audio is not offered it.
    void noLowDelayAudioWithoutOpus()
    {
        KwGenericDeviceDataTransmitter::appEnableAACELD();
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "PCM Room" }, { "audio", QJsonArray { "pcm" } } }) >= 0);
        auto t = mirrorTo(QStringLiteral("PCM Room"));
        QVERIFY(t);
        QVERIFY(!t->supportAACELD());
        t->sendPCMData(QByteArray(4 * 480, '\0'));
        QVERIFY(testsupport::waitFor([&] { return rx.media(0).value("audioDecoded").toInt() == 1; }, 5000));
    }

    // A JPEG still image is what the receiver's snapshot then returns.
    // A receiver that floods clock requests and reads nothing: the sender keeps at most one
    // reply waiting (brought up to date with the newest request) instead of one per request,
    // and the newest request is the one answered last.
    void clockRequestFloodStaysBounded()
    {
        RawReceiver rx;
        QVERIFY(rx.listen(16 * 1024));
        std::atomic<int> ready { 0 };
        auto channel = KwMediaChannel::open(QHostAddress(QHostAddress::LocalHost), rx.port,
                                            QStringLiteral("0123456789abcdef0123456789abcdef"), {},
                                            [&](const core::OptionalError &e) { ready = e ? -1 : 1; });
        QVERIFY(rx.acceptAndGreet());
        QVERIFY(testsupport::waitFor([&] { return ready.load() != 0; }));
        QCOMPARE(ready.load(), 1);
        // More replies than the kernel's buffers of both ends can hold (the sender's send
        // buffer grows to 4 MiB at most), sent in batches.
        constexpr int kRequests = 400000, kBatch = 1000;
        QByteArray batch;
        for (int i = 1; i <= kRequests; ++i) {
            QByteArray t(8, '\0');
            kwmedia::putU64(reinterpret_cast<std::uint8_t *>(t.data()), std::uint64_t(i));
            QByteArray frame(5, '\0');
            kwmedia::putU32(reinterpret_cast<std::uint8_t *>(frame.data()), 9);
            frame[4] = char(kwmedia::TimeRequest);
            batch += frame + t;
            if (i % kBatch == 0) {
                QCOMPARE(::send(rx.fd, batch.constData(), std::size_t(batch.size()), MSG_NOSIGNAL), batch.size());
                batch.clear();
            }
        }
        QTest::qWait(200);
        // Now read everything the sender has for us: time replies only.
        timeval wait { 0, 500 * 1000 };
        ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        int replies = 0;
        std::uint64_t lastEchoed = 0;
        std::uint8_t head[5], body[16];
        while (rx.readExactly(head, 5)) {
            QCOMPARE(head[4], std::uint8_t(kwmedia::TimeReply));
            QCOMPARE(kwmedia::getU32(head), 17u);
            QVERIFY(rx.readExactly(body, 16));
            const std::uint64_t echoed = kwmedia::getU64(body);
            QVERIFY(echoed > lastEchoed);
            lastEchoed = echoed;
            ++replies;
        }
        QCOMPARE(lastEchoed, std::uint64_t(kRequests));
        QVERIFY2(replies < kRequests * 3 / 4, qPrintable(QString::number(replies)));
        QVERIFY(channel->isOpen());
        channel->close();
    }

    void stillImageIsTheSnapshot()
    {
        ReceiverFixture rx;
        useFixture(rx);
        QVERIFY(rx.start(QJsonObject { { "name", "Still Room" } }) >= 0);
        auto t = mirrorTo(QStringLiteral("Still Room"));
        QVERIFY(t);
        QImage image(320, 200, QImage::Format_RGB32);
        image.fill(QColor(10, 200, 30));
        QByteArray jpeg;
        {
            QBuffer buf(&jpeg);
            buf.open(QIODevice::WriteOnly);
            image.save(&buf, "JPEG", 90);
        }
        // A stream first, then the still image: the still image is what shows.
        auto compressor = std::make_shared<Kwh264ImageCompressor>();
        compressor->setBitrate(8388608); // room for every frame, key frames included
        Source source(compressor, 640, 360);
        for (int i = 0; i < 3; ++i)
            source.sendTo(*t);
        QVERIFY(testsupport::waitFor([&] { return rx.media(0).value("framesDecoded").toInt() == 3; }));
        t->sendImageWithData(jpeg);
        QVERIFY(!rx.waitForRecord(0, "image.show").isEmpty());
        QCOMPARE(snapshot(rx, 0), jpeg);
    }
};

TAVLO_TEST_MAIN(TestMediaEndToEnd)
#include "tst_media_e2e.moc"
