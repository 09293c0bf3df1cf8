// Devices made from receiver announcements: the service dictionary the portal reads.
#include "Beamwright/KwDevice.h"
#include "Beamwright/KwDeviceController.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

// Checks how a device record turns into a device, and what that device then reports. Records come
// either from fields set by hand or from announcement JSON passed through
// KwDeviceRecord::fromAnnouncement; KwPrototypeDevice::make then builds the device the checks
// query. Two of the tests are table-driven: Qt Test runs the function once per row of the matching
// _data function. The class keeps no fields, so each run builds its own records and needs no order
// among the tests.
class TestKwDevice : public QObject
{
    Q_OBJECT

private slots:
    void legacyBitmaskBecomesServiceDictionary_data()
    {
        // Column names and types must match the QFETCH calls in the test, since Qt looks them up
        // by name at run time.
        QTest::addColumn<qint64>("bits");
        QTest::addColumn<QStringList>("enabled");
        QTest::newRow("none") << qint64(0) << QStringList{};
        QTest::newRow("mirroring and music") << qint64(0b11)
                                             << QStringList{kRemoteServiceTavlo, kRemoteServiceMusic};
        QTest::newRow("split screen and firmware")
            << qint64((1 << 12) | (1 << 13))
            << QStringList{kRemoteServiceSplitScreen, kRemoteServiceFirmwareOTA};
        // The cast comes before the shift because shifting a 32-bit int by 40 is undefined.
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
        // With only a bitmask in the record, the announced dictionary is absent, so the services
        // have to come from the conversion below.
        QVERIFY(!device->bitmaskDictionary());
        const QVariantMap services = device->convertedLegacyBitmask();
        // Comparing sizes first catches extra services; the loop alone would only prove that the
        // expected ones are present. For 0b11 the map must hold exactly two keys.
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
        // Bit 0 is set as well, so the record carries both sources and the announced map must
        // still be the one exposed.
        record.legacyBitmask = 0b1;
        record.services = {{kRemoteServiceVideo, kRemoteServiceEnable}};
        const KwDevicePtr device = KwPrototypeDevice::make(record);
        QVERIFY(device && device->bitmaskDictionary());
        QCOMPARE(device->bitmaskDictionary()->value(kRemoteServiceVideo).toString(),
                 kRemoteServiceEnable);
    }

    void announcementIsUntrusted_data()
    {
        QTest::addColumn<QJsonObject>("changes"); // applied to a good announcement
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("check");       // "field=value" of the device, or empty
        QTest::newRow("good") << QJsonObject{} << true << "name=Room 1";
        QTest::newRow("id with a slash") << QJsonObject{{"deviceid", "../x"}} << false << "";
        QTest::newRow("id too long") << QJsonObject{{"deviceid", QString(65, 'a')}} << false << "";
        QTest::newRow("unknown class") << QJsonObject{{"class", "demo"}} << false << "";
        QTest::newRow("no control port") << QJsonObject{{"controlPort", 0}} << false << "";
        QTest::newRow("port out of range") << QJsonObject{{"controlPort", 70000}} << false << "";
        // The input is 304 characters plus a BEL. The result must start with "Room", which holds
        // only if the BEL is dropped from between "Ro" and "om".
        QTest::newRow("name capped, no control characters")
            << QJsonObject{{"name", QString("Ro\u0007om") + QString(300, 'x')}} << true << "nameLength=128";
        // A right-to-left override would show "\u202Elive" as "evil": the controls are removed.
        QTest::newRow("name without bidi overrides")
            << QJsonObject{{"name", QString::fromUtf8("\u202Elive\u202C")}} << true << "name=live";
        QTest::newRow("name without bidi isolates and marks")
            << QJsonObject{{"name", QString::fromUtf8("\u2067Ro\u200Fom\u2069 1\u061C")}} << true << "name=Room 1";
        QTest::newRow("host name without bidi controls")
            << QJsonObject{{"hostName", QString::fromUtf8("\u202Dhost\u202A")}} << true << "hostName=host";
        // A wrongly typed name does not reject the announcement; it leaves the display name empty.
        QTest::newRow("name not a text") << QJsonObject{{"name", 42}} << true << "name=";
        // The base announcement says 1000, so reading 2000 shows that the fallback was applied and
        // not a leftover value.
        QTest::newRow("odd Wi-Fi class") << QJsonObject{{"wifi", 2500}} << true << "wifi=2000";
        QTest::newRow("Wi-Fi class 3000") << QJsonObject{{"wifi", 3000}} << true << "wifi=3000";
        // The pair is replaced as a whole: the result is neither 100000 nor 5 clamped separately.
        QTest::newRow("absurd resolution") << QJsonObject{{"maxResolution", QJsonArray{100000, 5}}} << true << "resolution=1920x1080";
        // Entry "b" holds a number and is dropped, leaving one of the two.
        QTest::newRow("service values texts only")
            << QJsonObject{{"services", QJsonObject{{"a", "on"}, {"b", 1}}}} << true << "services=1";
        QTest::newRow("legacy bitmask") << QJsonObject{{"legacyBitmask", 5}} << true << "legacy=5";
        // A number no 64-bit integer holds counts as absent (casting it is undefined).
        QTest::newRow("legacy bitmask 1e300") << QJsonObject{{"legacyBitmask", 1e300}} << true << "legacy=0";
        QTest::newRow("legacy bitmask -1e300") << QJsonObject{{"legacyBitmask", -1e300}} << true << "legacy=0";
        // 2^63 is one more than the largest qint64, yet that maximum rounds to this same double,
        // so a plain "not above the maximum" test in floating point would let it through.
        QTest::newRow("legacy bitmask 2^63") << QJsonObject{{"legacyBitmask", 9223372036854775808.0}} << true << "legacy=0";
        QTest::newRow("legacy bitmask not a number") << QJsonObject{{"legacyBitmask", "7"}} << true << "legacy=0";
        QTest::newRow("address is the source, not the payload") << QJsonObject{{"ipAddress", "10.1.1.1"}} << true
                                                                 << "address=127.0.0.2";
    }

