// The bridge object through the page fake: registration, handler replies, delegate paths,
// the pages it serves and the app-to-page calls.
#include "QuenrelTestSupport.h"
#include "TestSupport.h"
#include "TavloSSOProxy/Classes/TavloSSOProxy.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include "webview/ScriptBridgeAdapter.h"
#include <QFileInfo>
#include <QTimeZone>

using webview::ScriptBridgeFake;

namespace {

// Handler names in the order of registration. The test below compares the whole list, so adding,
// removing or moving a handler in the bridge object needs the same change here.
const QStringList kTable = {
    "getAppInfo", "appLog", "playPlaylist", "setValueToApp", "getValueFromApp", "showNativeAD", "loadNativeAD",
    "upgradeFirmware", "vure.httpGet", "vure.httpPost", "vure.httpHead", "vure.onPlay", "zychannel.addItemAsNext",
    "zychannel.addItemToUpNext", "zychannel.onUserSignIn", "zychannel.onUserSignOut", "zychannel.getConnectedDevice",
    "zychannel.httpGet", "zychannel.httpPost", "zychannel.httpHead", "zychannel.showAppSettings",
    "zychannel.shareVideoLink", "bridgeInited"};

// The failure reply of the two add-item handlers; the code is -1 in both cases and the text alone
// tells them apart.
QVariantMap errorDict(const QString &description)
{
    return {{"errorCode", -1}, {"description", description}};
}

// Counts the bridge-initialised notices that reach the sign-in proxy's delegate, so a test can
// tell which of two handlers took the message.
struct SsoDelegate : TavloAppSSOManagerDelegate
{
    int inited = 0;
    bool ssoBridgeInited(TavloSSOProxy *) override
    {
        ++inited;
        return true;
    }
};

} // namespace

