// The receiver's H.264 decoder against our compressor: sizes, picture fidelity, recovery after
// damage, garbage input, and the BGRA buffer pool.
#include "Beamwright/KwH264TestPattern.h"
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "TestSupport.h"
#include "ZyScreenService/H264Decoder.h"

#include <QRandomGenerator>
#include <QtTest>
#include <cmath>

namespace {

// Units of the changing test pattern; a key frame is asked for every `keyInterval` frames (0:
// only the first is one, and the picture is refreshed gradually every 10 frames).
QList<QByteArray> encode(int w, int h, int frames, int keyInterval = 15, QSizeF resolution = {})
{
    Kwh264ImageCompressor c;
    c.setResolution(resolution.isEmpty() ? QSizeF(w, h) : resolution);
    c.setKeyFrameInterval(keyInterval > 0 ? keyInterval : 10);
    c.setBitrate(8000000);
    c.setup();
    QList<QByteArray> units;
    c.setCompletionHandler([&](const QByteArray &data, int, int) { units.append(data); });
    auto buffer = KwPixelBuffer::create(w, h);
    kwh264::TestPattern pattern;
    for (int i = 0; i < frames; ++i) {
        if (keyInterval > 0 && i > 0 && i % keyInterval == 0)
            c.requestKeyFrame();
        pattern.paint(*buffer, i);
        c.compressRawImage(buffer);
    }
    return units;
}

// Mean absolute difference per channel between two same-sized BGRA pictures.
double meanDifference(const KwPixelBuffer &a, const KwPixelBuffer &b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const std::uint8_t *ra = a.row(y), *rb = b.row(y);
        for (int x = 0; x < a.width() * 4; ++x) {
            if (x % 4 != 3)
                sum += std::abs(int(ra[x]) - int(rb[x]));
        }
    }
    return sum / (double(a.width()) * a.height() * 3);
}

} // namespace