    void announcementIsUntrusted()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(bool, usable);
        QFETCH(QString, check);
        QJsonObject o{{"tavlo", 1}, {"type", "announce"}, {"deviceid", "rx-9"}, {"name", "Room 1"}, {"class", "generic"},
                      {"vendor", "tavlo"}, {"controlPort", 48700}, {"webPort", 48701}, {"wifi", 1000},
                      {"lines", QJsonObject{{"tavlo", true}, {"summit", true}, {"official", true}}},
                      {"parameters", QJsonObject{{"deviceid", "rx-9"}}}};
        // Replacement is per top-level key, so a row that changes "lines" or "parameters" must
        // supply the whole nested object.
        for (auto it = changes.begin(); it != changes.end(); ++it)
            o[it.key()] = it.value();
        const auto record = KwDeviceRecord::fromAnnouncement(o, QStringLiteral("127.0.0.2"));
        QCOMPARE(bool(record), usable);
        // Refused rows end here, because there is no record to dereference; their check text is
        // empty.
        if (!record)
            return;
        const KwDevicePtr d = KwPrototypeDevice::make(*record);
        // Splits at the first '=' only: "wifi=2000" gives "wifi" and "2000". An empty check
        // matches no branch below, and a new field name needs a branch of its own to be tested.
        const QString field = check.section('=', 0, 0), value = check.section('=', 1);
        if (field == "name") QCOMPARE(d->displayName(), value);
        if (field == "nameLength") { QVERIFY(d->displayName().size() <= value.toInt()); QVERIFY(d->displayName().startsWith("Room")); QVERIFY(!d->displayName().contains(QChar(7))); }
        if (field == "hostName") QCOMPARE(d->hostName(), value);
        if (field == "wifi") QCOMPARE(QString::number(d->WIFIPerformance()), value);
        if (field == "resolution") QCOMPARE(QStringLiteral("%1x%2").arg(d->getMaxResolution().width()).arg(d->getMaxResolution().height()), value);
        // An absent dictionary counts as zero entries.
        if (field == "services") QCOMPARE(QString::number(d->bitmaskDictionary().value_or(QVariantMap()).size()), value);
        if (field == "address") QCOMPARE(d->ipAddress(), value);
        if (field == "legacy") QCOMPARE(QString::number(record->legacyBitmask), value);
        // What every device answers.
        QCOMPARE(d->parameters().value("deviceid").toString(), QStringLiteral("rx-9"));
        // Runs for every accepted row, so a row must not alter the id, class, lines or web port
        // unless these expectations change too.
        QVERIFY(d->isTavloSummitDevice() && d->isOfficialTavloDevice() && !d->isTavloWireDevice() && !d->isDemoDevice());
        // The host is the source address given to fromAnnouncement, and the port is webPort 48701,
        // not controlPort 48700.
        QCOMPARE(d->remoteHost()->webRootHost(), QUrl(QStringLiteral("http://127.0.0.2:48701")));
        // The archive is a plain record that comes back equal.
        const KwDevicePtr back = KwPrototypeDevice::unarchive(d->archivedData());
        QVERIFY(back && back->isEqual(*d));
        QCOMPARE(back->displayName(), d->displayName());
    }

    void scannerPredicates()
    {
        KwDeviceRecord ours;
        ours.deviceId = QStringLiteral("a");
        ours.vendor = QStringLiteral("TAVLO");
        KwDeviceRecord theirs = ours;
        theirs.deviceId = QStringLiteral("b");
        theirs.vendor = QStringLiteral("other");
        // Copied from the accepted record with just one flag changed, so a refusal can only come
        // from lineTavlo.
        KwDeviceRecord offLine = ours;
        offLine.lineTavlo = false;
        const auto summit = KwGenericDeviceScanner::tavloSummitPredicate();
        QVERIFY(summit(*KwPrototypeDevice::make(ours)));
        QVERIFY(!summit(*KwPrototypeDevice::make(theirs)));
        QVERIFY(!summit(*KwPrototypeDevice::make(offLine)));
        // The device refused above passes once its vendor is given as the argument.
        QVERIFY(KwGenericDeviceScanner::tavloSummitPredicate("other")(*KwPrototypeDevice::make(theirs)));
        const auto demoOnly = KwDemoDeviceScanner::demoDeviceOnlyPredicate();
        QVERIFY(demoOnly(*KwDemoDeviceScanner::offlineDevice()));
        QVERIFY(!demoOnly(*KwPrototypeDevice::make(ours)));
        // The placeholder is one object, offline, and equal to itself after archiving.
        QCOMPARE(KwDemoDeviceScanner::offlineDevice(), KwDemoDeviceScanner::offlineDevice());
        QVERIFY(KwDemoDeviceScanner::offlineDevice()->isOfflineMode());
        const KwDevicePtr back = KwPrototypeDevice::unarchive(KwDemoDeviceScanner::offlineDevice()->archivedData());
        // The null check must come first, since isEqual is called through the pointer. Offline
        // mode is checked on the restored object as well, so it has to survive archiving.
        QVERIFY(back && back->isEqual(*KwDemoDeviceScanner::offlineDevice()) && back->isOfflineMode());
    }
};

// The moc include has to follow the class, because a Q_OBJECT class defined in a .cpp file gets
// its meta-object code from there.
TAVLO_TEST_MAIN(TestKwDevice)
#include "tst_kwdevice.moc"