// Each test builds its own page fake and bridge object, but the user defaults are shared by the
// whole run. Values stored under the "AbathurNativeAd_" prefix are not removed between tests, so a
// new test should pick keys that no other one uses.
class TestAbathur : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row. The stage set by a row of
    // servesOnlyAllowedPages would otherwise change which hosts later tests are served on, and the
    // absent keys of applicationInformation would stay absent.
    void init()
    {
        core::UserDefaults::standard().removeObject("kTavloSiteStage");
        core::AppInfo::clearOverrides();
    }

    void registersTheTableInOrder()
    {
        auto page = servedPage();
        auto abathur = Abathur::create(page, page, Quillo_Sites::production);
        QCOMPARE(page->registrations(), kTable);
        auto wk = servedPage();
        auto offlineKind = Abathur::createWithWKBridge(wk, wk, Quillo_Sites::test);
        QCOMPARE(wk->registrations(), kTable);
        // The cast gives both sides the same pointer type, which QCOMPARE needs; the comparison is
        // then one of identity.
        QCOMPARE(offlineKind->bridgeWKWebView(), std::static_pointer_cast<webview::ScriptBridge>(wk));
        QVERIFY(!offlineKind->bridgeOldFashionWebView());
    }

    // Handlers hold the object weakly: it goes when its owner drops it.
    void handlersDoNotKeepTheObject()
    {
        // The page is declared outside the inner scope, so it outlives the bridge object and its
        // registered handlers can still be sent messages afterwards.
        auto page = servedPage();
        std::weak_ptr<Abathur> weak;
        {
            auto abathur = Abathur::create(page, page, Quillo_Sites::production);
            weak = abathur;
            auto extra = abathur->_h_bridgeInited();
        }
        // The page still holds the registered handlers here, so one that had captured a shared
        // pointer would keep the object alive and fail this check.
        QVERIFY(weak.expired());
        // Gone: the handlers do nothing, but "appLog" still writes and the app information answers.
        core::ConsoleCapture console;
        // With a living object this message is answered with one null reply, so an empty list
        // shows that the handler stopped at its expired pointer.
        QCOMPARE(page->replies(page->sendFromPage("bridgeInited")).size(), 0);
        page->sendFromPage("appLog", "still here");
        QVERIFY(console.contains("Javascript->App->log: still here"));
        // Data that is missing is logged as "nil", and a dictionary as compact JSON. The false
        // says that the page wants no reply.
        page->sendFromPage("appLog", QVariant(), false);
        QVERIFY(console.contains("Javascript->App->log: nil"));
        page->sendFromPage("appLog", QVariantMap{{"a", 1}}, false);
        QVERIFY(console.contains("Javascript->App->log: {\"a\":1}"));
        const QList<QVariant> info = page->replies(page->sendFromPage("getAppInfo"));
        QCOMPARE(info.size(), 1);
        QVERIFY(!info.first().toMap().contains("deviceToken"));
    }

    // The expected column lists the replies in order. An empty list means that the page gets no
    // reply at all, while a list holding a null value means exactly one reply, which is null.
    void repliesWithoutDelegate_data()
    {
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QVariant>("data");
        QTest::addColumn<bool>("withReply");
        QTest::addColumn<QVariantList>("expected");

        QTest::newRow("add as next") << "zychannel.addItemAsNext" << QVariant(QVariantMap{{"src", "x"}}) << true
                                     << QVariantList{errorDict("App failed to add item as next")};
        QTest::newRow("add as next, no reply") << "zychannel.addItemAsNext" << QVariant() << false << QVariantList{};
        QTest::newRow("up next") << "zychannel.addItemToUpNext" << QVariant() << true
                                 << QVariantList{errorDict("App failed to add item to up next")};
        QTest::newRow("connected device") << "zychannel.getConnectedDevice" << QVariant() << true << QVariantList{nullValue()};
        QTest::newRow("bridge inited") << "bridgeInited" << QVariant() << true << QVariantList{nullValue()};
        // Text keys without a stored value get a "failed" dictionary. A key that is a number, or
        // no key, gets no reply, as the next two rows show. The key "never" must stay unused by
        // the other tests.
        QTest::newRow("value never stored") << "getValueFromApp" << QVariant(QVariantMap{{"key", "never"}}) << true
                                            << (QVariantList{QVariantMap{{"failed", "no value"}}});
        QTest::newRow("numeric key") << "getValueFromApp" << QVariant(QVariantMap{{"key", 5}}) << true << QVariantList{};
        QTest::newRow("no key") << "getValueFromApp" << QVariant() << true << QVariantList{};
        // Missing fields are reported to the page even without a delegate. The next row has every
        // field, passes that check and then finds no delegate, so it ends without a reply.
        QTest::newRow("firmware without otaInfo")
            << "upgradeFirmware" << QVariant(QVariantMap{{"fwInfo", QVariantMap{{"hostname", "h"}, {"firmware_version", "1"}}}})
            << true << (QVariantList{QVariantMap{{"failed", "data missing"}}});
        QTest::newRow("firmware, all fields, no delegate")
            << "upgradeFirmware"
            << QVariant(QVariantMap{{"fwInfo", QVariantMap{{"hostname", "h"}, {"firmware_version", "1"}}},
                                    {"otaInfo", QVariantMap{{"latest_version", "2"}, {"ota_info", QVariantMap{{"ota_fw_file", "u"}}}}}})
            << true << QVariantList{};
        QTest::newRow("load ad, no delegate") << "loadNativeAD"
                                              << QVariant(QVariantMap{{"source", "s"}, {"type", "t"}, {"adID", "a"}}) << true
                                              << QVariantList{};
        QTest::newRow("playlist") << "playPlaylist" << QVariant(QVariantMap{{"playlist", QVariantList{}}}) << true
                                  << QVariantList{};
        QTest::newRow("sign in") << "zychannel.onUserSignIn" << QVariant() << true << QVariantList{};
        QTest::newRow("on play") << "vure.onPlay" << QVariant(QVariantMap{}) << true << QVariantList{};
    }

    void repliesWithoutDelegate()
    {
        QFETCH(QString, handler);
        QFETCH(QVariant, data);
        QFETCH(bool, withReply);
        QFETCH(QVariantList, expected);
        auto page = servedPage();
        auto abathur = Abathur::create(page, page, Quillo_Sites::production);
        // sendFromPage returns the number of the message, and replies() uses it to find the
        // answers to this one message.
        const int message = page->sendFromPage(handler, data, withReply);
        QVERIFY(message >= 0);
        QCOMPARE(page->replies(message), expected);
        QVERIFY(page->pageCalls().isEmpty()); // no announcement, no lookup
    }

    // Walks through the handlers with a delegate set. The delegate is a set of optional functions,
    // and one left unset counts as not implemented. The local shared pointer has to live through
    // the test, since the bridge object does not keep the delegate alive.
    void delegatePaths()
    {
        auto page = servedPage();
        auto abathur = Abathur::create(page, page, Quillo_Sites::production);
        auto delegate = std::make_shared<AbathurDelegate>();
        QVariant addedObject;
        // The returned flag picks the reply: true gives {"success": true}, false gives the same
        // error dictionary as having no delegate, as the up-next function below shows.
        delegate->abathurZyChannelAddItemAsNext = [&](Abathur &, const QVariant &video) {
            addedObject = video;
            return true;
        };
        delegate->abathurZyChannelAddItemAsUpNext = [](Abathur &, const QVariant &) { return false; };
        delegate->abathurZyChannelGetConnectedDevice = [](Abathur &) { return QVariantMap{{"name", "Room"}}; };
        QVariantMap firmware;
        delegate->abathurUpgradeFirmware = [&](Abathur &, const QVariantMap &info, const AbathurDelegate::DictionaryCallback &cb) {
            firmware = info;
            cb(QVariantMap{{"started", true}});
        };
        // Calling back with no dictionary still answers the page, with a null reply; not calling
        // back would leave it without one.
        delegate->abathurLoadNativeAD = [](Abathur &, const QString &, const QString &, const QString &,
                                           const AbathurDelegate::DictionaryCallback &cb) { cb(std::nullopt); };
        QList<bool> skips;
        delegate->abathurShowNativeAD = [&](Abathur &, const QString &, const QString &, const QString &, bool skip) {
            skips << skip;
        };
        QVariantMap playlist;
        delegate->abathurZyChannelPlayPlaylist = [&](Abathur &, const QVariantMap &list) { playlist = list; };
        abathur->setDelegate(delegate);

        QCOMPARE(page->replies(page->sendFromPage("zychannel.addItemAsNext")), (QVariantList{QVariantMap{{"success", true}}}));
        // A message sent without data reaches the delegate as a null value, not as an invalid
        // QVariant, so delegate code has to test for the null type.
        QCOMPARE(addedObject.typeId(), QMetaType::Nullptr);
        QCOMPARE(page->replies(page->sendFromPage("zychannel.addItemToUpNext", 1)),
                 QVariantList{errorDict("App failed to add item to up next")});
        // Made invalid again, so that the check after the next message can tell an untouched
        // variable from a delivered 7.
        addedObject = QVariant();
        page->sendFromPage("zychannel.addItemAsNext", 7, false);
        QVERIFY(!addedObject.isValid()); // without a reply callback the delegate is not asked
        QCOMPARE(page->replies(page->sendFromPage("zychannel.getConnectedDevice")),
                 (QVariantList{QVariantMap{{"name", "Room"}}}));

        const QVariantMap fw{{"fwInfo", QVariantMap{{"hostname", "rx"}, {"firmware_version", "1.0"}}},
                             {"otaInfo", QVariantMap{{"latest_version", "2.0"}, {"ota_info", QVariantMap{{"ota_fw_file", "http://f"}}}}}};
        core::ConsoleCapture console;
        QCOMPARE(page->replies(page->sendFromPage("upgradeFirmware", fw)), (QVariantList{QVariantMap{{"started", true}}}));
        // The nested page fields arrive flat and renamed: firmware_version becomes fwVersion,
        // latest_version becomes updateVersion, and ota_info.ota_fw_file becomes otaUrl. The
        // hostname keeps its name.
        QCOMPARE(firmware, (QVariantMap{{"hostname", "rx"}, {"fwVersion", "1.0"}, {"updateVersion", "2.0"}, {"otaUrl", "http://f"}}));
        QVERIFY(console.contains("rx 1.0 2.0 http://f"));
        QCOMPARE(page->replies(page->sendFromPage("loadNativeAD", QVariantMap{{"source", "s"}, {"type", "t"}, {"adID", "a"}})),
                 QVariantList{nullValue()});

        const QVariantMap ad{{"source", "s"}, {"type", "t"}, {"adID", "a"}};
        page->sendFromPage("showNativeAD", ad);
        // The number 1 does not count as true for skipLoading; the flag has to be a real boolean.
        // A missing flag reads as false.
        QVariantMap numericSkip = ad;
        numericSkip.insert("skipLoading", 1);
        page->sendFromPage("showNativeAD", numericSkip);
        QVariantMap realSkip = ad;
        realSkip.insert("skipLoading", true);
        page->sendFromPage("showNativeAD", realSkip);
        page->sendFromPage("showNativeAD", QVariantMap{{"source", "s"}, {"type", 3}, {"adID", "a"}});
        // Four messages give three entries: no flag is false, the number 1 is false, the boolean
        // is true, and the last message is dropped because its type is the number 3 instead of
        // text.
        QCOMPARE(skips, (QList<bool>{false, false, true}));

        // A list is not a dictionary, so the delegate is not called. The dictionary after it is
        // passed on although it has no "playlist" key, so the handler leaves checking the content
        // to the delegate.
        page->sendFromPage("playPlaylist", QVariantList{1});
        QVERIFY(playlist.isEmpty());
        page->sendFromPage("playPlaylist", QVariantMap{{"start_index", 2}});
        QCOMPARE(playlist.value("start_index").toInt(), 2);
    }

    // The bridge-initialised notice announces what the delegate implements, then tells it.
    void bridgeInitedAnnouncesFeatures()
    {
        auto legacy = servedPage();
        auto abathur = Abathur::create(legacy, legacy, Quillo_Sites::production);
        auto delegate = std::make_shared<AbathurDelegate>();
        QStringList order;
        // The function does nothing when called; being set is what makes the bridge object
        // announce it.
        delegate->abathurZyChannelUserSignOut = [](Abathur &) {};
        // Records how many page calls had been made when the delegate was told. "delegate:1" below
        // therefore proves that the one announcement went out before the delegate heard of it.
        delegate->abathurBridgeInited = [&](Abathur &) { order << "delegate:" + QString::number(legacy->pageCalls().size()); };
        abathur->setDelegate(delegate);
        QCOMPARE(legacy->replies(legacy->sendFromPage("bridgeInited")), QVariantList{nullValue()});
        QCOMPARE(legacy->pageCalls().size(), 1);
        QCOMPARE(legacy->pageCalls().first().name, QStringLiteral("register_onUserSignOut"));
        QVERIFY(!legacy->pageCalls().first().data.isValid());
        QVERIFY(!legacy->pageCalls().first().hasReply);
        QCOMPARE(order, QStringList{"delegate:1"});

        // Both bridges set: each announcement goes to the newer bridge first, then the legacy one.
        auto wk = servedPage();
        abathur->setBridgeWKWebView(wk);
        // These functions are set on the delegate after setDelegate. They are announced all the
        // same, because the object looks at the delegate when the message arrives and keeps no
        // earlier list of features.
        delegate->abathurZyChannelAddItemAsNext = [](Abathur &, const QVariant &) { return true; };
        delegate->abathurZyChannelShareVideoLink = [](Abathur &, const QVariant &) {};
        legacy->clearPageCalls();
        legacy->sendFromPage("bridgeInited");
        // The order is fixed by the bridge object and not by when the functions were set: sign-out
        // was set first but comes second. Mind the longer prefix "registerHandler_" of the first
        // name.
        const QStringList expected{"registerHandler_addItemAsNext", "register_onUserSignOut", "register_shareVideoLink"};
        QStringList legacyNames, wkNames;
        for (const auto &call : legacy->pageCalls())
            legacyNames << call.name;
        for (const auto &call : wk->pageCalls())
            wkNames << call.name;
        QCOMPARE(legacyNames, expected);
        QCOMPARE(wkNames, expected);

        // A delegate that went away is not called.
        delegate.reset();
        legacy->clearPageCalls();
        // The local pointer was the delegate's one owner, so the reset destroyed it. The page
        // still gets its null reply, but no feature is announced.
        QCOMPARE(legacy->replies(legacy->sendFromPage("bridgeInited")), QVariantList{nullValue()});
        QVERIFY(legacy->pageCalls().isEmpty());
    }

    void applicationInformation()
    {
        auto page = servedPage();
        auto abathur = Abathur::create(page, page, Quillo_Sites::production, QStringLiteral("push-token"));
        core::UserDefaults &defaults = core::UserDefaults::standard();
        // The value is 90.9 seconds after the epoch. The page gets whole seconds cut off and not
        // rounded, so the check below expects 90.
        defaults.setDate("firstLaunchDate", QDateTime::fromMSecsSinceEpoch(90900, Qt::UTC));
        // Stored as an integer but sent as text, so the page reads "12345".
        defaults.setInteger("kMobileRegisterToken", 12345);
        QVariantMap info = page->replies(page->sendFromPage("getAppInfo")).value(0).toMap();
        QCOMPARE(info.value("os").toString(), QStringLiteral("mac"));
        QCOMPARE(info.value("protocolVersion").toString(), QStringLiteral("2015_11_11"));
        QCOMPARE(info.value("appVersion").toString(),
                 core::AppInfo::shortVersion() + "(" + core::AppInfo::bundleVersion() + ")");
        QCOMPARE(info.value("appId").toString(), core::AppInfo::bundleIdentifier());
        QCOMPARE(info.value("preferredStorage").toString(), QStringLiteral("local"));
        QCOMPARE(info.value("deviceToken").toString(), QStringLiteral("push-token"));
        QCOMPARE(info.value("mobile-registration-token").toString(), QStringLiteral("12345"));
        QCOMPARE(info.value("app-first-launch-time").toLongLong(), 90);
        QVERIFY(info.contains("osVersion") && info.contains("locale"));

        // Without the version keys the two parts fall back to "developer_version" and "undefine",
        // which join to "developer_version(undefine)" in the usual version(build) form. The
        // identifier has a fallback of its own.
        core::AppInfo::setAbsent("CFBundleShortVersionString");
        core::AppInfo::setAbsent("CFBundleVersion");
        core::AppInfo::setAbsent("CFBundleIdentifier");
        // Text in place of a date must not reach the page: the launch time is left out of the
        // reply altogether, as are the two tokens removed below.
        defaults.setString("firstLaunchDate", "yesterday");
        defaults.removeObject("kMobileRegisterToken");
        abathur->setPushNotificationToken(std::nullopt);
        info = page->replies(page->sendFromPage("getAppInfo")).value(0).toMap();
        QCOMPARE(info.value("appVersion").toString(), QStringLiteral("developer_version(undefine)"));
        QCOMPARE(info.value("appId").toString(), QStringLiteral("com.solvanne.quenrel.unittestapp"));
        QVERIFY(!info.contains("deviceToken"));
        QVERIFY(!info.contains("mobile-registration-token"));
        QVERIFY(!info.contains("app-first-launch-time"));

        // A delegate answers in place of the dictionary.
        auto delegate = std::make_shared<AbathurDelegate>();
        delegate->abathurZyChannelGetAppInfo = [](Abathur &, const AbathurDelegate::Callback &cb) { cb("mine"); };
        abathur->setDelegate(delegate);
        // The delegate's answer is passed on as it is, a plain text here, and it is the single
        // reply: the built dictionary is not sent as well.
        QCOMPARE(page->replies(page->sendFromPage("getAppInfo")), QVariantList{"mine"});
        // Removed because the defaults outlive this test.
        defaults.removeObject("firstLaunchDate");
    }

    // An answer made later goes out only while the page shown is still one the bridge serves.
    void lateAnswersOnlyToServedPages()
    {
        auto page = servedPage();
        auto abathur = Abathur::create(page, page, Quillo_Sites::production);
        auto delegate = std::make_shared<AbathurDelegate>();
        AbathurDelegate::Callback held;
        // Keeps the callback instead of calling it, so that the test can answer after the page has
        // changed.
        delegate->abathurZyChannelGetAppInfo = [&](Abathur &, const AbathurDelegate::Callback &cb) { held = cb; };
        abathur->setDelegate(delegate);
        const int first = page->sendFromPage("getAppInfo");
        // The message arrived while the page was served, so the handler ran. What is tested next
        // is the second check, made when the answer is given.
        QVERIFY(held);
        page->setPageOrigin(QUrl("https://pages.example.org/"));
        held("for the served page");
        QVERIFY(page->replies(first).isEmpty());

        page->setPageOrigin(servedOrigin());
        // Cleared so that the callback used below can come from the second message alone.
        held = {};
        const int second = page->sendFromPage("getAppInfo");
        held("still served");
        QCOMPARE(page->replies(second), QVariantList{"still served"});
    }

    void storedValues()
    {
        auto page = servedPage();
        auto abathur = Abathur::create(page, page, Quillo_Sites::production);
        page->sendFromPage("setValueToApp", QVariantMap{{"key", "k"}, {"value", "v"}}, false);
        // Page keys are stored behind a prefix, which keeps a page from overwriting the
        // application's own defaults: "k" becomes "AbathurNativeAd_k".
        QCOMPARE(core::UserDefaults::standard().stringForKey("AbathurNativeAd_k"), QStringLiteral("v"));
        // A value that is not text is ignored. The earlier "v" stays, as the read that follows
        // shows.
        page->sendFromPage("setValueToApp", QVariantMap{{"key", "k"}, {"value", 3}}, false);
        QCOMPARE(page->replies(page->sendFromPage("getValueFromApp", QVariantMap{{"key", "k"}})),
                 (QVariantList{QVariantMap{{"value", "v"}}}));
        // The key-value handlers hold nothing of the object.
        abathur.reset();
        QCOMPARE(page->replies(page->sendFromPage("getValueFromApp", QVariantMap{{"key", "k"}})),
                 (QVariantList{QVariantMap{{"value", "v"}}}));
    }

    // A page storing many values (4000 messages, under half a megabyte) does not rewrite the
    // whole defaults file per message (about 20 s on the GUI thread); the values still reach it.
    void manyStoredValues()
    {
        auto page = servedPage();
        auto abathur = Abathur::create(page, page, Quillo_Sites::production);
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 4000; ++i)
            page->sendFromPage("setValueToApp", QVariantMap{{"key", "many" + QString::number(i)}, {"value", QString(100, 'v')}}, false);
        // The limit lies well under the 20 seconds that one file write per message would take, and
        // leaves slow machines room.
        QVERIFY2(timer.elapsed() < 8000, "each stored value rewrote the defaults file");
        const QString file = core::UserDefaults::standard().filePath();
        // Each poll opens a new UserDefaults on the same file, so it sees what is on disk and not
        // the values held in memory. The wait is needed because the write comes later than the
        // message.
        QVERIFY(testsupport::waitFor([&] {
            return core::UserDefaults(file).stringForKey("AbathurNativeAd_many3999") == QString(100, 'v');
        }));
        QCOMPARE(page->replies(page->sendFromPage("getValueFromApp", QVariantMap{{"key", "many0"}})),
                 (QVariantList{QVariantMap{{"value", QString(100, 'v')}}}));
    }

    // Pages keep at most 64 KiB a value and 1 MiB in all (keys and values); a larger value is
    // refused like a failed write (no answer) and leaves what was stored.
    void storedValuesAreBounded()
    {
        auto page = servedPage();
        auto abathur = Abathur::create(page, page, Quillo_Sites::production);
        auto &defaults = core::UserDefaults::standard();
        // 65,536 characters of one byte each, exactly the largest value allowed. One more
        // character, as in the refused message below, makes 65,537 bytes.
        const QString limit(64 * 1024, 'x');
        page->sendFromPage("setValueToApp", QVariantMap{{"key", "cap"}, {"value", "small"}}, false);
        QCOMPARE(defaults.stringForKey("AbathurNativeAd_cap"), QString("small"));
        QVERIFY(page->replies(page->sendFromPage("setValueToApp", QVariantMap{{"key", "cap"}, {"value", limit + "y"}})).isEmpty());
        // Multi-byte text counts by its bytes.
        page->sendFromPage("setValueToApp", QVariantMap{{"key", "cap"}, {"value", QString(40 * 1024, QChar(0x00e9))}}, false);
        QCOMPARE(defaults.stringForKey("AbathurNativeAd_cap"), QString("small"));
        // The limit itself is still accepted, and this also replaces the stored "small".
        page->sendFromPage("setValueToApp", QVariantMap{{"key", "cap"}, {"value", limit}}, false);
        QCOMPARE(defaults.stringForKey("AbathurNativeAd_cap"), limit);

        // Filling the store: values of the largest size are taken until 1 MiB would be passed.
        auto storedBytes = [&] {
            // Adds up what the limit covers: each key without its prefix and each value in UTF-8
            // bytes. Characters can stand for bytes in the keys because the tests use plain ASCII
            // ones.
            qint64 total = 0;
            for (const QString &key : defaults.storedKeys("AbathurNativeAd_"))
                total += key.size() - int(strlen("AbathurNativeAd_")) + defaults.stringForKey(key).toUtf8().size();
            return total;
        };
        int refused = -1;
        // Stops at the first value that was not stored. Twenty rounds are enough, as sixteen
        // values of 64 KiB already make 1 MiB before their keys are counted. From an empty store,
        // "cap" takes 65,539 bytes and fourteen fill values fit, so fill14 is refused. Values left
        // by earlier tests bring the refusal forward.
        for (int i = 0; i < 20 && refused < 0; ++i) {
            const QString key = "fill" + QString::number(i);
            page->sendFromPage("setValueToApp", QVariantMap{{"key", key}, {"value", limit}}, false);
            if (!defaults.hasStoredValue("AbathurNativeAd_" + key))
                refused = i;
        }
        // At least fill0 must have been stored, because it is shrunk further down.
        QVERIFY(refused > 0);
        QVERIFY(storedBytes() <= 1024 * 1024);
        // The store may stop short of 1 MiB by less than one refused entry, which is 64 KiB plus
        // its key; the last 64 bytes allow for that key.
        QVERIFY(storedBytes() > 1024 * 1024 - 64 * 1024 - 64);
        // Replacing a value by a smaller one makes room again.
        page->sendFromPage("setValueToApp", QVariantMap{{"key", "fill0"}, {"value", "s"}}, false);
        page->sendFromPage("setValueToApp", QVariantMap{{"key", "fill" + QString::number(refused)}, {"value", limit}}, false);
        QCOMPARE(defaults.stringForKey("AbathurNativeAd_fill" + QString::number(refused)), limit);
        QVERIFY(storedBytes() <= 1024 * 1024);
        // The defaults file stays small.
        QVERIFY(defaults.synchronize());
        QVERIFY(QFileInfo(defaults.filePath()).size() < 2 * 1024 * 1024);
    }

    // An empty stage leaves the default, which is production. Scheme and host have to match the
    // host of the current stage, while path and query do not matter. Application pages and the
    // hidden page's own origin are served as well.
    void servesOnlyAllowedPages_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QUrl>("origin");
        QTest::addColumn<bool>("served");
        QTest::newRow("production channel host") << "" << QUrl(TavloChannelAPINode::productionHost()) << true;
        QTest::newRow("production channel host, other path") << "" << QUrl(TavloChannelAPINode::productionHost() + "/x/y?z") << true;
        QTest::newRow("alpha host on production") << "" << QUrl(TavloChannelAPINode::alphaHost()) << false;
        QTest::newRow("alpha host on alpha") << "Alpha" << QUrl(TavloChannelAPINode::alphaHost()) << true;
        QTest::newRow("production host on alpha") << "Alpha" << QUrl(TavloChannelAPINode::productionHost()) << false;
        QTest::newRow("http instead of https") << "" << QUrl(QString(TavloChannelAPINode::productionHost()).replace("https:", "http:")) << false;
        QTest::newRow("other site") << "" << QUrl("https://pages.example.org/") << false;
        QTest::newRow("loopback") << "" << QUrl("http://127.0.0.1:8080/") << false;
        QTest::newRow("application page") << "" << QUrl("qrc:/app/page.html") << true;
        QTest::newRow("hidden page") << "" << Abathur::offlinePageBaseURL() << true;
        QTest::newRow("no page") << "" << QUrl() << false;
        QTest::newRow("file") << "" << QUrl("file:///tmp/x.html") << false;
    }

    void servesOnlyAllowedPages()
    {
        QFETCH(QString, stage);
        QFETCH(QUrl, origin);
        QFETCH(bool, served);
        // Set before the bridge object is made and used; init() removes it again before the next
        // row.
        if (!stage.isEmpty())
            core::UserDefaults::standard().setString("kTavloSiteStage", stage);
        auto page = ScriptBridgeFake::create(origin);
        auto abathur = Abathur::create(page, page, Quillo_Sites::production);
        QCOMPARE(page->replies(page->sendFromPage("getAppInfo")).size(), served ? 1 : 0);
        // On a served page even an unknown key is answered once, with the "failed" dictionary, so
        // the number of replies is enough to tell whether the handler ran.
        QCOMPARE(page->replies(page->sendFromPage("getValueFromApp", QVariantMap{{"key", "x"}})).size(), served ? 1 : 0);
        core::ConsoleCapture console;
        page->sendFromPage("appLog", "hello");
        QCOMPARE(console.contains("Javascript->App->log: hello"), served);
        // Handlers the application adds are served alike.
        bool called = false;
        // The handler is added after creation and has no check of its own, so the result shows
        // that sayMyName puts the origin check around it.
        abathur->sayMyName("ZyBoard.endZyBoard", [&](const QVariant &, const webview::Reply &) { called = true; });
        page->sendFromPage("ZyBoard.endZyBoard");
        QCOMPARE(called, served);
    }

    // The sign-in proxy registers after the bridge object on the same bridge and wins per name.
    void signInProxyRegisteredLaterWins()
    {
        auto page = servedPage();
        auto abathur = Abathur::create(page, page, Quillo_Sites::production);
        auto delegate = std::make_shared<AbathurDelegate>();
        int abathurInited = 0;
        delegate->abathurBridgeInited = [&](Abathur &) { ++abathurInited; };
        // Set so that the bridge object would have a feature to announce. Without it, the empty
        // list of page calls below would prove nothing.
        delegate->abathurZyChannelUserSignOut = [](Abathur &) {};
        abathur->setDelegate(delegate);
        // The proxy expects another bridge interface, and the adapter puts it over the same page
        // fake, so both objects register on one page.
        auto adapter = std::make_shared<webview::ScriptBridgeAdapter<tavlo::sso::TavloScriptBridge>>(page);
        // Creating the proxy registers its handlers. It has to come after the bridge object, since
        // the later registration of a name replaces the earlier one.
        auto proxy = TavloSSOProxy::create(adapter);
        SsoDelegate ssoDelegate;
        proxy->setDelegate(&ssoDelegate);
        // One reply and not two: the replaced handler does not run beside the new one.
        QCOMPARE(page->replies(page->sendFromPage("bridgeInited")), QVariantList{nullValue()});
        QCOMPARE(ssoDelegate.inited, 1);
        QCOMPARE(abathurInited, 0);
        QVERIFY(page->pageCalls().isEmpty()); // no announcement from the bridge object
        QCOMPARE(adapter->pageOrigin(), webview::originOf(servedOrigin()));
        // The bridge object's other handlers are still its own.
        QCOMPARE(page->replies(page->sendFromPage("zychannel.getConnectedDevice")), QVariantList{nullValue()});
    }

    // Covers the calls from the application to the page with both bridges set. The order of the
    // steps matters, because later checks count the page calls made so far.
    void appToPageCalls()
    {
        auto legacy = servedPage();
        auto abathur = Abathur::create(legacy, legacy, Quillo_Sites::production);
        auto wk = servedPage();
        abathur->setBridgeWKWebView(wk);

        QStringList order;
        legacy->setPageHandler("hello", [&](const QVariant &, const webview::Reply &) { order << "legacy"; });
        wk->setPageHandler("hello", [&](const QVariant &, const webview::Reply &) { order << "newer"; });
        QVERIFY(abathur->sayHisName(QStringLiteral("hello"), 1));
        // Page handlers run later than the call, so the test waits for both. It checks that both
        // bridges were reached and leaves their order open.
        QVERIFY(testsupport::waitFor([&] { return order.size() == 2; }));
        QCOMPARE(legacy->pageCalls("hello").first().data.toInt(), 1);
        QCOMPARE(wk->pageCalls("hello").first().data.toInt(), 1);
        QVERIFY(!wk->pageCalls("hello").first().hasReply);

        // One call registers the handler on both bridges, as the last entry of each list shows.
        QVERIFY(abathur->sayMyName("native", [](const QVariant &, const webview::Reply &) {}));
        QCOMPARE(legacy->registrations().last(), QStringLiteral("native"));
        QCOMPARE(wk->registrations().last(), QStringLiteral("native"));

        // Notifications go to the legacy bridge only, from the object's queue.
        abathur->analytics(QVariantMap{{"e", 1}});
        abathur->notifyZyChannelOnConnectToDevice({{"name", "Room"}});
        abathur->notifyZyChannelOnDisconnectFromDevice("Room");
        // Four calls are "hello" from above and the three notifications. They are sent from the
        // object's queue, so they are not there yet when the methods return.
        QVERIFY(testsupport::waitFor([&] { return legacy->pageCalls().size() == 4; }));
        QCOMPARE(legacy->pageCalls("analytics").size(), 1);
        QCOMPARE(legacy->pageCalls("onConnectToDevice").first().data.toMap().value("name").toString(), QStringLiteral("Room"));
        QCOMPARE(legacy->pageCalls("onDisconnectFromDevice").first().data.toString(), QStringLiteral("Room"));
        // The newer bridge still has nothing but "hello", which shows that the notifications
        // passed it by.
        QCOMPARE(wk->pageCalls().size(), 1);

        // Sent directly and not through the queue, so the check needs no wait.
        abathur->reportNativeADStatusWithSource("s", "t", "a", "shown");
        QCOMPARE(legacy->pageCalls("reportNativeADStatus").first().data.toMap(),
                 (QVariantMap{{"source", "s"}, {"type", "t"}, {"adID", "a"}, {"status", "shown"}}));
        QVERIFY(wk->pageCalls("reportNativeADStatus").isEmpty());

        // The channel information: a reply that is no dictionary gives an empty one.
        QList<QVariantMap> infos;
        abathur->getLoadedZyChannelInfo([&](const QVariantMap &m) { infos << m; });
        // The request just made is the last page call, so its index is the size less one. The null
        // answer still calls back once, with an empty dictionary.
        QVERIFY(legacy->answer(legacy->pageCalls().size() - 1, nullValue()));
        QCOMPARE(infos, QList<QVariantMap>{QVariantMap()});

        // Proxy functions: the callback name is the registration, the name may be absent.
        legacy->clearPageCalls();
        // With a name alone, the name serves as the callback too. The next call has a callback
        // alone and sends a null name, and the third has neither and sends nothing, so two page
        // calls remain.
        abathur->registerZyChannelProxyFunctionWithName(QStringLiteral("onlyName"), std::nullopt,
                                                        [](const QVariant &, const webview::Reply &) {});
        abathur->registerZyChannelProxyFunctionWithName(std::nullopt, QStringLiteral("cb"),
                                                        [](const QVariant &, const webview::Reply &) {});
        abathur->registerZyChannelProxyFunctionWithName(std::nullopt, std::nullopt, {});
        QCOMPARE(legacy->pageCalls().size(), 2);
        QCOMPARE(legacy->pageCalls().at(0).data.toMap(), (QVariantMap{{"name", "onlyName"}, {"callback", "onlyName"}}));
        QCOMPARE(legacy->pageCalls().at(1).data.toMap(), (QVariantMap{{"name", nullValue()}, {"callback", "cb"}}));
        QVERIFY(legacy->hasHandler("onlyName") && legacy->hasHandler("cb"));

        // A notification still queued when the object goes sends nothing.
        legacy->clearPageCalls();
        // Suspended so that the notification is still waiting when the object is destroyed.
        abathur->lockQueue()->suspend();
        abathur->analytics(1);
        // The local pointer keeps the queue alive after the object is gone, so it can be resumed
        // and the waiting work really runs.
        auto queue = abathur->lockQueue();
        abathur.reset();
        queue->resume();
        // Gives the resumed queue time to run; a call that should not happen cannot be waited for
        // in another way.
        QTest::qWait(50);
        QVERIFY(legacy->pageCalls().isEmpty());
    }

    // Only the newer bridge (the hidden page's kind): every call goes to it.
    void onlyTheNewerBridge()
    {
        auto wk = servedPage();
        auto abathur = Abathur::createWithWKBridge(wk, wk, Quillo_Sites::production);
        QVERIFY(abathur->sayHisName(QStringLiteral("hello")));
        // Data left out stays invalid here, whereas analytics below turns an invalid value into
        // null before sending it.
        QVERIFY(!wk->pageCalls("hello").first().data.isValid());
        abathur->analytics(QVariant());
        QVERIFY(testsupport::waitFor([&] { return wk->pageCalls("analytics").size() == 1; }));
        QCOMPARE(wk->pageCalls("analytics").first().data.typeId(), QMetaType::Nullptr);
        // With a legacy bridge this went there alone; without one, the newer bridge takes its
        // place.
        abathur->reportNativeADStatusWithSource("s", "t", "a", "loaded");
        QCOMPARE(wk->pageCalls("reportNativeADStatus").size(), 1);
        QVERIFY(abathur->sayMyName("native", [](const QVariant &, const webview::Reply &) {}));
        QVERIFY(wk->hasHandler("native"));
        bool answered = false;
        // A dictionary answer is handed over unchanged, unlike the null answer in the test above.
        abathur->getLoadedZyChannelInfo([&](const QVariantMap &info) { answered = info.value("t").toInt() == 1; });
        QVERIFY(wk->answer(wk->pageCalls().size() - 1, QVariantMap{{"t", 1}}));
        QVERIFY(answered);
    }

    // Without bridges the calls report false and do not crash, even with an empty handler. The
    // request for the channel information drops its callback, so a caller must not wait for it.
    void noBridge()
    {
        auto abathur = Abathur::create(nullptr, nullptr, Quillo_Sites::production);
        QVERIFY(!abathur->sayHisName(QStringLiteral("x")));
        QVERIFY(!abathur->sayMyName("x", {}));
        bool called = false;
        abathur->getLoadedZyChannelInfo([&](const QVariantMap &) { called = true; });
        QTest::qWait(20);
        QVERIFY(!called);
    }
};

// Provides the program's entry point. The moc file has to be included below because the Q_OBJECT
// class is declared in this source and not in a header.
TAVLO_TEST_MAIN(TestAbathur)
#include "tst_abathur.moc"
