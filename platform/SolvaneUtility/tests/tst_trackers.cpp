// Usage trackers: forwarding order, application events, and what the service trackers send.
#include "SolvaneUtility/KwAppEvent.h"
#include "SolvaneUtility/KwCompoundTracker.h"
#include "SolvaneUtility/KwFlurryTracker.h"
#include "SolvaneUtility/KwGoogleTracker.h"
#include "SolvaneUtility/KwLogTracker.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <thread>

namespace {
// Records every event it takes into a list shared by several trackers.
struct Journal
{
    // Both the writer and the reader take this lock, so trackers sharing one journal can add lines
    // from different threads.
    QMutex mutex;
    QStringList lines;
    void add(const QString &line)
    {
        QMutexLocker l(&mutex);
        lines << line;
    }
    QStringList all()
    {
        // The list is returned by value, so the caller compares a snapshot that later events
        // cannot change.
        QMutexLocker l(&mutex);
        return lines;
    }
};

// Writes an event as one text line in a journal it shares with its siblings, so a single list
// shows both which tracker was called and in what order.
class RecordingTracker : public KwUsageTracker
{
public:
    RecordingTracker(QString name, std::shared_ptr<Journal> journal) : m_name(std::move(name)), m_journal(std::move(journal)) {}
    QString className() const override { return QStringLiteral("RecordingTracker"); }
    void trackEvent(const QString &eventName, const QVariantMap &parameters) override
    {
        // The line is name, event and compact JSON joined by colons: tracker "a" given Click-One
        // with k = 1 adds a:Click-One:{"k":1}. An empty parameter map still leaves its braces, as
        // in c:Click-Two:{}.
        m_journal->add(m_name + ":" + eventName + ":" +
                       QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(parameters)).toJson(QJsonDocument::Compact)));
    }

private:
    QString m_name;
    std::shared_ptr<Journal> m_journal;
};

// A body that is not a JSON object gives an empty object here, so a malformed post shows up as a
// failed comparison of its fields.
QJsonObject bodyOf(const testsupport::HttpFixture::Request &r)
{
    return QJsonDocument::fromJson(r.body).object();
}
} // namespace

// The tests share process-wide state: the standard user defaults and the static ids of
// KwGoogleTracker. They stay independent of each other because init() resets both, so a new test
// that changes other global state must have it reset there too.
class TestTrackers : public QObject
{
    Q_OBJECT

    core::UserDefaults &defaults() { return core::UserDefaults::standard(); }

    // Lets any request that was started reach the fixture.
    void settle() { QTest::qWait(300); }

private slots:
    // Qt Test runs this before each test function and before each data row. Both collector
    // addresses are removed, so a test that wants something sent must set one itself. The first id
    // is the one trackEvent() posts and the second the one commitDongle() posts, as the later
    // checks on trackingId show.
    void init()
    {
        defaults().removeObject(kKwGoogleTrackerCollectorURL);
        defaults().removeObject(kKwFlurryTrackerCollectorURL);
        KwGoogleTracker::setupTracker(QStringLiteral("UA-123456789-1"), QStringLiteral("UA-987654321-2"));
    }

    void classNames()
    {
        // The tracker filter keeps or drops trackers by these names.
        QCOMPARE(KwGoogleTracker().className(), QStringLiteral("KwGoogleTracker"));
        QCOMPARE(KwFlurryTracker().className(), QStringLiteral("KwFlurryTracker"));
        QCOMPARE(KwLogTracker().className(), QStringLiteral("KwLogTracker"));
        QCOMPARE(KwCompoundTracker({}).className(), QStringLiteral("KwCompoundTracker"));
    }

    void compoundForwardsToEachInOrder()
    {
        auto journal = std::make_shared<Journal>();
        auto a = std::make_shared<RecordingTracker>("a", journal);
        auto b = std::make_shared<RecordingTracker>("b", journal);
        auto c = std::make_shared<RecordingTracker>("c", journal);
        // The null entry is dropped on construction, so three trackers remain. The order c, a, b
        // is deliberately not alphabetical, so sorted forwarding would fail the comparison below.
        KwCompoundTracker compound({c, nullptr, a, b});
        QCOMPARE(compound.trackers().size(), 3);
        compound.trackEvent("Click-One", {{"k", 1}});
        compound.trackEvent("Click-Two", {});
        // The first event reaches all three trackers before the second reaches any, which one
        // shared journal can show and three separate ones could not.
        QCOMPARE(journal->all(), (QStringList{"c:Click-One:{\"k\":1}", "a:Click-One:{\"k\":1}", "b:Click-One:{\"k\":1}",
                                              "c:Click-Two:{}", "a:Click-Two:{}", "b:Click-Two:{}"}));

        // Compound trackers nest.
        journal->lines.clear();
        // The inner compound passes the event to b and then a before the outer one goes on to c,
        // so nesting keeps the depth-first order b, a, c.
        KwCompoundTracker outer({std::make_shared<KwCompoundTracker>(QList<KwUsageTrackerPtr>{b, a}), c});
        outer.trackEvent("E", {});
        QCOMPARE(journal->all(), (QStringList{"b:E:{}", "a:E:{}", "c:E:{}"}));
    }

