// The compressor's rate control against a simulated encoder whose frame sizes follow what a
// screen costs: key frames the whole picture, other frames what changed plus the detail put
// back when the quantiser gets finer than the picture's. The simulated sizes deliberately
// scale with the quantiser differently from the rate control's own model.
#include "Beamwright/KwH264RateControl.h"
#include "TestSupport.h"
#include <QtTest>
#include <cmath>

using kwh264::RateControl;

namespace {

constexpr std::int64_t kPixels = 1920 * 1080;

// Frame sizes of a screen, in bits, at a quantiser.
struct Screen
{
    double keyBitsAt26 = 6.0e6;   // a key frame of the whole picture at quantiser 26
    double otherBitsAt26 = 0.6e6; // a frame where everything changed, without refinement
    double halvingStep = 6.0;     // the encoder halves its output every this many steps
    int pictureQuantiser = -1;

    double at(double bits26, int q) const { return bits26 * std::exp2((26 - q) / halvingStep); }

    std::int64_t encode(bool key, int q, double changed)
    {
        double bits;
        if (key) {
            bits = at(keyBitsAt26, q);
            pictureQuantiser = q;
        } else {
            bits = at(otherBitsAt26, q) * changed + 2000;
            if (q < pictureQuantiser)
                bits += at(keyBitsAt26, q) - at(keyBitsAt26, pictureQuantiser);
            pictureQuantiser = std::min(pictureQuantiser, q);
        }
        return std::int64_t(bits);
    }
};

struct Run
{
    double bits = 0;          // over the frames looked at
    double maxFullness = 0;   // the bucket's, after any frame
    double maxFrame = 0;      // the largest frame
    int lastQuantiser = 0;
    int finestQuantiser = 99;
};

// Encodes `frames` frames with a key frame every `keyInterval`, `changed` of each picture new.
Run encode(RateControl &rc, Screen &screen, int frames, int keyInterval, double changed, int from = 0)
{
    Run run;
    for (int i = from; i < from + frames; ++i) {
        const bool key = i % keyInterval == 0;
        const int q = rc.quantiserFor(key, changed);
        const std::int64_t bits = screen.encode(key, q, changed);
        rc.frameDone(key, q, changed, bits);
        run.bits += double(bits);
        run.maxFullness = std::max(run.maxFullness, rc.fullness());
        run.maxFrame = std::max(run.maxFrame, double(bits));
        run.lastQuantiser = q;
        run.finestQuantiser = std::min(run.finestQuantiser, q);
    }
    return run;
}

} // namespace

class TestH264RateControl : public QObject
{
    Q_OBJECT

private slots:
    // A busy screen at several bitrates and encoder behaviours: the output keeps to the
    // bitrate and the bucket never holds much more than its capacity, key frames included.
    void keepsTheBitrate_data()
    {
        QTest::addColumn<qint64>("bitrate");
        QTest::addColumn<int>("fps");
        QTest::addColumn<double>("halvingStep");
        QTest::addColumn<double>("changed");
        QTest::addColumn<double>("keyBits"); // a key frame at quantiser 26
        QTest::newRow("33 Mbit/s at 24 fps") << qint64(33554432) << 24 << 6.0 << 0.8 << 6.0e6;
        QTest::newRow("8 Mbit/s at 30 fps") << qint64(8388608) << 30 << 6.0 << 0.8 << 6.0e6;
        QTest::newRow("2 Mbit/s, output steeper than the model") << qint64(2000000) << 30 << 5.0 << 1.0 << 6.0e6;
        QTest::newRow("8 Mbit/s, output flatter than the model") << qint64(8388608) << 30 << 12.0 << 0.5 << 3.0e6;
        // (A key frame of a screen full of text does not fit 500 kbit/s at any quantiser.)
        QTest::newRow("500 kbit/s at 24 fps, a plain screen") << qint64(500000) << 24 << 6.0 << 0.3 << 1.0e6;
    }

    void keepsTheBitrate()
    {
        QFETCH(qint64, bitrate);
        QFETCH(int, fps);
        QFETCH(double, halvingStep);
        QFETCH(double, changed);
        QFETCH(double, keyBits);
        RateControl rc(bitrate, fps, kPixels);
        Screen screen;
        screen.halvingStep = halvingStep;
        screen.keyBitsAt26 = keyBits;
        screen.otherBitsAt26 = keyBits / 10;
        encode(rc, screen, 3 * fps, 15, changed); // settle: the first key frame is a guess
        const Run run = encode(rc, screen, 10 * fps, 15, changed, 3 * fps);
        const double rate = run.bits / 10;
        QVERIFY2(rate <= bitrate * 1.05, qPrintable(QStringLiteral("%1 bit/s").arg(rate)));
        QVERIFY2(rate >= bitrate * 0.6, qPrintable(QStringLiteral("%1 bit/s").arg(rate)));
        QVERIFY2(run.maxFullness <= rc.capacity() * 1.5,
                 qPrintable(QStringLiteral("%1 of %2").arg(run.maxFullness).arg(rc.capacity())));
    }

