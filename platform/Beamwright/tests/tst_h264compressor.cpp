// The H.264 compressor: output sizes, one completion per frame, key frames with parameter
// sets, the capture stamp, and bitrate changes while running.
#include "Beamwright/KwH264TestPattern.h"
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "TestSupport.h"

#include <QtTest>
#include <algorithm>
#include <thread>
#include <vector>

namespace {

// True when the unit holds a recovery point message (SEI payload type 6).
bool hasRecoveryPoint(const QByteArray &unit)
{
    bool found = false;
    kwh264::forEachNal(reinterpret_cast<const std::uint8_t *>(unit.constData()), std::size_t(unit.size()),
                       [&](int type, const std::uint8_t *p, std::size_t size) {
                           if (type != 6)
                               return true;
                           // The message bytes without the emulation prevention bytes (00 00 03
                           // stands for 00 00): a capture stamp's bytes may need them.
                           std::vector<std::uint8_t> rbsp;
                           for (std::size_t k = 1, zeros = 0; k < size; ++k) {
                               if (zeros >= 2 && p[k] == 3) {
                                   zeros = 0;
                                   continue;
                               }
                               zeros = p[k] == 0 ? zeros + 1 : 0;
                               rbsp.push_back(p[k]);
                           }
                           // Messages: type and size, each in bytes of 255 plus a last one, then
                           // the payload; the trailing bits start with 0x80.
                           std::size_t at = 0;
                           while (at < rbsp.size() && rbsp[at] != 0x80) {
                               std::size_t payloadType = 0, payloadSize = 0;
                               while (at < rbsp.size() && rbsp[at] == 0xff)
                                   payloadType += rbsp[at++];
                               if (at < rbsp.size())
                                   payloadType += rbsp[at++];
                               while (at < rbsp.size() && rbsp[at] == 0xff)
                                   payloadSize += rbsp[at++];
                               if (at < rbsp.size())
                                   payloadSize += rbsp[at++];
                               if (payloadType == 6)
                                   found = true;
                               at += payloadSize;
                           }
                           return !found;
                       });
    return found;
}

struct Output
{
    QByteArray data;
    int width = 0;
    int height = 0;
};

KwPixelBufferRef frame(int w, int h, std::int64_t n, bool noise = false)
{
    auto buffer = KwPixelBuffer::create(w, h);
    kwh264::TestPattern pattern;
    pattern.noise = noise;
    pattern.paint(*buffer, n);
    return buffer;
}

// Fills rows [y0, y1) of `buffer` over the columns [x0, x0 + width) with one colour.
void fillRect(KwPixelBuffer &buffer, int y0, int y1, int x0, int width, std::uint32_t colour)
{
    for (int y = std::max(y0, 0); y < std::min(y1, buffer.height()); ++y) {
        auto *row = reinterpret_cast<std::uint32_t *>(buffer.row(y));
        for (int x = std::max(x0, 0); x < std::min(x0 + width, buffer.width()); ++x)
            row[x] = colour;
    }
}

} // namespace

class TestH264Compressor : public QObject
{
    Q_OBJECT

private slots:
    void outputSize_data()
    {
        QTest::addColumn<QSizeF>("resolution");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("fitted down") << QSizeF(1280, 720) << QSize(1920, 1080) << QSize(1280, 720);
        QTest::newRow("same size") << QSizeF(640, 360) << QSize(640, 360) << QSize(640, 360);
        QTest::newRow("fractional fit") << QSizeF(607.5, 1080) << QSize(1080, 1920) << QSize(606, 1080);
        QTest::newRow("scaled up") << QSizeF(320, 240) << QSize(160, 120) << QSize(320, 240);
        QTest::newRow("unset takes source") << QSizeF(0, 0) << QSize(101, 57) << QSize(100, 56);
    }

    void outputSize()
    {
        QFETCH(QSizeF, resolution);
        QFETCH(QSize, source);
        QFETCH(QSize, expected);
        Kwh264ImageCompressor c;
        c.setResolution(resolution);
        c.setBitrate(8000000); // room for every frame
        QVERIFY(c.setup());
        QList<Output> outs;
        c.setCompletionHandler([&](const QByteArray &data, int w, int h) { outs.append({ data, w, h }); });
        for (int i = 0; i < 3; ++i)
            c.compressRawImage(frame(source.width(), source.height(), i));
        QCOMPARE(outs.size(), 3);
        for (const Output &o : outs) {
            QVERIFY(!o.data.isEmpty());
            QCOMPARE(QSize(o.width, o.height), expected);
        }
        QCOMPARE(c.encodedSize(), expected);
    }

