// The signed-in user's data: token in the desktop secret store, name and avatar in the disk
// cache, the three notifications, and the profile refresh against a cloud fixture.
// Runs inside the test services' D-Bus session with its unlocked secret store.
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TavloSSOProxy/Classes/TavloSSOTokenStore.h"
#include "TestSupport.h"
#include "core/AppInfo.h"
#include "core/DiskCache.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Wraps the fields in the envelope that updateProfile() accepts: a status of boolean true beside a
// data object. Replies of another shape are written out as raw JSON where a test needs them.
QByteArray profileReply(const QJsonObject &data)
{
    return QJsonDocument(QJsonObject{{"status", true}, {"data", data}}).toJson();
}

struct Posted
{
    QString name;
    QVariantMap userInfo;
};

} // namespace

// Each test talks to a fresh local HTTP server whose address init() writes as the cloud production
// host, so that node() leads there. Setting a token stores it, posts a notification at once and
// starts a profile request; the reply fills name and avatar in the disk cache and, once an avatar
// has come, posts a second notification. The observers from initTestCase() put what is posted into
// one list, while the server keeps the requests it got. Tests compare these two records and read
// stored data back through new handles.
class TestSharedData : public QObject
{
    Q_OBJECT

    std::unique_ptr<testsupport::HttpFixture> server;
    QList<Posted> posted;
    // Needed to remove the observers again, since their callbacks capture this object.
    QList<core::ObserverToken> tokens;

    // Looked up by name on each call, because initTestCase() replaces the bundle identifier that
    // names the cache.
    core::DiskCache &cache() { return core::DiskCache::named(core::AppInfo::bundleIdentifier()); }

    TavloCloudAPINode node() { return TavloCloudAPINode::productionNode(); }

    // A later answer for the path takes the place of the earlier one. The delay holds the reply
    // back so that a test can act or check first.
    void setProfile(const QByteArray &json, int delayMs = 0)
    {
        testsupport::HttpFixture::Answer answer;
        answer.body = json;
        answer.delayMs = delayMs;
        server->setAnswer("/ugc/api/auth/profile", answer);
    }

    // Drops the class prefix up to the first dot, so
    // TavloSSOSharedData.notificationUserDataDidClear is listed as notificationUserDataDidClear.
    QStringList postedNames() const
    {
        QStringList names;
        for (const Posted &p : posted)
            names.append(p.name.section('.', 1));
        return names;
    }

    // Signs in without the refresh that a stored token starts getting in the way.
    void storeTokenQuietly(const QString &token)
    {
        // A false status ends the refresh without storing or announcing anything.
        setProfile(R"({"status": false})");
        TavloSSOSharedData(node()).setUgcToken(token);
        // The request and its reply must be over before the records are cleared; otherwise they
        // would be counted in the calling test.
        QVERIFY(testsupport::waitFor([&] { return server->requests("/ugc/api/auth/profile").size() == 1; }));
        QTest::qWait(50);
        server->clearRequests();
        posted.clear();
    }

private slots:
    void initTestCase()
    {
        // A skip here skips the test functions, but QtTest still runs cleanupTestCase(), which is
        // why that repeats the check.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs the D-Bus session with a secret store (scripts/with-test-services)");
        // A secret-store entry and cache of our own, whatever else runs beside this test.
        core::AppInfo::setOverride("CFBundleIdentifier",
                                   QString("org.tavlo.test.shareddata.%1").arg(QCoreApplication::applicationPid()));
        for (const QString &name : {TavloSSOSharedData::notificationUGCTokenDidUpdate(),
                                    TavloSSOSharedData::notificationUserProfilesDidUpdate(),
                                    TavloSSOSharedData::notificationUserDataDidClear()}) {
            tokens.append(core::NotificationCenter::defaultCenter().addObserver(
                name, [this](const core::Notification &n) {
                    QVERIFY(n.object == nullptr);
                    posted.append({n.name, n.userInfo});
                }));
        }
    }