    // A screen that costs little stays at the finest quantiser and below the bitrate.
    void cheapScreenStaysFine()
    {
        RateControl rc(33554432, 24, kPixels);
        Screen screen;
        screen.keyBitsAt26 = 0.5e6;
        screen.otherBitsAt26 = 0.05e6;
        encode(rc, screen, 48, 15, 0.1);
        const Run run = encode(rc, screen, 240, 15, 0.1, 48);
        QCOMPARE(run.lastQuantiser, RateControl::kFinestQuantiser);
        QVERIFY(run.bits / 10 < 33554432 / 4);
        QCOMPARE(run.maxFullness, 0.0);
    }

    // After a coarse key frame the detail comes back over the following frames, and none of
    // them overruns the bucket putting it back.
    void detailComesBackAfterACoarseKeyFrame()
    {
        RateControl rc(33554432, 24, kPixels);
        Screen screen;
        screen.otherBitsAt26 = 0.1e6;
        encode(rc, screen, 30, 15, 0.2);
        const int keyQuantiser = rc.quantiserFor(true, 1.0);
        QVERIFY(keyQuantiser > RateControl::kFinestQuantiser);
        const Run run = encode(rc, screen, 15, 15, 0.2, 30);
        QCOMPARE(run.finestQuantiser, RateControl::kFinestQuantiser);
        QVERIFY2(run.maxFrame <= rc.capacity(), qPrintable(QString::number(run.maxFrame)));
        QVERIFY2(run.maxFullness <= rc.capacity(), qPrintable(QString::number(run.maxFullness)));
        QCOMPARE(rc.pictureQuantiser(), RateControl::kFinestQuantiser);
    }

    // Lowering the bitrate coarsens the quantiser and the output follows within a second;
    // raising it again brings the detail back.
    void bitrateChangeTakesEffect()
    {
        RateControl rc(8000000, 30, kPixels);
        Screen screen;
        screen.keyBitsAt26 = 1.5e6;
        screen.otherBitsAt26 = 0.15e6;
        encode(rc, screen, 60, 15, 0.8);
        const Run high = encode(rc, screen, 30, 15, 0.8, 60);
        rc.setBitrate(1000000);
        QCOMPARE(rc.bitrate(), std::int64_t(1000000));
        QVERIFY(rc.fullness() <= rc.capacity());
        encode(rc, screen, 30, 15, 0.8, 90);
        const Run low = encode(rc, screen, 30, 15, 0.8, 120);
        QVERIFY2(low.bits <= 1000000 * 1.1, qPrintable(QString::number(low.bits)));
        QVERIFY(low.lastQuantiser > high.lastQuantiser);
        rc.setBitrate(8000000);
        encode(rc, screen, 30, 15, 0.8, 150);
        const Run again = encode(rc, screen, 30, 15, 0.8, 180);
        QVERIFY(again.bits > 4 * low.bits);
    }

    // A screen that was still for a while, then changes all at once: the frame is sized by
    // what a change cost before the stillness, not by the still frames.
    void suddenChangeAfterStillness()
    {
        RateControl rc(8388608, 30, kPixels);
        Screen screen;
        encode(rc, screen, 60, 15, 1.0);
        encode(rc, screen, 14, 1000, 0.0, 61); // still, no key frame
        const int q = rc.quantiserFor(false, 1.0);
        const std::int64_t bits = screen.encode(false, q, 1.0);
        QVERIFY2(double(bits) <= rc.capacity(), qPrintable(QStringLiteral("%1 bits at %2").arg(bits).arg(q)));
        // A still frame costs little: it may be finer.
        QVERIFY(rc.quantiserFor(false, 0.0) <= q);
    }

    // An overrun (a frame far above its prediction) drains: the quantiser stays coarse until
    // the bucket has room, and the bucket never goes below empty.
    void overrunDrains()
    {
        RateControl rc(8388608, 30, kPixels);
        Screen screen;
        encode(rc, screen, 45, 15, 0.5);
        const int before = rc.quantiserFor(false, 0.5);
        const std::int64_t overrun = std::int64_t(5 * rc.capacity());
        rc.frameDone(false, before, 0.5, overrun);
        screen.encode(false, before, 0.5); // the simulated picture as the rate control saw it
        QVERIFY(rc.quantiserFor(false, 0.5) > before);
        const double peak = rc.fullness();
        for (int i = 0; i < 30; ++i) {
            const int q = rc.quantiserFor(false, 0.5);
            rc.frameDone(false, q, 0.5, screen.encode(false, q, 0.5));
            QVERIFY2(rc.fullness() <= peak, qPrintable(QString::number(i)));
        }
        QVERIFY(rc.fullness() < rc.capacity());
        rc.frameDone(false, 30, 0.5, 0);
        QVERIFY(rc.fullness() >= 0);
    }

    // Degenerate input: nothing encoded, odd arguments. Quantisers stay in range and the
    // predictions stay finite.
    void degenerateInput()
    {
        RateControl rc(0, 0, 0);
        QVERIFY(rc.frameBudget() > 0);
        rc.frameDone(true, 99, 2.0, 0);
        rc.frameDone(false, -5, -1.0, -100);
        for (bool key : { true, false }) {
            const int q = rc.quantiserFor(key, 0.5);
            QVERIFY(q >= RateControl::kFinestQuantiser && q <= RateControl::kCoarsestQuantiser);
            QVERIFY(std::isfinite(rc.predictedBits(key, q, 0.5)));
        }
        QCOMPARE(rc.fullness(), 0.0);
    }
};

TAVLO_TEST_MAIN(TestH264RateControl)
#include "tst_h264ratecontrol.moc"