    // Every submission reports once, to the handler set with it, in submission order.
    void oneCompletionPerFrameToItsHandler()
    {
        Kwh264ImageCompressor c;
        c.setResolution(QSizeF(320, 180));
        QVERIFY(c.setup());
        QList<int> seenBy;
        QList<std::int64_t> frameNumbers;
        for (int i = 0; i < 12; ++i) {
            const int tag = i % 3;
            c.setCompletionHandler([&seenBy, &frameNumbers, tag](const QByteArray &data, int, int) {
                seenBy.append(tag);
                auto stamp = kwh264::readCaptureStamp(data);
                frameNumbers.append(stamp ? stamp->frameNumber : -1);
            });
            c.compressRawImage(frame(320, 180, i));
        }
        QCOMPARE(seenBy.size(), 12);
        for (int i = 0; i < 12; ++i) {
            QCOMPARE(seenBy[i], i % 3);
            QCOMPARE(frameNumbers[i], std::int64_t(i));
        }
        QCOMPARE(c.encodedFrameCount(), std::int64_t(12));
    }

    // A frame that cannot be encoded still gives its one completion, with empty data.
    void failedFrameStillCompletes()
    {
        Kwh264ImageCompressor c;
        c.setResolution(QSizeF(320, 180));
        QVERIFY(c.setup());
        int calls = 0;
        QByteArray last = "x";
        c.setCompletionHandler([&](const QByteArray &data, int, int) {
            ++calls;
            last = data;
        });
        c.compressRawImage(nullptr);
        QCOMPARE(calls, 1);
        QVERIFY(last.isEmpty());
        c.compressRawImage(frame(320, 180, 0));
        QCOMPARE(calls, 2);
        QVERIFY(!last.isEmpty());
    }

    // The first frame is a key frame; after it the picture is coded again a band at a time,
    // a sweep every interval, whose first frame carries the parameter sets and a recovery
    // point, so no frame is a whole picture's size. With an interval of one, every frame is a
    // key frame.
    void keyFrameThenRefreshSweeps_data()
    {
        QTest::addColumn<int>("interval");
        QTest::newRow("every 5") << 5;
        QTest::newRow("every 15") << 15;
        QTest::newRow("every frame") << 1;
    }

    void keyFrameThenRefreshSweeps()
    {
        QFETCH(int, interval);
        Kwh264ImageCompressor c;
        c.setResolution(QSizeF(640, 360));
        c.setKeyFrameInterval(interval);
        c.setFps(30);
        c.setBitrate(8000000);
        QVERIFY(c.setup());
        QList<QByteArray> units;
        c.setCompletionHandler([&](const QByteArray &data, int, int) { units.append(data); });
        const int count = 3 * interval + 2;
        for (int i = 0; i < count; ++i)
            c.compressRawImage(frame(640, 360, i));
        QCOMPARE(units.size(), count);
        for (int i = 0; i < count; ++i) {
            const bool key = i == 0 || interval == 1;
            const bool sweep = !key && i % interval == 0;
            QVERIFY2(kwh264::containsKeyFrame(units[i]) == key, qPrintable(QString::number(i)));
            QVERIFY2(kwh264::containsParameterSets(units[i]) == (key || sweep), qPrintable(QString::number(i)));
            QVERIFY2(hasRecoveryPoint(units[i]) == sweep, qPrintable(QString::number(i)));
            QVERIFY(units[i].startsWith(QByteArray::fromHex("00000001"))
                    || units[i].startsWith(QByteArray::fromHex("000001")));
        }
        QCOMPARE(c.keyFrameCount(), std::int64_t(interval == 1 ? count : 1));
    }

    void requestedKeyFrame()
    {
        Kwh264ImageCompressor c;
        c.setResolution(QSizeF(320, 180));
        c.setKeyFrameInterval(100);
        c.setBitrate(8000000); // room for every frame, key frames included
        QVERIFY(c.setup());
        QList<QByteArray> units;
        c.setCompletionHandler([&](const QByteArray &data, int, int) { units.append(data); });
        for (int i = 0; i < 4; ++i)
            c.compressRawImage(frame(320, 180, i));
        c.requestKeyFrame();
        c.compressRawImage(frame(320, 180, 4));
        QVERIFY(!kwh264::containsKeyFrame(units[3]));
        QVERIFY(kwh264::containsKeyFrame(units[4]));
        QVERIFY(kwh264::containsParameterSets(units[4]));
    }