    void appEventCommitsNameAndParameters()
    {
        auto journal = std::make_shared<Journal>();
        auto tracker = std::make_shared<KwCompoundTracker>(
            QList<KwUsageTrackerPtr>{std::make_shared<RecordingTracker>("t", journal)});
        KwAppEvent event(tracker);
        event.setEventName("Click-DirectLink");
        event.setParameters({{"from", "portal"}});
        QVERIFY(event.commitEvent());
        QCOMPARE(journal->all(), QStringList{"t:Click-DirectLink:{\"from\":\"portal\"}"});

        // Without a name, or without a tracker, nothing is reported.
        QVERIFY(!KwAppEvent(tracker).commitEvent());
        QVERIFY(!KwAppEvent(nullptr, "Click-X").commitEvent());
        // The count is still 1 from the commit above, so the two refused commits left no line
        // behind in addition to returning false.
        QCOMPARE(journal->all().size(), 1);
    }

    void logTrackerWritesTheEvent()
    {
        // This has to be registered before the event is tracked. Qt Test also fails the function
        // if the announced message never arrives, so this line is the actual check and not just a
        // way to keep the output quiet.
        QTest::ignoreMessage(QtInfoMsg, "event Click-WireConnect {\"n\":2}");
        KwLogTracker().trackEvent("Click-WireConnect", {{"n", 2}});
    }

    void nothingSentWithoutACollector_data()
    {
        QTest::addColumn<QString>("collector");
        // A null string marks the row in which no address is stored at all; the test body
        // recognises it with isNull().
        QTest::newRow("absent") << QString();
        QTest::newRow("empty") << QString("");
        QTest::newRow("blank") << QString("   ");
        QTest::newRow("not a web address") << QString("file:///tmp/collector");
        QTest::newRow("no host") << QString("http://");
        QTest::newRow("garbage") << QString("::not a url::");
    }
    void nothingSentWithoutACollector()
    {
        QFETCH(QString, collector);
        testsupport::HttpFixture http;
        http.setJson("/collect", "{}");
        // For the null row both keys stay removed, as init() left them. The other rows store their
        // text for both services, so each service has to reject it by itself.
        if (!collector.isNull()) {
            defaults().setString(kKwGoogleTrackerCollectorURL, collector);
            defaults().setString(kKwFlurryTrackerCollectorURL, collector);
        }
        KwCompoundTracker({std::make_shared<KwFlurryTracker>(), std::make_shared<KwLogTracker>(),
                           std::make_shared<KwGoogleTracker>()})
            .trackEvent("Click-Portal", {{"item", "music"}});
        // The refusal is reported at once through the return value, while the trackers above
        // return nothing and can only be judged by what arrives.
        QVERIFY(!KwGoogleTracker::commitDongle("room-001", "dev1", "1.0", "mac", 1440, 900, "en", "none"));
        // Requests may still be on their way when the calls return, so a zero count read without
        // this pause would prove nothing.
        settle();
        QCOMPARE(http.requests().size(), 0);
    }

