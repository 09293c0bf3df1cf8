// Output quality from the quality switch and the receiver's class, bitrates of the qualities,
// and the receiver status store.
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/DeviceStatusHelper.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include <QtTest>

namespace {

// The three flags are adjacent bools, so a swapped pair still compiles; keep to the order tavlo,
// summit, wire. Devices share one host name unless the caller passes another, and the status store
// takes its key from the host name.
KwDevicePtr makeDevice(const QString &cls, int wifi, bool tavlo, bool summit, bool wire,
                       const QString &host = QStringLiteral("receiver.local"))
{
    KwDeviceRecord r;
    // The flags print as 1 or 0, giving for example id-generic-1000-100. The host is not part of
    // the id, so two devices that differ only in host have equal ids.
    r.deviceId = QStringLiteral("id-%1-%2-%3%4%5").arg(cls).arg(wifi).arg(tavlo).arg(summit).arg(wire);
    r.name = QStringLiteral("Receiver");
    r.deviceClass = cls;
    r.hostName = host;
    r.wifi = wifi;
    r.lineTavlo = tavlo;
    r.lineSummit = summit;
    r.lineWire = wire;
    return KwPrototypeDevice::make(r);
}

} // namespace

// The device pointer travels through the test table as a QVariant, which needs the type registered
// at global scope before addColumn and QFETCH use it.
Q_DECLARE_METATYPE(KwDevicePtr)

class TestOutputQuality : public QObject
{
    Q_OBJECT

private slots:
    void qualityForDevice_data()
    {
        QTest::addColumn<KwDevicePtr>("device");
        QTest::addColumn<QString>("state"); // "-" for no state
        QTest::addColumn<qint64>("quality");
        const QString low = kFramerateSwitchLowQuality, high = kFramerateSwitchHighQuality;
        // The line flags stay fixed for these rows, so only the wifi number can cause the
        // differences between them.
        const auto g = [](int wifi) { return makeDevice(QStringLiteral("generic"), wifi, true, false, false); };
        // Without a device the switch has no effect: low and high both give 2.
        QTest::newRow("no device, low") << KwDevicePtr() << low << qint64(2);
        QTest::newRow("no device, high") << KwDevicePtr() << high << qint64(2);
        // Within a listed class, high is one above low: 1 and 2 for 1000, 2 and 3 for 2000, 5 and
        // 6 for 3000. Nothing gives 3 or 4 as a pair here; 4 is reached only over the cable.
        QTest::newRow("class 1000 low") << g(1000) << low << qint64(1);
        QTest::newRow("class 1000 high") << g(1000) << high << qint64(2);
        QTest::newRow("class 2000 low") << g(2000) << low << qint64(2);
        QTest::newRow("class 2000 high") << g(2000) << high << qint64(3);
        QTest::newRow("class 3000 low") << g(3000) << low << qint64(5);
        QTest::newRow("class 3000 high") << g(3000) << high << qint64(6);
        // A wifi number outside the three listed ones falls back to the same 2 that a missing
        // device gets.
        QTest::newRow("unlisted class 500") << g(500) << high << qint64(2);
        QTest::newRow("no state is high") << g(3000) << QStringLiteral("-") << qint64(6);
        QTest::newRow("unknown state is high") << g(2000) << QStringLiteral("other") << qint64(3);

        // The wifi number is held at 3000, yet no row gives 5 or 6, which shows that outside the
        // generic class the line flags decide and the number is ignored.
        const auto s = [](bool tavlo, bool summit, bool wire) {
            return makeDevice(QStringLiteral("screen"), 3000, tavlo, summit, wire);
        };
        // All three flags are set on purpose: the cable must win over the other two lines, giving
        // 3 and 4.
        QTest::newRow("other class, cable, low") << s(true, true, true) << low << qint64(3);
        QTest::newRow("other class, cable, high") << s(true, true, true) << high << qint64(4);
        // With both remaining flags set the base line wins, giving 1 and 2. Summit alone gives 2
        // and 3, so checking the flags in another order would change these rows.
        QTest::newRow("other class, base line, low") << s(true, true, false) << low << qint64(1);
        QTest::newRow("other class, base line, high") << s(true, true, false) << high << qint64(2);
        QTest::newRow("other class, summit, low") << s(false, true, false) << low << qint64(2);
        QTest::newRow("other class, summit, high") << s(false, true, false) << high << qint64(3);
        QTest::newRow("other class, none, high") << s(false, false, false) << high << qint64(2);
    }

    void qualityForDevice()
    {
        QFETCH(KwDevicePtr, device);
        QFETCH(QString, state);
        QFETCH(qint64, quality);
        // A QString column cannot hold a missing value, so the dash stands in for it and becomes
        // nullopt here. An empty string would not do, since that is still a state.
        const std::optional<QString> s = state == QLatin1String("-") ? std::nullopt
                                                                    : std::optional<QString>(state);
        QCOMPARE(KwAVSessionUtility::quailtyForDevice(device.get(), s), quality);
    }