    // The capture time of the buffer travels in the unit; the buffer is not kept.
    void captureStampAndNoRetainedBuffer()
    {
        Kwh264ImageCompressor c;
        c.setResolution(QSizeF(320, 180));
        QVERIFY(c.setup());
        QByteArray unit;
        c.setCompletionHandler([&](const QByteArray &data, int, int) { unit = data; });
        auto owner = KwPixelBuffer::create(320, 180);
        kwh264::TestPattern().paint(*owner, 0);
        int released = 0;
        {
            auto wrapped = KwPixelBuffer::wrap(owner->baseAddress(), 320, 180, owner->bytesPerRow(),
                                               [&](std::uint8_t *) { ++released; });
            const std::int64_t stamp = 0x0000010203000001LL; // has zero bytes that need escaping
            wrapped->setCaptureTime(stamp);
            c.compressRawImage(wrapped);
            auto read = kwh264::readCaptureStamp(unit);
            QVERIFY(read);
            QCOMPARE(read->captureTime, stamp);
            QCOMPARE(read->frameNumber, std::int64_t(0));
        }
        QCOMPARE(released, 1);
    }

    void bitrateLimits()
    {
        Kwh264ImageCompressor c;
        c.setMaxBitrate(8000000);
        c.setCompressSessionBitrate(-2000000);
        QCOMPARE(c.bitrate(), Kwh264ImageCompressor::kMinimumBitrate);
        c.setCompressSessionBitrate(9000000);
        QCOMPARE(c.bitrate(), std::int64_t(8000000));
        c.setCompressSessionBitrate(3000000);
        QCOMPARE(c.bitrate(), std::int64_t(3000000));
    }

    // Lowering the bitrate of a running encoder lowers its output within a second or so.
    void bitrateChangeWhileRunning()
    {
        Kwh264ImageCompressor c;
        c.setResolution(QSizeF(640, 360));
        c.setFps(30);
        c.setKeyFrameInterval(300);
        c.setMaxBitrate(20000000);
        c.setBitrate(6000000);
        QVERIFY(c.setup());
        qint64 bytes = 0;
        c.setCompletionHandler([&](const QByteArray &data, int, int) { bytes += data.size(); });
        auto buffer = KwPixelBuffer::create(640, 360);
        kwh264::TestPattern pattern;
        pattern.noise = true;
        auto run = [&](int from, int frames) {
            bytes = 0;
            for (int i = from; i < from + frames; ++i) {
                pattern.paint(*buffer, i);
                c.compressRawImage(buffer);
            }
            return bytes;
        };
        run(0, 30); // settle
        const qint64 high = run(30, 60);
        c.setCompressSessionBitrate(600000);
        run(90, 30); // settle
        const qint64 low = run(120, 60);
        // 60 frames at 30 fps are two seconds: about 1.5 MB at 6 Mbit/s, 150 kB at 0.6 Mbit/s.
        QVERIFY2(high > 4 * low, qPrintable(QStringLiteral("high %1 low %2").arg(high).arg(low)));
        QVERIFY2(low < 2 * 600000 / 8 * 2, qPrintable(QString::number(low)));
        c.setCompressSessionBitrate(6000000);
        run(180, 30);
        const qint64 again = run(210, 60);
        QVERIFY2(again > 4 * low, qPrintable(QStringLiteral("again %1 low %2").arg(again).arg(low)));
    }

    // Set to 24 frames a second, as the capture session sets it, and fed 30 a second (the
    // frames' capture stamps 1/30 s apart, ten simulated seconds): the output keeps to the
    // bitrate, and on a link that carries exactly the bitrate no frame waits behind more than
    // the bucket (three frame budgets at 24 a second, 125 ms) unless the link was idle. Frames
    // the link has no room for are skipped, completed with empty data and counted.
    void keepsTheBitrateInTime_data()
    {
        QTest::addColumn<qint64>("bitrate");
        QTest::newRow("500 kbit/s") << qint64(500000);
        QTest::newRow("2 Mbit/s") << qint64(2000000);
        QTest::newRow("8 Mbit/s") << qint64(8388608);
    }