    void eachServicePostsToItsOwnCollector()
    {
        testsupport::HttpFixture http;
        http.setJson("/google", "{}");
        http.setJson("/flurry", "{}");
        defaults().setString(kKwGoogleTrackerCollectorURL, http.url("/google").toString());

        // Only the configured service sends.
        KwAppEvent(std::make_shared<KwCompoundTracker>(QList<KwUsageTrackerPtr>{
                       std::make_shared<KwFlurryTracker>(), std::make_shared<KwLogTracker>(),
                       std::make_shared<KwGoogleTracker>()}),
                   "Click-DirectLink", {{"count", 3}, {"where", "portal"}})
            .commitEvent();
        QVERIFY(testsupport::waitFor([&] { return http.requests("/google").size() == 1; }));
        // waitFor() stops at the first post. The extra pause gives a duplicate, or a post from the
        // unconfigured service, time to arrive and break the count of exactly one.
        settle();
        QCOMPARE(http.requests().size(), 1);
        const auto post = http.requests("/google").first();
        QCOMPARE(post.method, QByteArray("POST"));
        // Only the start is compared, so a suffix such as a charset is accepted.
        QVERIFY(post.headers.value("content-type").startsWith("application/json"));
        const QJsonObject body = bodyOf(post);
        QCOMPARE(body.value("tracker").toString(), QStringLiteral("KwGoogleTracker"));
        QCOMPARE(body.value("trackingId").toString(), QStringLiteral("UA-123456789-1"));
        QCOMPARE(body.value("event").toString(), QStringLiteral("Click-DirectLink"));
        // The count must arrive as the JSON number 3, since the string "3" would not compare
        // equal.
        QCOMPARE(body.value("parameters").toObject(), (QJsonObject{{"count", 3}, {"where", "portal"}}));

        // Now the other service too, each to its own address.
        http.clearRequests();
        defaults().setString(kKwFlurryTrackerCollectorURL, http.url("/flurry").toString());
        KwCompoundTracker({std::make_shared<KwFlurryTracker>(), std::make_shared<KwGoogleTracker>()})
            .trackEvent("Click-WireConnect", {});
        // The total is awaited across both paths, because the two posts may arrive in either
        // order.
        QVERIFY(testsupport::waitFor([&] { return http.requests().size() == 2; }));
        // Unlike first(), value(0) gives a default request when the list is empty, so if both
        // posts went to the same path the test fails on a comparison instead of an invalid access.
        const QJsonObject flurry = bodyOf(http.requests("/flurry").value(0));
        QCOMPARE(flurry.value("tracker").toString(), QStringLiteral("KwFlurryTracker"));
        QCOMPARE(flurry.value("event").toString(), QStringLiteral("Click-WireConnect"));
        QCOMPARE(bodyOf(http.requests("/google").value(0)).value("event").toString(), QStringLiteral("Click-WireConnect"));
    }

    void receiverEventPassesItsArguments()
    {
        testsupport::HttpFixture http;
        http.setJson("/google", "{}");
        defaults().setString(kKwGoogleTrackerCollectorURL, http.url("/google").toString());
        // Called from a worker thread, as the firmware-vendor promise completes.
        bool sent = false;
        // The lambda writes sent by reference and it is read only after join(), which orders the
        // two accesses without a lock. The check also stays outside because a failing QVERIFY
        // merely returns from the function it stands in, here the lambda.
        std::thread worker([&] {
            sent = KwGoogleTracker::commitDongle("room-001", "a1b2c3", "1.2.3", "mac", 1440, 900, "de-CH", "korvane");
        });
        worker.join();
        QVERIFY(sent);
        QVERIFY(testsupport::waitFor([&] { return http.requests("/google").size() == 1; }));
        const QJsonObject body = bodyOf(http.requests("/google").first());
        // Receiver events carry the second id given to setupTracker(), not the one used for
        // ordinary events.
        QCOMPARE(body.value("trackingId").toString(), QStringLiteral("UA-987654321-2"));
        QCOMPARE(body.value("event").toString(), QStringLiteral("dongle"));
        const QJsonObject p = body.value("parameters").toObject();
        // The string arguments all differ, so two of them swapped on the way into the parameters
        // would be noticed.
        QCOMPARE(p.value("hostName").toString(), QStringLiteral("room-001"));
        QCOMPARE(p.value("ssid").toString(), QStringLiteral("a1b2c3"));
        QCOMPARE(p.value("version").toString(), QStringLiteral("1.2.3"));
        QCOMPARE(p.value("appPlatform").toString(), QStringLiteral("mac"));
        // toInteger() gives 0 for a JSON string, so the screen sizes must be sent as numbers.
        QCOMPARE(p.value("screenWidth").toInteger(), 1440);
        QCOMPARE(p.value("screenHeight").toInteger(), 900);
        QCOMPARE(p.value("language").toString(), QStringLiteral("de-CH"));
        QCOMPARE(p.value("otaVendor").toString(), QStringLiteral("korvane"));
    }

    void notSetUpSendsNothing()
    {
        testsupport::HttpFixture http;
        http.setJson("/google", "{}");
        defaults().setString(kKwGoogleTrackerCollectorURL, http.url("/google").toString());
        // This replaces the ids set by init() while the collector address stays valid, so the
        // missing ids are the only reason left for sending nothing. The next init() restores them.
        KwGoogleTracker::setupTracker({}, {});
        KwGoogleTracker().trackEvent("Click-X", {});
        QVERIFY(!KwGoogleTracker::commitDongle("h", "s", "v", "mac", 1, 1, "en", "none"));
        settle();
        QCOMPARE(http.requests().size(), 0);
    }
};

TAVLO_TEST_MAIN(TestTrackers)
#include "tst_trackers.moc"
