// The tracker filter: which trackers the user's switches let through, and the receiver event
// sent on a connection, delivered to a real collector on 127.0.0.1.
#include "Analytics/KwTrackerFilter.h"
#include "Beamwright/KwDataTransmitter.h"
#include "SolvaneUtility/KwGoogleTracker.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "TestSupport.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>

namespace {
// Firmware operations that answer the description request at once.
class FirmwareAnswer : public KwDataTransmitter_OTA
{
public:
    // What the description request is answered with; left empty, it stands for a failed request,
    // for which the event is expected to carry the vendor "none".
    std::optional<KwJSONRPCResponse> reply;
    // Counts the description requests, so that a test can show that a dropped event never got as
    // far as the lookup.
    int asked = 0;
    std::optional<QString> getOTAUpdateVersion(const QUrl &) override { return std::nullopt; }
    void setDeviceOTAReady(std::function<void(bool)>, std::function<void(qint64, qint64)>) override {}
    void getDeviceOTADescription(std::function<void(std::optional<KwJSONRPCResponse>)> completion) override
    {
        // Counted before the answer is given, because the completion runs inside this call and may
        // already send the event.
        ++asked;
        completion(reply);
    }
};

// Makes a receiver from a record with a fixed id, name and address; only the values that the
// receiver event depends on are left to the caller.
KwDevicePtr receiver(const QString &analyticHostname, const QString &version, const QVariantMap &parameters,
                     bool official = true)
{
    KwDeviceRecord r;
    r.deviceId = QStringLiteral("rx");
    r.name = QStringLiteral("Room");
    r.ipAddress = QStringLiteral("127.0.0.50");
    r.srcvers = version;
    r.analyticHostname = analyticHostname;
    r.parameters = parameters;
    r.lineOfficial = official;
    return KwPrototypeDevice::make(r);
}

// Reduces a compound tracker to the class names of its trackers, in order, so that one comparison
// checks both the choice and the sequence.
QStringList names(const std::shared_ptr<KwCompoundTracker> &compound)
{
    QStringList out;
    for (const KwUsageTrackerPtr &t : compound->trackers())
        out << t->className();
    return out;
}
} // namespace

class TestTrackerFilter : public QObject
{
    Q_OBJECT
    std::unique_ptr<testsupport::HttpFixture> m_collector;
    // Replaced before every test row by init(), because allow() compares the captured lines as a
    // whole.
    std::unique_ptr<core::ConsoleCapture> m_capture;
    QStringList console() const { return m_capture->lines(); }

    void clearSwitches()
    {
        // Iterating over the map yields its values, which are the user-default keys, not the
        // tracker names.
        for (const QString &key : KwTrackerFilter::filterList())
            core::UserDefaults::standard().removeObject(key);
    }

private slots:
    void initTestCase()
    {
        m_collector = std::make_unique<testsupport::HttpFixture>();
        // Points the Google tracker at the local collector, so that the tests can read the bodies
        // of the requests it sends.
        core::UserDefaults::standard().setString(kKwGoogleTrackerCollectorURL, m_collector->url(QStringLiteral("/collect")).toString());
        // Two different ids tell the two kinds of event apart at the collector: receiverEvent()
        // expects "dongle-id".
        KwGoogleTracker::setupTracker(QStringLiteral("app-id"), QStringLiteral("dongle-id"));
    }
    void init()
    {
        // Runs before each row, so a switch set by one row or left behind by a failed one cannot
        // decide the next.
        clearSwitches();
        m_capture = std::make_unique<core::ConsoleCapture>();
    }

    // A switch decides only when it holds a Boolean, and says so on the console.
    void allow_data()
    {
        QTest::addColumn<QString>("tracker");
        // An invalid QVariant means that the switch is left absent; any other value is stored as
        // it is, with its type.
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("line");
        QTest::newRow("absent") << "KwGoogleTracker" << QVariant() << true << QString();
        // The text "NO" and, in the next row, the number 0 both look like a refusal but are not
        // Booleans, so the tracker is allowed and nothing is printed.
        QTest::newRow("string") << "KwGoogleTracker" << QVariant(QStringLiteral("NO")) << true << QString();
        QTest::newRow("number") << "KwFlurryTracker" << QVariant(0) << true << QString();
        QTest::newRow("on") << "KwGoogleTracker" << QVariant(true) << true << "KwGoogleTracker - true";
        QTest::newRow("off") << "KwFlurryTracker" << QVariant(false) << false << "KwFlurryTracker - false";
        QTest::newRow("receiver events off") << "KwGoogleTrackerDongle" << QVariant(false) << false
                                             << "KwGoogleTrackerDongle - false";
        // This name has no switch key, so the row reaches the early return in allow() that comes
        // before the user defaults are read.
        QTest::newRow("not in the list") << "KwLogTracker" << QVariant() << true << QString();
    }
    void allow()
    {
        QFETCH(QString, tracker);
        QFETCH(QVariant, value);
        QFETCH(bool, allowed);
        QFETCH(QString, line);
        // A name outside the list gives an empty key, and the condition below then stores nothing.
        const QString key = KwTrackerFilter::filterList().value(tracker);
        if (!key.isEmpty() && value.isValid())
            core::UserDefaults::standard().setObject(key, value);
        QCOMPARE(KwTrackerFilter::allow(tracker), allowed);
        // Compares the whole console, so an unexpected extra line fails the row as well as a
        // missing one.
        QCOMPARE(console(), line.isEmpty() ? QStringList() : QStringList{line});
    }