    void keepsTheBitrateInTime()
    {
        QFETCH(qint64, bitrate);
        const int w = 960, h = 540;
        Kwh264ImageCompressor c;
        c.setResolution(QSizeF(w, h));
        c.setFps(24);
        c.setKeyFrameInterval(15);
        c.setMaxBitrate(bitrate);
        c.setBitrate(bitrate);
        QVERIFY(c.setup());
        qint64 bytes = 0;
        int empty = 0, calls = 0;
        double queue = 0, worstQueue = 0; // bits on the link, at each frame after it was added
        std::int64_t lastTime = 0;
        std::int64_t now = 1000000000;
        bool sentIntoIdleLink = false;
        c.setCompletionHandler([&](const QByteArray &data, int, int) {
            ++calls;
            if (data.isEmpty()) {
                ++empty;
                return;
            }
            bytes += data.size();
            queue = std::max(0.0, queue - double(bitrate) * double(now - lastTime) / 1e9);
            lastTime = now;
            sentIntoIdleLink = queue == 0;
            queue += data.size() * 8.0;
            if (!sentIntoIdleLink)
                worstQueue = std::max(worstQueue, queue);
        });
        auto buffer = KwPixelBuffer::create(w, h);
        kwh264::TestPattern pattern;
        pattern.noise = true;
        const int frames = 10 * 30;
        for (int i = 0; i < frames; ++i) {
            now = 1000000000 + std::int64_t(i) * 1000000000 / 30;
            pattern.paint(*buffer, i);
            buffer->setCaptureTime(now);
            c.compressRawImage(buffer);
        }
        QCOMPARE(calls, frames);
        QCOMPARE(c.takeSkippedFrames(), qint64(empty));
        QCOMPARE(c.takeSkippedFrames(), qint64(0));
        QCOMPARE(c.encodedFrameCount(), qint64(frames - empty));
        const double capacity = 3.0 * double(bitrate) / 24;
        const double rate = (bytes * 8.0 - queue) / 10;
        qInfo("%lld bit/s: %.0f bit/s out, %d of %d frames skipped, queue at most %.0f ms", (long long)bitrate,
              rate, empty, frames, worstQueue / double(bitrate) * 1000);
        QVERIFY2(rate <= double(bitrate), qPrintable(QStringLiteral("%1 bit/s").arg(rate)));
        QVERIFY2(rate >= double(bitrate) * 0.8, qPrintable(QStringLiteral("%1 bit/s").arg(rate)));
        // (A frame that refers to the one before may come out well above its prediction on a
        // picture of pure grain; a key frame is encoded again when it does.)
        QVERIFY2(worstQueue <= capacity * 1.5, qPrintable(QStringLiteral("%1 of %2").arg(worstQueue).arg(capacity)));
    }

