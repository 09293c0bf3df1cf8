// The adaptive bitrate's window pass: exact steps, limits, log lines and the window's table.
#include "TestSupport.h"
#include "core/Log.h"
#include "engine/KwAVSessionUtility/DynamicBitrateHelper.h"
#include <QtTest>

namespace {

// The default ceiling is what the expected numbers rest on: 33554432 divided by 30 frames per
// second gives the step 1118481. The caller has to keep the returned pointer for as long as the
// receiver should count, because a report does not keep the compressor alive across a window.
std::shared_ptr<Kwh264ImageCompressor> compressorAt(qint64 bitrate, qint64 maxBitrate = 33554432)
{
    auto c = std::make_shared<Kwh264ImageCompressor>();
    c->setMaxBitrate(maxBitrate);
    c->setBitrate(bitrate);
    return c;
}

} // namespace

// Q_OBJECT sits in a .cpp file here, so the moc output has to be included at the end of the same
// file or the class has no meta-object and will not link.
class TestDynamicBitrate : public QObject
{
    Q_OBJECT

private:
    // Runs one complete window: reports are queued, then the clock passes the 3 s mark.
    void runWindow(testsupport::ClockDriver &clock, DynamicBitrateHelper &helper)
    {
        // The empty block works as a barrier: it returns once the reports queued before it have
        // been counted, so the window cannot close on a half-filled table.
        helper.queue()->sync([] {});
        // The clock is moved by hand in half-second steps, six of them for one window, so no test
        // waits in real time.
        clock.advance(std::chrono::seconds(3), std::chrono::milliseconds(500), {helper.queue()});
        helper.queue()->sync([] {});
    }

    // Only the addresses are used, as keys of the window's table. The values are never read, but
    // the three must be separate objects, or two receivers would share one count.
    int head = 0, other = 0, third = 0; // transmitter identities

private slots:
    void pass_data()
    {
        // QFETCH looks a column up by name and needs the exact type, which is why the bitrates
        // below are wrapped in qint64 instead of being left as plain int literals.
        QTest::addColumn<int>("drops");
        QTest::addColumn<qint64>("before");
        QTest::addColumn<qint64>("after");
        QTest::addColumn<QString>("line");
        // maxBitrate 33554432 at 30 frames per second: step 1118481; drop limit 9.
        QTest::newRow("12 drops") << 12 << qint64(20000000) << qint64(13289114)
                                  << QStringLiteral("Bitrate DOWN \t Room A \t 20000000->13289114 \t Drop/s:4");
        // Half a step is taken off per dropped frame, so 10 drops cost 5 steps, or 5592405. The
        // logged rate is a whole number: 10 drops over 3 seconds prints as 3.
        QTest::newRow("10 drops") << 10 << qint64(20000000) << qint64(20000000 - 5 * 1118481)
                                  << QStringLiteral("Bitrate DOWN \t Room A \t 20000000->14407595 \t Drop/s:3");
        // The limit itself still counts as good, so 9 drops raise the bitrate by one full step and
        // 10 are the first to lower it.
        QTest::newRow("9 drops is within the limit")
            << 9 << qint64(20000000) << qint64(21118481)
            << QStringLiteral("Bitrate UP \t Room A \t 20000000->21118481");
        QTest::newRow("good frames only") << 0 << qint64(20000000) << qint64(21118481)
                                          << QStringLiteral("Bitrate UP \t Room A \t 20000000->21118481");
        // One step would give 34118481, which is above the ceiling, so the result is cut to
        // 33554432 and the log shows the cut value.
        QTest::newRow("up stops at the maximum")
            << 0 << qint64(33000000) << qint64(33554432)
            << QStringLiteral("Bitrate UP \t Room A \t 33000000->33554432");
        // 90 drops ask for 45 steps, or 50331645, far more than the 2000000 there is. The result
        // must stop at 500000 and not go negative.
        QTest::newRow("down stops at the floor")
            << 90 << qint64(2000000) << qint64(500000)
            << QStringLiteral("Bitrate DOWN \t Room A \t 2000000->500000 \t Drop/s:30");
    }

    void pass()
    {
        QFETCH(int, drops);
        QFETCH(qint64, before);
        QFETCH(qint64, after);
        QFETCH(QString, line);
        testsupport::ClockDriver clock;
        core::ConsoleCapture console;
        DynamicBitrateHelper helper(3, 30);
        QCOMPARE(helper.dropLimit(), qint64(9));
        runWindow(clock, helper); // the first fire comes at once, with an empty table
        QVERIFY(console.lines().isEmpty());

        const auto compressor = compressorAt(before);
        const DynamicBitrateTarget target {&head, compressor, QStringLiteral("Room A")};
        // One good frame enters the receiver in the table with no drops. Without it the row with 0
        // drops would report nothing, and the pass would have no receiver to raise.
        helper.getSmoothed(target);
        for (int i = 0; i < drops; ++i)
            helper.getChoked(target);
        runWindow(clock, helper);
        QCOMPARE(compressor->bitrate(), after);
        // Comparing the whole list also proves that the window wrote exactly one line for the
        // receiver.
        QCOMPARE(console.lines(), QStringList {line});

        // The next window starts with an empty table: nothing more happens.
        console.clear();
        runWindow(clock, helper);
        QVERIFY(console.lines().isEmpty());
        QCOMPARE(compressor->bitrate(), after);
    }