    void qualityFromUserDefault()
    {
        auto &defaults = core::UserDefaults::standard();
        // This device gives 5 for low and 6 for high, so each fallback to high can be told apart
        // from the low setting.
        const KwDevicePtr device = makeDevice(QStringLiteral("generic"), 3000, true, false, false);
        // The store is shared, so a value left from elsewhere is removed first. The missing key
        // must then act like high.
        defaults.removeObject(kFramerateSwitch);
        QCOMPARE(KwAVSessionUtility::quailtyFromUserDefault(device.get()), qint64(6));
        defaults.setString(kFramerateSwitch, kFramerateSwitchLowQuality);
        QCOMPARE(KwAVSessionUtility::quailtyFromUserDefault(device.get()), qint64(5));
        defaults.setInteger(kFramerateSwitch, 1); // not a string: treated as high
        QCOMPARE(KwAVSessionUtility::quailtyFromUserDefault(device.get()), qint64(6));
        QCOMPARE(KwAVSessionUtility::quailtyFromUserDefault(nullptr), qint64(2));
        // The key is removed again so that the integer written above does not reach code that
        // reads the switch later.
        defaults.removeObject(kFramerateSwitch);
    }

    void bitrates_data()
    {
        QTest::addColumn<qint64>("quality");
        QTest::addColumn<qint64>("bitrate");
        // The bitrates do not rise with the quality number: 5 gives 12582912, less than the
        // 16777216 of 2, and 4 and 6 are equal. Comparing two quality numbers therefore says
        // nothing about which stream is larger.
        QTest::newRow("1") << qint64(1) << qint64(8388608);
        QTest::newRow("2") << qint64(2) << qint64(16777216);
        QTest::newRow("3") << qint64(3) << qint64(33554432);
        QTest::newRow("4") << qint64(4) << qint64(50331648);
        QTest::newRow("5") << qint64(5) << qint64(12582912);
        QTest::newRow("6") << qint64(6) << qint64(50331648);
        // Numbers outside 1 to 6, on either side, get the low rate of 500000 instead of 0 or an
        // error.
        QTest::newRow("0") << qint64(0) << qint64(500000);
        QTest::newRow("7") << qint64(7) << qint64(500000);
        QTest::newRow("-1000") << qint64(-1000) << qint64(500000);
    }

    void bitrates()
    {
        QFETCH(qint64, quality);
        QFETCH(qint64, bitrate);
        QCOMPARE(KwAVSessionUtility::qualityBitrate(quality), bitrate);
    }

    void receiverStatusDefaults()
    {
        // A new helper holds no records, so the getters answer with defaults. Full HD defaults to
        // true while the other three default to false, and a null device gets the same full HD
        // answer.
        DeviceStatusHelper helper;
        const KwDevicePtr device = makeDevice(QStringLiteral("generic"), 2000, true, false, false);
        QVERIFY(helper.deviceIsFHD(device.get()));
        QVERIFY(!helper.deviceAudioStatus(device.get()));
        QVERIFY(!helper.deviceH264Status(device.get()));
        QVERIFY(!helper.devicePasscodeStatus(device.get()));
        QVERIFY(helper.deviceIsFHD(nullptr));
        // No operation creates a record: setting a flag without one stores nothing.
        helper.setDevicePasscodeStatus(device.get(), true);
        // Had the setter created a record, this would now read true.
        QVERIFY(!helper.devicePasscodeStatus(device.get()));

        // Only the host is empty here; the name and id are filled in. The key must still be
        // UNKNOWN, so neither of them serves as a substitute, and all devices without a host share
        // that one key.
        const KwDevicePtr nameless = makeDevice(QStringLiteral("generic"), 2000, true, false, false,
                                                QString());
        QCOMPARE(DeviceStatusHelper::keyForDevice(nameless.get()), QStringLiteral("UNKNOWN"));
        QCOMPARE(DeviceStatusHelper::keyForDevice(nullptr), QStringLiteral("UNKNOWN"));
        QCOMPARE(DeviceStatusHelper::keyForDevice(device.get()), QStringLiteral("receiver.local"));
    }

    void wyFaiRating_data()
    {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<int>("rating");
        // Each limit belongs to the lower rating: up to 0.15 gives 0, up to 0.25 gives 1, up to
        // 0.5 gives 2, and anything above gives 3. The division yields exactly 0.25, so this row
        // tests the limit itself.
        QTest::newRow("0.25 exactly") << 5000000.0 / 20000000.0 << 1;
        QTest::newRow("0.5 exactly") << 0.5 << 2;
        QTest::newRow("0.51") << 0.51 << 3;
        QTest::newRow("0.15 exactly") << 0.15 << 0;
        // The rows just above a limit pair with the exact ones: 0.16 must already give 1, which a
        // limit placed too high would miss.
        QTest::newRow("0.16") << 0.16 << 1;
        QTest::newRow("0.26") << 0.26 << 2;
        QTest::newRow("0") << 0.0 << 0;
    }

    void wyFaiRating()
    {
        QFETCH(double, ratio);
        QFETCH(int, rating);
        // The rating is cast to int to match the column type, so the numeric values of the ratings
        // are fixed by this test as well as their order.
        QCOMPARE(int(DeviceStatusHelper::wyFaiStatusForRatio(ratio)), rating);
    }
};

TAVLO_TEST_MAIN(TestOutputQuality)
#include "tst_outputquality.moc"
