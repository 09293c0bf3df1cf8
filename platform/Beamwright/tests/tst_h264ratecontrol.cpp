// The compressor's rate control against a simulated encoder whose frame sizes follow what a
// screen costs: key frames the whole picture, other frames what changed plus the detail put
// back when the quantiser gets finer than the picture's. The simulated sizes deliberately
// scale with the quantiser differently from the rate control's own model.
#include "Beamwright/KwH264RateControl.h"
#include "TestSupport.h"
#include <QRandomGenerator>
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
    bool keyDue = false; // a key frame was due and skipped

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
    int skipped = 0;
    int keyFrames = 0;
};

// Encodes `frames` frames captured `feedFps` a second (frame i at i / feedFps seconds), a key
// frame due every `keyInterval` (a skipped one stays due), `changed` of each picture new.
Run encode(RateControl &rc, Screen &screen, int frames, int keyInterval, double changed, int from = 0,
           double feedFps = 30)
{
    Run run;
    for (int i = from; i < from + frames; ++i) {
        rc.advanceTo(std::int64_t(double(i) * 1e9 / feedFps));
        screen.keyDue = screen.keyDue || i % keyInterval == 0;
        const int toKey = screen.keyDue ? 0 : keyInterval - i % keyInterval;
        const int q = rc.quantiserFor(screen.keyDue, changed, toKey);
        if (q == RateControl::kSkipFrame) {
            ++run.skipped;
            continue;
        }
        const std::int64_t bits = screen.encode(screen.keyDue, q, changed);
        rc.frameDone(screen.keyDue, q, changed, bits);
        run.keyFrames += screen.keyDue ? 1 : 0;
        screen.keyDue = false;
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
    // A busy screen at several bitrates, encoder behaviours and rates frames come at (the
    // nominal rate 24 fed 30, as the capture session does): the output keeps to the bitrate
    // over time, whatever the nominal rate says, and the bucket holds, key frames included.
    void keepsTheBitrate_data()
    {
        QTest::addColumn<qint64>("bitrate");
        QTest::addColumn<int>("fps");
        QTest::addColumn<double>("feedFps");
        QTest::addColumn<double>("halvingStep");
        QTest::addColumn<double>("changed");
        QTest::addColumn<double>("keyBits"); // a key frame at quantiser 26
        QTest::newRow("33 Mbit/s at 24 fps") << qint64(33554432) << 24 << 24.0 << 6.0 << 0.8 << 6.0e6;
        QTest::newRow("33 Mbit/s, 24 fps fed 30") << qint64(33554432) << 24 << 30.0 << 6.0 << 0.8 << 6.0e6;
        QTest::newRow("16 Mbit/s, 24 fps fed 30") << qint64(16777216) << 24 << 30.0 << 6.0 << 0.8 << 6.0e6;
        QTest::newRow("8 Mbit/s at 30 fps") << qint64(8388608) << 30 << 30.0 << 6.0 << 0.8 << 6.0e6;
        QTest::newRow("4 Mbit/s, 24 fps fed 30") << qint64(4194304) << 24 << 30.0 << 6.0 << 0.8 << 6.0e6;
        QTest::newRow("4 Mbit/s, 24 fps fed 60") << qint64(4194304) << 24 << 60.0 << 6.0 << 0.8 << 6.0e6;
        QTest::newRow("2 Mbit/s, output steeper than the model") << qint64(2000000) << 30 << 30.0 << 5.0 << 1.0 << 6.0e6;
        QTest::newRow("8 Mbit/s, output flatter than the model") << qint64(8388608) << 30 << 30.0 << 12.0 << 0.5 << 3.0e6;
        QTest::newRow("500 kbit/s, 24 fps fed 30, a plain screen") << qint64(500000) << 24 << 30.0 << 6.0 << 0.3 << 1.0e6;
    }

    void keepsTheBitrate()
    {
        QFETCH(qint64, bitrate);
        QFETCH(int, fps);
        QFETCH(double, feedFps);
        QFETCH(double, halvingStep);
        QFETCH(double, changed);
        QFETCH(double, keyBits);
        RateControl rc(bitrate, fps, kPixels);
        Screen screen;
        screen.halvingStep = halvingStep;
        screen.keyBitsAt26 = keyBits;
        screen.otherBitsAt26 = keyBits / 10;
        const int settle = int(3 * feedFps), measured = int(10 * feedFps);
        encode(rc, screen, settle, 15, changed, 0, feedFps); // the first key frame is a guess
        const double before = rc.fullness();
        const Run run = encode(rc, screen, measured, 15, changed, settle, feedFps);
        // What went out over the 10 s and what the link still holds at the end.
        const double rate = (run.bits + before - rc.fullness()) / 10;
        QVERIFY2(rate <= bitrate * 1.01, qPrintable(QStringLiteral("%1 bit/s").arg(rate)));
        QVERIFY2(rate >= bitrate * 0.6, qPrintable(QStringLiteral("%1 bit/s").arg(rate)));
        QVERIFY2(run.keyFrames >= measured / 15 - 1, qPrintable(QString::number(run.keyFrames)));
        QVERIFY2(run.maxFullness <= rc.capacity() * 1.25,
                 qPrintable(QStringLiteral("%1 of %2").arg(run.maxFullness).arg(rc.capacity())));
    }

    // From 500 kbit/s to the highest quality, with the nominal rate 24 fed 30: a frame goes out
    // only when the bucket has room for it, and one that is larger than the whole bucket even
    // at the coarsest quantiser (a busy screen at 500 kbit/s) only once the bucket is empty.
    void bucketHoldsAtEveryRate_data()
    {
        QTest::addColumn<qint64>("bitrate");
        for (qint64 rate : { 500000LL, 1000000LL, 4194304LL, 8388608LL, 16777216LL, 33554432LL, 50331648LL })
            QTest::newRow(qPrintable(QString::number(rate))) << rate;
    }

    void bucketHoldsAtEveryRate()
    {
        QFETCH(qint64, bitrate);
        RateControl rc(bitrate, 24, kPixels);
        Screen screen; // a desktop full of text, most of it changing every frame
        screen.halvingStep = 7.0;
        int tooLarge = 0, skipped = 0;
        double bits = 0;
        for (int i = 0; i < 300; ++i) {
            rc.advanceTo(std::int64_t(i) * 1000000000 / 30);
            const double level = rc.fullness();
            screen.keyDue = screen.keyDue || i % 15 == 0;
            const int q = rc.quantiserFor(screen.keyDue, 0.75, screen.keyDue ? 0 : 15 - i % 15);
            if (q == RateControl::kSkipFrame) {
                ++skipped;
                continue;
            }
            const std::int64_t frame = screen.encode(screen.keyDue, q, 0.75);
            rc.frameDone(screen.keyDue, q, 0.75, frame);
            screen.keyDue = false;
            bits += double(frame);
            // (A prediction may be off by a quarter while the model is young.)
            if (rc.fullness() > rc.capacity() * 1.25) {
                // Only a frame the bucket cannot hold at all, sent into an empty bucket.
                QVERIFY2(level == 0 && q == RateControl::kCoarsestQuantiser,
                         qPrintable(QStringLiteral("frame %1: %2 into %3 of %4").arg(i).arg(frame).arg(level).arg(rc.capacity())));
                ++tooLarge;
            }
        }
        QVERIFY2(bits / 10 <= bitrate * 1.01 + rc.capacity(), qPrintable(QString::number(bits / 10)));
        qInfo("%lld bit/s: %d frames skipped, %d larger than the bucket", (long long)bitrate, skipped, tooLarge);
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
        QCOMPARE(run.skipped, 0);
        // Each frame has left the link before the next: the bucket never holds more than one.
        QVERIFY(run.maxFullness <= run.maxFrame);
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

    // A picture coded coarse, then still, with all the room in the world: its detail comes
    // back a few steps a frame, not in one jump to the finest quantiser. What a jump costs is
    // where predictions are least sure (on the shaped link, frames jumping from 51 to 40 came to
    // five to twelve times their prediction), and a frame that refers to the one before cannot
    // be taken back.
    void stillDetailComesBackInSteps()
    {
        RateControl rc(33554432, 24, kPixels);
        rc.advanceTo(0);
        rc.frameDone(true, RateControl::kCoarsestQuantiser, 1.0, 200000);
        int picture = rc.pictureQuantiser();
        QCOMPARE(picture, RateControl::kCoarsestQuantiser);
        int frames = 0;
        for (int i = 1; picture > RateControl::kFinestQuantiser && i < 60; ++i) {
            rc.advanceTo(std::int64_t(i) * 1000000000 / 30);
            const int q = rc.quantiserFor(false, 0.0);
            QVERIFY2(q >= picture - 4 && q < picture, qPrintable(QStringLiteral("%1 after %2").arg(q).arg(picture)));
            rc.frameDone(false, q, 0.0, std::int64_t(rc.predictedBits(false, q, 0.0)));
            picture = rc.pictureQuantiser();
            ++frames;
        }
        QCOMPARE(picture, RateControl::kFinestQuantiser);
        QVERIFY(frames <= 8); // within a quarter of a second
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

    // An overrun (a frame far above its prediction) drains: frames are skipped until the
    // bucket has room again, then come coarser, and the bucket never goes below empty.
    void overrunDrains()
    {
        RateControl rc(8388608, 30, kPixels);
        Screen screen;
        encode(rc, screen, 45, 15, 0.5);
        rc.advanceTo(std::int64_t(45) * 1000000000 / 30);
        const int before = rc.quantiserFor(false, 0.5);
        QVERIFY(before != RateControl::kSkipFrame);
        const std::int64_t overrun = std::int64_t(5 * rc.capacity());
        rc.frameDone(false, before, 0.5, overrun);
        screen.encode(false, before, 0.5); // the simulated picture as the rate control saw it
        QCOMPARE(rc.quantiserFor(false, 0.5), RateControl::kSkipFrame);
        const double peak = rc.fullness();
        int skipped = 0;
        for (int i = 46; i < 76; ++i) {
            rc.advanceTo(std::int64_t(i) * 1000000000 / 30);
            const int q = rc.quantiserFor(false, 0.5);
            if (q == RateControl::kSkipFrame) {
                ++skipped;
                continue;
            }
            rc.frameDone(false, q, 0.5, screen.encode(false, q, 0.5));
            QVERIFY2(rc.fullness() <= peak, qPrintable(QString::number(i)));
        }
        QVERIFY(skipped > 0);
        QVERIFY(rc.fullness() < rc.capacity());
        rc.advanceTo(std::int64_t(200) * 1000000000 / 30);
        rc.frameDone(false, 30, 0.5, 0);
        QCOMPARE(rc.fullness(), 0.0);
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