    void cleanupTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            return;
        // The secret store outlives this process, so the entry is removed and the write waited for
        // before the program ends.
        TavloSSOSharedData(node()).setUgcToken(std::nullopt);
        tavlo::sso::TavloSSOTokenStore::sharedInstance().waitForPendingWrites();
        for (auto token : tokens)
            core::NotificationCenter::defaultCenter().removeObserver(token);
    }

    void init()
    {
        // A new server starts with no answers and no recorded requests, and the host setting has
        // to follow its address.
        server = std::make_unique<testsupport::HttpFixture>();
        core::UserDefaults::standard().setString(tavlo::sso::kCloudProductionHostKey, server->url("/").toString());
        // Signing out also clears the cached name and avatar of the test before. It can post a
        // notification itself, so the list is emptied last.
        TavloSSOSharedData(node()).setUgcToken(std::nullopt);
        QVERIFY(tavlo::sso::TavloSSOTokenStore::sharedInstance().waitForPendingWrites());
        posted.clear();
    }

    // The full texts are fixed here, because postedNames() compares just the part after the dot.
    void notificationNames()
    {
        QCOMPARE(TavloSSOSharedData::notificationUGCTokenDidUpdate(),
                 QString("TavloSSOSharedData.notificationUGCTokenDidUpdate"));
        QCOMPARE(TavloSSOSharedData::notificationUserProfilesDidUpdate(),
                 QString("TavloSSOSharedData.notificationUserProfilesDidUpdate"));
        QCOMPARE(TavloSSOSharedData::notificationUserDataDidClear(),
                 QString("TavloSSOSharedData.notificationUserDataDidClear"));
    }

    // Sign-in: stored, announced before the profile answers, then name and avatar arrive.
    void signInStoresAnnouncesAndRefreshes()
    {
        server->setAnswer("/avatar.png", {200, "image/png", testsupport::pngBytes({8, 6}, Qt::blue)});
        // The 200 ms delay leaves time to see that the token alone has been announced.
        setProfile(profileReply(QJsonObject{{"username", "Ann"}, {"last_image", server->url("/avatar.png").toString()}}),
                   200);
        // The handle must live until the reply: a dropped one stores nothing, as
        // droppedHandleStoresNothing() shows.
        auto data = std::make_shared<TavloSSOSharedData>(node());
        data->setUgcToken(QString("tok+en/1"));
        // Posted synchronously, before any reply.
        QCOMPARE(postedNames(), QStringList({"notificationUGCTokenDidUpdate"}));
        QCOMPARE(posted.at(0).userInfo, QVariantMap({{"ugcToken", "tok+en/1"}}));
        QCOMPARE(TavloSSOSharedData(node()).ugcToken(), std::optional<QString>("tok+en/1"));

        QVERIFY(testsupport::waitFor([&] { return posted.size() == 2; }));
        QCOMPARE(postedNames(), QStringList({"notificationUGCTokenDidUpdate", "notificationUserProfilesDidUpdate"}));
        QCOMPARE(posted.at(1).userInfo.value("username").toString(), QString("Ann"));
        QCOMPARE(posted.at(1).userInfo.value("avatarImage").value<QImage>().size(), QSize(8, 6));
        // Plus and slash must be escaped, as %2B and %2F, because a plain plus in a query is
        // commonly read as a space.
        QCOMPARE(server->requests("/ugc/api/auth/profile").at(0).query, QString("token=tok%2Ben%2F1"));

        // Another handle sees the same data.
        TavloSSOSharedData other(node());
        QCOMPARE(other.cachedUserName(), std::optional<QString>("Ann"));
        QCOMPARE(other.cacheUserImage().size(), QSize(8, 6));
    }

    // The token lives in the secret store, not in any file of ours.
    void tokenPersistsInTheSecretStoreOnly()
    {
        storeTokenQuietly("persisted-SECRET-token");
        auto &store = tavlo::sso::TavloSSOTokenStore::sharedInstance();
        // The order matters: the write has to be finished before the loaded values are forgotten,
        // so that the next read comes from the secret store and not from memory.
        QVERIFY(store.waitForPendingWrites());
        store.forgetLoadedValues();
        QCOMPARE(TavloSSOSharedData(node()).ugcToken(), std::optional<QString>("persisted-SECRET-token"));

        QDirIterator files(testsupport::homeDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains("persisted-SECRET-token"), qPrintable(file.fileName()));
        }

        // Removal is checked the same way: without forgetting the loaded values, the missing token
        // could be an answer from memory.
        TavloSSOSharedData(node()).setUgcToken(std::nullopt);
        QVERIFY(store.waitForPendingWrites());
        store.forgetLoadedValues();
        QCOMPARE(TavloSSOSharedData(node()).ugcToken(), std::nullopt);
    }

    // Both rows must act as a sign-out, with one notification and no token update.
    void signOut_data()
    {
        QTest::addColumn<std::optional<QString>>("value");
        QTest::newRow("nothing") << std::optional<QString>();
        QTest::newRow("empty text") << std::optional<QString>(QString(""));
    }
    void signOut()
    {
        QFETCH(std::optional<QString>, value);
        storeTokenQuietly("to-be-cleared");
        cache().setString(TavloSSOSharedData::kCacheUserName, "Old");
        QImage avatar(2, 2, QImage::Format_ARGB32);
        avatar.fill(Qt::green);
        cache().setImage(TavloSSOSharedData::kCacheUserAvatarImage, avatar);

        TavloSSOSharedData(node()).setUgcToken(value);
        QCOMPARE(postedNames(), QStringList({"notificationUserDataDidClear"}));
        QVERIFY(posted.at(0).userInfo.isEmpty());
        TavloSSOSharedData data(node());
        QCOMPARE(data.ugcToken(), std::nullopt);
        QCOMPARE(data.cachedUserName(), std::nullopt);
        QVERIFY(data.cacheUserImage().isNull());
        // Nothing signals that a request was not made, so a short wait gives one time to show up.
        QTest::qWait(50);
        QVERIFY(server->requests().isEmpty());
    }

    // The calls column lists the callbacks in the order they must run, and an invalid storedName
    // means that no name is kept. A refused reply runs neither callback, even if its data holds a
    // name.
    void refreshOutcomes_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QVariant>("storedName");
        QTest::newRow("status false") << QByteArray(R"({"status": false, "data": {"username": "X"}})") << QStringList()
                                      << QVariant();
        QTest::newRow("status as text") << QByteArray(R"({"status": "true", "data": {"username": "X"}})")
                                        << QStringList() << QVariant();
        QTest::newRow("no status") << QByteArray(R"({"data": {"username": "X"}})") << QStringList() << QVariant();
        // A status counts when it is boolean true or the number 1; 2 and the text "true" do not.
        QTest::newRow("status 2") << QByteArray(R"({"status": 2, "data": {"username": "X"}})") << QStringList()
                                  << QVariant();
        QTest::newRow("not an object") << QByteArray("[]") << QStringList() << QVariant();
        // The avatar callback runs even though the reply names no avatar, so a caller can wait for
        // both.
        QTest::newRow("status 1 without avatar") << QByteArray(R"({"status": 1, "data": {"username": "Zed"}})")
                                                 << QStringList({"name", "avatar"}) << QVariant("Zed");
        QTest::newRow("no name") << QByteArray(R"({"status": true, "data": {}})") << QStringList({"name", "avatar"})
                                 << QVariant();
    }
    void refreshOutcomes()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, calls);
        QFETCH(QVariant, storedName);
        storeTokenQuietly("refresh-token");
        // Must follow storeTokenQuietly(), which sets its own refusing answer for the same path.
        setProfile(reply);
        QStringList order;
        TavloSSOSharedData data(node());
        data.updateProfile([&] { order << "name"; }, [&] { order << "avatar"; });
        QVERIFY(testsupport::waitFor([&] { return server->requests("/ugc/api/auth/profile").size() == 1; }));
        if (calls.isEmpty())
            QTest::qWait(100);
        else
            QVERIFY(testsupport::waitFor([&] { return order.size() == calls.size(); }));
        QCOMPARE(order, calls);
        QCOMPARE(data.cachedUserName() ? QVariant(*data.cachedUserName()) : QVariant(), storedName);
        QVERIFY(posted.isEmpty()); // no avatar: nothing announced
    }

    void noTokenNoRequest()
    {
        // init() has removed the token, and without one neither a request nor a callback may come.
        bool called = false;
        TavloSSOSharedData(node()).updateProfile([&] { called = true; }, [&] { called = true; });
        QTest::qWait(100);
        QVERIFY(!called);
        QVERIFY(server->requests().isEmpty());
    }

    void avatarWithoutNameSaysNoName()
    {
        storeTokenQuietly("t2");
        server->setAnswer("/a.png", {200, "image/png", testsupport::pngBytes({3, 3}, Qt::red)});
        setProfile(profileReply(QJsonObject{{"last_image", server->url("/a.png").toString()}}));
        TavloSSOSharedData data(node());
        data.updateProfile();
        QVERIFY(testsupport::waitFor([&] { return posted.size() == 1; }));
        QCOMPARE(posted.at(0).userInfo.value("username").toString(), QString("No name"));
        QCOMPARE(data.cacheUserImage().size(), QSize(3, 3));
    }

    void failedAvatarKeepsTheOldOne()
    {
        storeTokenQuietly("t3");
        QImage old(5, 5, QImage::Format_ARGB32);
        old.fill(Qt::yellow);
        cache().setImage(TavloSSOSharedData::kCacheUserAvatarImage, old);
        // No answer is set for /gone.png, so the download fails. The avatar callback must still
        // run, the 5 by 5 image must stay and nothing is announced.
        setProfile(profileReply(QJsonObject{{"username", "U"}, {"last_image", server->url("/gone.png").toString()}}));
        bool avatarDone = false;
        TavloSSOSharedData data(node());
        data.updateProfile({}, [&] { avatarDone = true; });
        QVERIFY(testsupport::waitFor([&] { return avatarDone; }));
        QCOMPARE(data.cacheUserImage().size(), QSize(5, 5));
        QVERIFY(posted.isEmpty());
    }

    // A handle dropped before the reply stores nothing, but its callbacks still run.
    void droppedHandleStoresNothing()
    {
        storeTokenQuietly("t4");
        // The 150 ms delay makes the reply come after the handle's scope has ended.
        setProfile(R"({"status": true, "data": {"username": "Late"}})", 150);
        // Declared outside the inner scope because the callbacks write to it after the handle is
        // gone.
        QStringList order;
        {
            TavloSSOSharedData data(node());
            data.updateProfile([&] { order << "name"; }, [&] { order << "avatar"; });
        }
        QVERIFY(testsupport::waitFor([&] { return order.size() == 2; }));
        QCOMPARE(TavloSSOSharedData(node()).cachedUserName(), std::nullopt);
    }

    void wrongTypesReadAsNothing()
    {
        // The value types are swapped: an image under the name key and text under the avatar key.
        QImage image(2, 2, QImage::Format_ARGB32);
        image.fill(Qt::black);
        cache().setImage(TavloSSOSharedData::kCacheUserName, image);
        cache().setString(TavloSSOSharedData::kCacheUserAvatarImage, "not an image");
        TavloSSOSharedData data(node());
        QCOMPARE(data.cachedUserName(), std::nullopt);
        QVERIFY(data.cacheUserImage().isNull());
    }

    // Without a bundle identifier the user data is kept under the application's own name, the
    // one the start image keeps its cache under.
    void cacheNameWithoutBundleIdentifier()
    {
        const QVariant identifier = core::AppInfo::value("CFBundleIdentifier");
        core::AppInfo::setAbsent("CFBundleIdentifier");
        core::DiskCache &named = core::DiskCache::named("com.Korvane.Tavlo-Summit");
        named.setString(TavloSSOSharedData::kCacheUserName, "Named");
        // The name is read first and compared only after the identifier is put back: a failing
        // QCOMPARE returns at once and would leave the changed identifier to later tests.
        const std::optional<QString> name = TavloSSOSharedData(node()).cachedUserName();
        named.remove(TavloSSOSharedData::kCacheUserName);
        core::AppInfo::setOverride("CFBundleIdentifier", identifier);
        QCOMPARE(name, std::optional<QString>("Named"));
        QCOMPARE(tavlo::sso::userDataStoreName(), identifier.toString());
    }

    void defaultNodeIsProduction()
    {
        TavloSSOSharedData data;
        QCOMPARE(data.apiNode()._site(), CloudSites::production);
        data.setApiNode(TavloCloudAPINode::alphaNode());
        QCOMPARE(data.apiNode()._site(), CloudSites::alpha);
    }
};

TAVLO_TEST_MAIN(TestSharedData)
#include "tst_shareddata.moc"
