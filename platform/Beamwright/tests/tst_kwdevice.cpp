// Devices made from receiver announcements: the service dictionary the portal reads.
#include "Beamwright/KwDevice.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TestSupport.h"

#include <QJsonObject>

class TestKwDevice : public QObject
{
    Q_OBJECT

private slots:
    void legacyBitmaskBecomesServiceDictionary_data()
    {
        QTest::addColumn<qint64>("bits");
        QTest::addColumn<QStringList>("enabled");
        QTest::newRow("none") << qint64(0) << QStringList{};
        QTest::newRow("mirroring and music") << qint64(0b11)
                                             << QStringList{kRemoteServiceTavlo, kRemoteServiceMusic};
        QTest::newRow("split screen and firmware")
            << qint64((1 << 12) | (1 << 13))
            << QStringList{kRemoteServiceSplitScreen, kRemoteServiceFirmwareOTA};
        QTest::newRow("unknown high bits ignored") << (qint64(1) << 40) << QStringList{};
    }

    void legacyBitmaskBecomesServiceDictionary()
    {
        QFETCH(qint64, bits);
        QFETCH(QStringList, enabled);
        KwDeviceRecord record;
        record.deviceId = QStringLiteral("rx-1");
        record.name = QStringLiteral("Room");
        record.legacyBitmask = bits;
        const KwDevicePtr device = KwPrototypeDevice::make(record);
        QVERIFY(device);
        QVERIFY(!device->bitmaskDictionary());
        const QVariantMap services = device->convertedLegacyBitmask();
        QCOMPARE(services.size(), enabled.size());
        // The portal reads these with TavloBitmask's keys and enable value.
        for (const QString &key : enabled)
            QCOMPARE(services.value(key).toString(), kRemoteServiceEnable);
    }

    void announcedServicesWin()
    {
        KwDeviceRecord record;
        record.deviceId = QStringLiteral("rx-2");
        record.name = QStringLiteral("Room");
        record.legacyBitmask = 0b1;
        record.services = {{kRemoteServiceVideo, kRemoteServiceEnable}};
        const KwDevicePtr device = KwPrototypeDevice::make(record);
        QVERIFY(device && device->bitmaskDictionary());
        QCOMPARE(device->bitmaskDictionary()->value(kRemoteServiceVideo).toString(),
                 kRemoteServiceEnable);
    }
};

TAVLO_TEST_MAIN(TestKwDevice)
#include "tst_kwdevice.moc"