    // The base compound tracker keeps the allowed trackers in their order; the log tracker stays.
    void baseCompoundTracker_data()
    {
        // Holds the user-default key to switch off, not a tracker name; empty leaves all switches
        // absent.
        QTest::addColumn<QString>("off");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("all on") << QString() << QStringList{"KwFlurryTracker", "KwLogTracker", "KwGoogleTracker"};
        QTest::newRow("Google off") << kTavloPreferenceAnalGAApp << QStringList{"KwFlurryTracker", "KwLogTracker"};
        QTest::newRow("Flurry off") << kTavloPreferenceAnalFlurry << QStringList{"KwLogTracker", "KwGoogleTracker"};
        // The receiver switch belongs to a name that no tracker in the base compound reports, so
        // all three stay.
        QTest::newRow("receiver events off") << kTavloPreferenceAnalGADongle
                                             << QStringList{"KwFlurryTracker", "KwLogTracker", "KwGoogleTracker"};
    }
    void baseCompoundTracker()
    {
        QFETCH(QString, off);
        QFETCH(QStringList, kept);
        if (!off.isEmpty())
            core::UserDefaults::standard().setBool(off, false);
        // Checks the names with the switch off; after the switches are cleared, a second compound
        // must again hold three trackers, which shows that no earlier decision is remembered.
        QCOMPARE(names(KwTrackerFilter::baseCompoundTracker()), kept);
        // A change applies to the next tracker made.
        clearSwitches();
        QCOMPARE(names(KwTrackerFilter::baseCompoundTracker()).size(), 3);
    }

    // Application events through the filtered tracker: the switch in force at each event decides.
    void applicationEventsFollowTheSwitch()
    {
        // One tracker object serves all three events, so a change between them can only come from
        // the switches.
        KwFilteredEventTracker tracker;
        const auto appEvents = [&] {
            int n = 0;
            // Each comparison adds 1 or 0, which counts only the requests for this event and
            // ignores others the collector has received.
            for (const auto &r : m_collector->requests(QStringLiteral("/collect")))
                n += QJsonDocument::fromJson(r.body).object().value("event").toString() == QLatin1String("Click-Mirror");
            return n;
        };
        // The collector is shared by all tests, so the counts are taken relative to the number
        // already there.
        const int before = appEvents();
        tracker.trackEvent(QStringLiteral("Click-Mirror"), {});
        // Delivery goes over HTTP and takes time, so the count is polled until it rises.
        QTRY_COMPARE(appEvents(), before + 1);
        // The event sent while the switch is off must be lost for good; the one after switching on
        // again must arrive, so three events add 2 to the count.
        core::UserDefaults::standard().setBool(kTavloPreferenceAnalGAApp, false);
        tracker.trackEvent(QStringLiteral("Click-Mirror"), {});
        core::UserDefaults::standard().setBool(kTavloPreferenceAnalGAApp, true);
        tracker.trackEvent(QStringLiteral("Click-Mirror"), {});
        QTRY_COMPARE(appEvents(), before + 2);
        // The count could reach its target before a wrongly sent third request arrives; the pause
        // gives such a request time to show up before the count is checked again.
        QTest::qWait(200);
        QCOMPARE(appEvents(), before + 2);
    }