class TestH264Decoder : public QObject
{
    Q_OBJECT

private slots:
    void decodesEveryFrameAtItsSize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("720p") << QSize(1280, 720);
        QTest::newRow("small odd-ratio") << QSize(322, 198);
        QTest::newRow("portrait") << QSize(360, 640);
    }

    void decodesEveryFrameAtItsSize()
    {
        QFETCH(QSize, size);
        const auto units = encode(size.width(), size.height(), 20);
        H264Decoder decoder;
        QVERIFY(decoder.isValid());
        for (int i = 0; i < units.size(); ++i) {
            QVERIFY2(decoder.decode(units[i]), qPrintable(QString::number(i)));
            QCOMPARE(decoder.frameSize(), size);
        }
        QCOMPARE(decoder.decodedFrames(), std::int64_t(20));
        QCOMPARE(decoder.failedUnits(), std::int64_t(0));
    }

    // What comes out looks like what went in.
    void pictureMatchesSource()
    {
        const int w = 640, h = 360, n = 8;
        const auto units = encode(w, h, n + 1);
        H264Decoder decoder;
        for (int i = 0; i <= n; ++i)
            QVERIFY(decoder.decode(units[i]));
        auto image = decoder.currentImage();
        QVERIFY(image);
        QCOMPARE(image->width(), w);
        QCOMPARE(image->height(), h);
        auto source = KwPixelBuffer::create(w, h);
        kwh264::TestPattern().paint(*source, n);
        const double diff = meanDifference(*image, *source);
        QVERIFY2(diff < 12.0, qPrintable(QString::number(diff)));
        // A different frame of the pattern is clearly further away.
        kwh264::TestPattern().paint(*source, n + 40);
        QVERIFY(meanDifference(*image, *source) > diff * 1.5);

        auto half = KwPixelBuffer::create(w / 2, h / 2);
        QVERIFY(decoder.renderInto(*half));
    }

    // A still picture with room to spare in the bitrate settles sharp: its detail comes back
    // after the key frame, down to the finest quantiser, within half a second.
    void stillPictureSettlesSharp()
    {
        const int w = 640, h = 360;
        Kwh264ImageCompressor c;
        c.setResolution(QSizeF(w, h));
        c.setBitrate(33554432);
        QVERIFY(c.setup());
        H264Decoder decoder;
        int decoded = 0;
        c.setCompletionHandler([&](const QByteArray &data, int, int) { decoded += decoder.decode(data) ? 1 : 0; });
        auto source = KwPixelBuffer::create(w, h);
        kwh264::TestPattern().paint(*source, 7);
        for (int i = 0; i < 15; ++i)
            c.compressRawImage(source);
        QCOMPARE(decoded, 15);
        // About 1.05 at the finest quantiser; 1.4 if it stopped at 23.
        const double diff = meanDifference(*decoder.currentImage(), *source);
        QVERIFY2(diff < 1.2, qPrintable(QString::number(diff)));
    }

    // A damaged unit is counted; decoding is whole again from the next key frame.
    void recoversAtNextKeyFrame()
    {
        auto units = encode(320, 180, 30, 10);
        QByteArray damaged = units[3];
        // The slice, from its header on (not the capture stamp in front of it).
        const auto *base = reinterpret_cast<const std::uint8_t *>(damaged.constData());
        std::ptrdiff_t slice = -1;
        kwh264::forEachNal(base, std::size_t(damaged.size()), [&](int type, const std::uint8_t *p, std::size_t) {
            if (type != 1 && type != 5)
                return true;
            slice = p - base;
            return false;
        });
        QVERIFY(slice > 0);
        for (qsizetype i = slice + 1; i < damaged.size(); i += 7)
            damaged[i] = char(damaged[i] ^ 0x5a);
        units[3] = damaged;
        units.removeAt(4); // and one lost: references break until the next key frame

        H264Decoder decoder;
        const int key = 9; // the key frame encoded as frame 10
        QVERIFY(kwh264::containsKeyFrame(units[key]));
        for (int i = 0; i < key; ++i)
            decoder.decode(units[i]);
        QVERIFY(decoder.failedUnits() >= 1);
        const auto before = decoder.failedUnits();
        for (int i = key; i < units.size(); ++i)
            QVERIFY2(decoder.decode(units[i]), qPrintable(QString::number(i)));
        QCOMPARE(decoder.failedUnits(), before);
        QCOMPARE(decoder.frameSize(), QSize(320, 180));
    }

    // Without key frames the picture is coded again a band at a time: a decoder that starts
    // where a sweep starts (nothing before it) shows the whole picture once the sweep is done,
    // as sharp as one that saw the stream from its key frame.
    void aSweepRefreshesTheWholePicture()
    {
        const int w = 640, h = 360, interval = 10;
        const auto units = encode(w, h, 4 * interval, 0);
        for (int i = 1; i < units.size(); ++i) {
            QVERIFY2(!kwh264::containsKeyFrame(units[i]), qPrintable(QString::number(i)));
            QVERIFY2(kwh264::containsParameterSets(units[i]) == (i % interval == 0), qPrintable(QString::number(i)));
        }
        H264Decoder whole, late;
        auto source = KwPixelBuffer::create(w, h);
        int firstShown = -1;
        for (int i = 0; i < units.size(); ++i) {
            QVERIFY(whole.decode(units[i]));
            if (i < interval)
                continue;
            if (late.decode(units[i]) && firstShown < 0)
                firstShown = i;
            if (i < 2 * interval)
                continue;
            kwh264::TestPattern().paint(*source, i);
            const double reference = meanDifference(*whole.currentImage(), *source);
            QVERIFY(late.currentImage());
            const double joined = meanDifference(*late.currentImage(), *source);
            QVERIFY2(std::abs(joined - reference) < 0.5,
                     qPrintable(QStringLiteral("%1: %2 against %3").arg(i).arg(joined).arg(reference)));
        }
        qInfo("first picture shown by the late decoder: unit %d (the sweep started at %d)", firstShown, interval);
        QVERIFY(firstShown >= interval && firstShown < 2 * interval);
    }

    void garbageDoesNotDecode()
    {
        H264Decoder decoder;
        QByteArray noise(4096, Qt::Uninitialized);
        QRandomGenerator rng(7);
        for (auto &c : noise)
            c = char(rng.generate());
        decoder.decode(noise);
        decoder.decode(QByteArray());
        decoder.decode(QByteArray::fromHex("00000001"));
        QCOMPARE(decoder.decodedFrames(), std::int64_t(0));
        QVERIFY(!decoder.currentImage());
        // Still usable afterwards.
        const auto units = encode(160, 90, 2);
        decoder.reset();
        QVERIFY(decoder.decode(units[0]));
        QCOMPARE(decoder.frameSize(), QSize(160, 90));
    }

    // A sender's parameter set names the picture size: one unit of a hundred bytes may claim
    // 16000x16000. Pictures above the largest size H.264 allows are refused instead of costing
    // gigabytes; the largest allowed still decodes, and the decoder stays usable.
    void pictureSizeIsCapped_data()
    {
        QTest::addColumn<QByteArray>("sps");
        QTest::addColumn<QSize>("size"); // empty: refused
        QTest::newRow("64x48") << QByteArray::fromHex("6742c00ada11e840000003004000000f23c489a8") << QSize(64, 48);
        QTest::newRow("8192x4352, the largest allowed")
            << QByteArray::fromHex("6742c00ada002000088684000003000400000300f23c489a80") << QSize(8192, 4352);
        QTest::newRow("8192x8192") << QByteArray::fromHex("6742c00ada0020000401a10000030001000003003c8f1226a0")
                                   << QSize();
        QTest::newRow("16000x16000") << QByteArray::fromHex("6742c00ada003e8007d1a10000030001000003003c8f1226a0")
                                     << QSize();
        // Few pixels, but wider or higher than a pixel buffer can be (each such picture once
        // leaked its BGRA memory and handed the display no picture).
        QTest::newRow("16384x32") << QByteArray::fromHex("6742c00ada0010016840000003004000000f23c489a8") << QSize(16384, 32);
        QTest::newRow("17600x32") << QByteArray::fromHex("6742c00ada0011316840000003004000000f23c489a8") << QSize();
        QTest::newRow("32x17600") << QByteArray::fromHex("6742c00ada2002266840000003004000000f23c489a8") << QSize();
    }

    void pictureSizeIsCapped()
    {
        QFETCH(QByteArray, sps);
        QFETCH(QSize, size);
        // One key frame of a 64x48 stream behind the given parameter set.
        const QByteArray start = QByteArray::fromHex("00000001");
        const QByteArray unit = start + sps + start + QByteArray::fromHex("68ce029c80") + start
            + QByteArray::fromHex("65888404284628000885c70002d1c000ac9c9c9c5600f00010a7000280008090005dc00417019000"
                                  "4090c400182c1c081ccc70040219124c838204331c080e6440996b6b6b5cdde96970");
        H264Decoder decoder;
        QCOMPARE(decoder.decode(unit), !size.isEmpty());
        QCOMPARE(decoder.frameSize(), size);
        if (!size.isEmpty()) {
            const auto image = decoder.currentImage();
            QVERIFY(image);
            QCOMPARE(QSize(image->width(), image->height()), size);
        } else {
            QVERIFY(!decoder.currentImage());
            QVERIFY(decoder.failedUnits() > 0);
        }
        const auto units = encode(160, 90, 1);
        QVERIFY(decoder.decode(units[0]));
        QCOMPARE(decoder.frameSize(), QSize(160, 90));
    }

    // Buffers come back to the pool when their last holder lets go.
    void imageBuffersAreRecycled()
    {
        const auto units = encode(320, 180, 1);
        H264Decoder decoder;
        QVERIFY(decoder.decode(units[0]));
        const std::uint8_t *first = nullptr;
        {
            auto a = decoder.currentImage();
            first = a->baseAddress();
        }
        auto b = decoder.currentImage();
        QCOMPARE(b->baseAddress(), first);
        auto c = decoder.currentImage(); // b still held: a different buffer
        QVERIFY(c->baseAddress() != first);
    }

    // A picture outlives the decoder that made it.
    void imageOutlivesDecoder()
    {
        const auto units = encode(160, 90, 1);
        KwPixelBufferRef image;
        {
            H264Decoder decoder;
            QVERIFY(decoder.decode(units[0]));
            image = decoder.currentImage();
        }
        QVERIFY(image);
        QCOMPARE(image->width(), 160);
        volatile std::uint8_t v = image->row(89)[159 * 4];
        Q_UNUSED(v);
    }
};

TAVLO_TEST_MAIN(TestH264Decoder)
#include "tst_h264decoder.moc"