    void everyReceiverIsAdaptedOnItsOwn()
    {
        testsupport::ClockDriver clock;
        core::ConsoleCapture console;
        DynamicBitrateHelper helper(3, 30);
        runWindow(clock, helper);
        const auto slow = compressorAt(20000000);
        const auto fast = compressorAt(20000000);
        for (int i = 0; i < 30; ++i)
            helper.getChoked({&head, slow, QStringLiteral("Slow")});
        // A single good frame is enough to be raised, and the 30 drops of the other receiver in
        // the same window must not count against this one.
        helper.getSmoothed({&other, fast, QString()}); // no name
        helper.queue()->sync([] {});
        QCOMPARE(helper.droppedFramesFor(&head), qint64(30));
        QCOMPARE(helper.droppedFramesFor(&other), qint64(0));
        runWindow(clock, helper);
        // The product is formed before the halving: 1118481 * 30 is 33554430, half of it is
        // 16777215, and 3222785 remains.
        QCOMPARE(slow->bitrate(), qint64(20000000 - 1118481 * 30 / 2));
        QCOMPARE(fast->bitrate(), qint64(21118481));
        QVERIFY(console.contains(QStringLiteral("Bitrate UP \t Huh?Host? \t 20000000->21118481")));
        // -1 means the table has no entry for this receiver, unlike the 0 above, which means an
        // entry without drops. It shows that the pass emptied the table.
        QCOMPARE(helper.droppedFramesFor(&head), qint64(-1));
    }

    void receiverWhoseCompressorWentIsDroppedFromTheWindow()
    {
        testsupport::ClockDriver clock;
        core::ConsoleCapture console;
        DynamicBitrateHelper helper(3, 30);
        runWindow(clock, helper);
        // A head removed during capture: its compressor went with it. The heads before and
        // after it in the table are adapted once on this window's counts.
        const auto before = compressorAt(20000000);
        const auto after = compressorAt(20000000);
        auto gone = compressorAt(20000000);
        // All three get the same 12 drops, over the limit of 9, so a receiver that was wrongly
        // kept would show up as a third DOWN line.
        for (int i = 0; i < 12; ++i) {
            helper.getChoked({&head, before, QStringLiteral("Before")});
            helper.getChoked({&third, gone, QStringLiteral("Gone")});
            helper.getChoked({&other, after, QStringLiteral("After")});
        }
        // The reports must have run before the pointer is released, so that the compressor
        // disappears between counting and the pass and not while a report is still waiting.
        helper.queue()->sync([] {});
        gone.reset();
        runWindow(clock, helper);
        QCOMPARE(before->bitrate(), qint64(13289114));
        QCOMPARE(after->bitrate(), qint64(13289114));
        QCOMPARE(console.lines(),
                 (QStringList {QStringLiteral("Bitrate DOWN \t Before \t 20000000->13289114 \t Drop/s:4"),
                               QStringLiteral("Bitrate DOWN \t After \t 20000000->13289114 \t Drop/s:4")}));
        QCOMPARE(helper.droppedFramesFor(&third), qint64(-1));
        QCOMPARE(helper.droppedFramesFor(&head), qint64(-1));

        // The next window starts from nothing: no receiver is cut again on old counts.
        console.clear();
        runWindow(clock, helper);
        QVERIFY(console.lines().isEmpty());
        // A second cut on the old 12 drops would have taken another 6710886 and left 6578228.
        QCOMPARE(before->bitrate(), qint64(13289114));
    }

    void cleanStopsTheWindows()
    {
        testsupport::ClockDriver clock;
        core::ConsoleCapture console;
        // Held by pointer so that the test can destroy the helper itself while the clock and the
        // console capture still exist.
        auto helper = std::make_unique<DynamicBitrateHelper>(3, 30);
        runWindow(clock, *helper);
        const auto compressor = compressorAt(20000000);
        helper->getSmoothed({&head, compressor, QStringLiteral("A")});
        helper->queue()->sync([] {});
        helper->clean();
        // Ten seconds span more than three windows. Had the timer survived clean(), the good frame
        // queued above would have raised the bitrate to 21118481 and logged an UP line.
        clock.advance(std::chrono::seconds(10), std::chrono::milliseconds(500), {helper->queue()});
        QCOMPARE(compressor->bitrate(), qint64(20000000));
        QVERIFY(console.lines().isEmpty());
        helper.reset(); // releasing it after reports were queued is safe
    }

    void audioBufferLength()
    {
        // The instance is shared by the whole process, so the first check holds only while nothing
        // has shortened the buffer before. The test ends on the long setting, which leaves the
        // state as it was found.
        auto &audio = DynamicAudioBufferHelper::shared();
        QCOMPARE(audio.bufferLength(), quint64(10));
        QVERIFY(audio.isLongBuffer());
        audio.setShortBufferLength();
        QCOMPARE(audio.bufferLength(), quint64(3));
        QVERIFY(!audio.isLongBuffer());
        audio.setLongBufferLength();
        QCOMPARE(audio.bufferLength(), quint64(10));
    }
};

TAVLO_TEST_MAIN(TestDynamicBitrate)
#include "tst_dynamicbitrate.moc"