    // The receiver event reaches the collector with the receiver's facts.
    void receiverEvent_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<bool>("vendorKnown");
        QTest::addColumn<QString>("expectHost");
        QTest::addColumn<QString>("expectVersion");
        QTest::addColumn<QString>("expectSsid");
        QTest::addColumn<QString>("expectVendor");
        // The id is shared by the rows that are not about the id itself.
        const QVariantMap withId{{"deviceid", "AB:CD"}};
        QTest::newRow("long host name") << "room-1234abcd" << "2.1.0" << withId << true << "1234abcd" << "2.1.0"
                                        << "AB:CD" << "korvane";
        QTest::newRow("short host name") << "rx-12" << "2.1.0" << withId << true << "rx-12" << "2.1.0" << "AB:CD"
                                         << "korvane";
        // An empty version and a missing id are replaced by the two "Unknown" texts, so the event
        // has no empty fields there.
        QTest::newRow("no version, no id") << "room-1234abcd" << "" << QVariantMap() << true << "1234abcd"
                                           << "Unknown_version" << "Unknown_device_ID" << "korvane";
        // The parameter exists but holds the number 7, which must not be turned into the text "7".
        QTest::newRow("id not a text") << "room-1234abcd" << "2.1.0" << QVariantMap{{"deviceid", 7}} << true
                                       << "1234abcd" << "2.1.0" << "Unknown_device_ID" << "korvane";
        QTest::newRow("vendor lookup fails") << "room-1234abcd" << "2.1.0" << withId << false << "1234abcd"
                                             << "2.1.0" << "AB:CD" << "none";
    }
    void receiverEvent()
    {
        QFETCH(QString, host);
        QFETCH(QString, version);
        QFETCH(QVariantMap, parameters);
        QFETCH(bool, vendorKnown);
        FirmwareAnswer firmware;
        // Without a reply the lookup has no vendor to read, and the event must still be sent, with
        // "none".
        if (vendorKnown) {
            KwJSONRPCResponse r;
            // The vendor is expected under "content" inside the result, so the answer has to be
            // nested in the same way.
            r.result = QJsonObject{{"content", QJsonObject{{"vendor", "korvane"}}}};
            firmware.reply = r;
        }
        // Counts all requests, not just receiver events, because the event is then read as the
        // last one to arrive.
        const int before = m_collector->requests(QStringLiteral("/collect")).size();
        sendGADongleEvent(receiver(host, version, parameters), &firmware);
        QTRY_COMPARE(m_collector->requests(QStringLiteral("/collect")).size(), before + 1);
        const QJsonObject event = QJsonDocument::fromJson(m_collector->requests(QStringLiteral("/collect")).last().body).object();
        // The tracking id and event name show that the request went out as a receiver event and
        // not as an application event.
        QCOMPARE(event.value("trackingId").toString(), QStringLiteral("dongle-id"));
        QCOMPARE(event.value("event").toString(), QStringLiteral("dongle"));
        const QJsonObject p = event.value("parameters").toObject();
        // QTEST compares with the column of that name in the current row.
        QTEST(p.value("hostName").toString(), "expectHost");
        QTEST(p.value("version").toString(), "expectVersion");
        QTEST(p.value("ssid").toString(), "expectSsid");
        QTEST(p.value("otaVendor").toString(), "expectVendor");
        QCOMPARE(p.value("appPlatform").toString(), QStringLiteral("mac"));
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // The fixture has a real screen, so its size is compared with what Qt reports rather than
        // with fixed numbers.
        QCOMPARE(p.value("screenWidth").toInteger(), qint64(screen.width()));
        QCOMPARE(p.value("screenHeight").toInteger(), qint64(screen.height()));
        QCOMPARE(p.value("language").toString(), QLocale::system().uiLanguages().first());
    }

    // No event, and no firmware lookup, when a condition fails.
    void receiverEventDropped_data()
    {
        QTest::addColumn<bool>("official");
        QTest::addColumn<bool>("withTransmitter");
        QTest::addColumn<bool>("withDevice");
        QTest::addColumn<bool>("switchOff");
        // Each row breaks exactly one condition and leaves the others fulfilled, so a failure
        // points to the check concerned.
        QTest::newRow("not one of ours") << false << true << true << false;
        QTest::newRow("no transmitter") << true << false << true << false;
        QTest::newRow("no receiver") << true << true << false << false;
        QTest::newRow("receiver events switched off") << true << true << true << true;
    }
    void receiverEventDropped()
    {
        QFETCH(bool, official);
        QFETCH(bool, withTransmitter);
        QFETCH(bool, withDevice);
        QFETCH(bool, switchOff);
        if (switchOff)
            core::UserDefaults::standard().setBool(kTavloPreferenceAnalGADongle, false);
        FirmwareAnswer firmware;
        // The host name and version are ordinary values here, so they cannot be the reason for a
        // drop.
        const KwDevicePtr device = withDevice ? receiver(QStringLiteral("room-1"), QStringLiteral("1"), {}, official) : nullptr;
        // The typed null gives both branches the type KwDataTransmitter_OTA *, which selects the
        // overload that takes firmware operations directly.
        sendGADongleEvent(device, withTransmitter ? &firmware : static_cast<KwDataTransmitter_OTA *>(nullptr));
        // The fake answers at once, so a lookup started by the call would already be counted here.
        QCOMPARE(firmware.asked, 0);
        // A transmitter of the kit without firmware operations is dropped the same way.
        sendGADongleEvent(device, static_cast<KwDataTransmitter *>(nullptr));
        // The line is expected only in the row that turns the switch off; the other rows return
        // before the switch is asked.
        QCOMPARE(console().contains(QStringLiteral("KwGoogleTrackerDongle - false")), switchOff);
    }
};

TAVLO_GUI_TEST_MAIN(TestTrackerFilter)
#include "tst_trackerfilter.moc"