    // Large frames are converted in bands side by side: a change in any row, at the edges of the
    // picture and on either side of a band boundary, reaches the encoder.
    void everyRowReachesTheEncoder_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSizeF>("resolution");
        QTest::addColumn<double>("row"); // of the source, as a fraction of its height
        const QList<std::pair<QSize, QSizeF>> sizes {
            { QSize(1920, 1080), QSizeF(1920, 1080) }, // banded, same size
            { QSize(1920, 1080), QSizeF(1280, 720) },  // banded, scaled down
            { QSize(1921, 1081), QSizeF(1920, 1080) }, // banded, odd source cropped
            { QSize(640, 360), QSizeF(1280, 720) },    // banded, scaled up
            { QSize(320, 180), QSizeF(320, 180) },     // small: in one piece
        };
        const QList<std::pair<const char *, double>> rows {
            { "first row", 0.0 },    { "end of band 1", 0.249 }, { "start of band 2", 0.251 },
            { "middle", 0.5 },       { "end of band 3", 0.749 }, { "start of band 4", 0.751 },
            { "last row", 1.0 },
        };
        for (const auto &[source, resolution] : sizes)
            for (const auto &[name, row] : rows)
                QTest::addRow("%dx%d to %gx%g, %s", source.width(), source.height(),
                              resolution.width(), resolution.height(), name)
                    << source << resolution << row;
    }

    void everyRowReachesTheEncoder()
    {
        QFETCH(QSize, source);
        QFETCH(QSizeF, resolution);
        QFETCH(double, row);
        // A flat picture: once its key frame is sent, an unchanged frame is all skipped blocks,
        // while a black strip of four source rows (enough to survive scaling down) must be
        // coded wherever it lies. The strip comes once the rate control has settled on the
        // still picture.
        const KwPixelBufferRef still = KwPixelBuffer::create(source.width(), source.height());
        fillRect(*still, 0, source.height(), 0, source.width(), 0xff808080u);
        const KwPixelBufferRef changed = KwPixelBuffer::create(source.width(), source.height());
        fillRect(*changed, 0, source.height(), 0, source.width(), 0xff808080u);
        const int y = std::clamp(int(row * source.height()), 0, source.height() - 1);
        fillRect(*changed, y - 2, y + 2, source.width() / 3, source.width() / 4, 0xff000000u);
        qsizetype last[2] = {};
        for (int k = 0; k < 2; ++k) {
            Kwh264ImageCompressor c;
            c.setResolution(resolution);
            c.setMaxBitrate(40000000);
            c.setBitrate(20000000);
            QVERIFY(c.setup());
            QList<QByteArray> units;
            c.setCompletionHandler([&units](const QByteArray &data, int, int) { units.append(data); });
            constexpr int kFrames = 8;
            for (int i = 0; i < kFrames; ++i)
                c.compressRawImage(k == 1 && i == kFrames - 1 ? changed : still);
            QCOMPARE(units.size(), kFrames);
            QVERIFY(!kwh264::containsKeyFrame(units.last()));
            last[k] = units.last().size();
        }
        // A strip that is coded takes some 50 bytes or more at the finest quantiser; a frame
        // that lost it would be as small as the unchanged one.
        QVERIFY2(last[1] > last[0] + 32,
                 qPrintable(QStringLiteral("unchanged %1 B, changed %2 B").arg(last[0]).arg(last[1])));
    }

    // Compressors of several receivers encode at the same time, each on its own thread.
    void severalCompressorsAtOnce()
    {
        constexpr int kCompressors = 3, kFrames = 10;
        std::vector<std::unique_ptr<Kwh264ImageCompressor>> compressors;
        std::vector<std::vector<QSize>> outputs(kCompressors);
        for (int k = 0; k < kCompressors; ++k) {
            compressors.push_back(std::make_unique<Kwh264ImageCompressor>());
            compressors.back()->setResolution(QSizeF(1280 - 320 * k, 720 - 180 * k));
            compressors.back()->setBitrate(16000000); // room for every frame
            QVERIFY(compressors.back()->setup());
            compressors.back()->setCompletionHandler([&outputs, k](const QByteArray &data, int w, int h) {
                outputs[std::size_t(k)].push_back(data.isEmpty() ? QSize() : QSize(w, h));
            });
        }
        const KwPixelBufferRef picture = frame(1920, 1080, 3);
        std::vector<std::thread> threads;
        for (int k = 0; k < kCompressors; ++k)
            threads.emplace_back([&, k] {
                for (int i = 0; i < kFrames; ++i)
                    compressors[std::size_t(k)]->compressRawImage(picture);
            });
        for (std::thread &t : threads)
            t.join();
        for (int k = 0; k < kCompressors; ++k) {
            QCOMPARE(int(outputs[std::size_t(k)].size()), kFrames);
            for (const QSize &size : outputs[std::size_t(k)])
                QCOMPARE(size, QSize(1280 - 320 * k, 720 - 180 * k));
        }
    }

    // A running encoder is replaced by setup() with a new size; the next frame is a key frame.
    void setupAgainWithNewSize()
    {
        Kwh264ImageCompressor c;
        c.setResolution(QSizeF(320, 180));
        QVERIFY(c.setup());
        QList<Output> outs;
        c.setCompletionHandler([&](const QByteArray &data, int w, int h) { outs.append({ data, w, h }); });
        c.compressRawImage(frame(640, 360, 0));
        c.compressRawImage(frame(640, 360, 1));
        c.setResolution(QSizeF(480, 270));
        QVERIFY(c.setup());
        c.compressRawImage(frame(640, 360, 2));
        QCOMPARE(outs.size(), 3);
        QCOMPARE(QSize(outs[1].width, outs[1].height), QSize(320, 180));
        QCOMPARE(QSize(outs[2].width, outs[2].height), QSize(480, 270));
        QVERIFY(kwh264::containsParameterSets(outs[2].data));
        QVERIFY(kwh264::containsKeyFrame(outs[2].data));
    }
};

TAVLO_TEST_MAIN(TestH264Compressor)
#include "tst_h264compressor.moc"
