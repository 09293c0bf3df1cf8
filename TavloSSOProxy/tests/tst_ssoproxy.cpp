// The page sign-in proxy on a script bridge fake: handler table, delegate relay, origin check,
// proxy functions and script injection.
#include "TavloSSOProxy/Classes/GoogleAuth.h"
#include "TavloSSOProxy/Classes/TavloSSOProxy.h"
#include "TestSupport.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include <QtTest>

namespace {

// Plays both sides of the script bridge: the proxy registers handlers and sends calls here, and a
// test acts as the page by running those handlers. Calls to the page are recorded and not
// answered.
class FakeBridge : public tavlo::sso::TavloScriptBridge
{
public:
    struct Call
    {
        QString name;
        QVariant data;
        bool withReply;
    };

    // Assignment lets a later handler replace an earlier one of the same name, which
    // registersSixHandlersReplacingEarlierOnes() relies on.
    void registerHandler(const QString &name, Handler handler) override { handlers[name] = std::move(handler); }
    void callHandler(const QString &name, const QVariant &data, Reply reply) override
    {
        calls.append({name, data, bool(reply)});
    }
    QUrl pageOrigin() const override { return origin; }
    void observeDocumentChanges(std::function<void()> observer) override { observers.append(std::move(observer)); }

    // The page moves on to another document at `to`.
    void navigate(const QUrl &to)
    {
        // The origin changes first, so an observer that asks for pageOrigin() already gets the new
        // page.
        origin = to;
        for (const auto &observer : std::as_const(observers))
            observer();
    }
    QList<std::function<void()>> observers;

    // The page calls a native handler; returns the replies it got.
    QVariantList pageCalls(const QString &name, const QVariant &data = QVariant(), bool withReply = true)
    {
        // Collects the replies given before the handler returns. The reply callback writes into
        // this local list, so it must not be run later; tests with a late answer call the handler
        // directly with a list of their own.
        QVariantList replies;
        auto it = handlers.find(name);
        // An unknown name looks the same as an unanswered call: both give no replies.
        if (it == handlers.end() || !it->second)
            return replies;
        Reply reply;
        if (withReply)
            reply = [&replies](const QVariant &value) { replies.append(value); };
        it->second(data, reply);
        return replies;
    }

    std::map<QString, Handler> handlers;
    QList<Call> calls;
    // An auth page of the production stage, which the proxy accepts while no stage is set.
    QUrl origin = QUrl("https://auth.korvane.com");
};

// Records the events in order and the last payload. It has no method for the WeChat request, and
// the relay test depends on that to see the request go unanswered.
class RecordingDelegate : public TavloAppSSOManagerDelegate
{
public:
    QStringList events;
    QVariant lastData;
    Callback googleCallback;

    bool tavloSSOUserSignIn(TavloSSOProxy *, const QVariant &userInfo) override
    {
        events << "signIn";
        lastData = userInfo;
        return true;
    }
    bool tavloSSOUserSignOut(TavloSSOProxy *, const QVariant &userInfo) override
    {
        events << "signOut";
        lastData = userInfo;
        return true;
    }
    bool getGoogleAuthTokens(TavloSSOProxy *, const Callback &callback) override
    {
        events << "google";
        googleCallback = callback;
        return true;
    }
    bool ssoBridgeInited(TavloSSOProxy *) override
    {
        events << "inited";
        return true;
    }
};

class FakePage : public tavlo::sso::TavloScriptEvaluator
{
public:
    QVariant markerValue; // what the page gives for the marker expression
    QStringList evaluated;
    void evaluateJavaScript(const QString &script, Result result) override
    {
        evaluated << script;
        // The script to inject also contains this name, so the length limit tells the short marker
        // query from a long script.
        if (script.contains("SSOProxy_iOSOSX") && script.size() < 200)
            result(markerValue);
        else
            result(QVariant());
    }
};

} // namespace

// Drives the proxy through the bridge fake as a page would. A page call reaches the handler the
// proxy registered, the proxy checks the page's origin against the hosts of the current stage, and
// an accepted call goes on to the delegate; a token answer returns the same way after another look
// at the origin. Logging and the ready call can be opened to further pages by a served-origin
// rule. The stage comes from the user defaults, so init() clears it, and GoogleAuth keeps a
// running sign-in in a shared instance that the token test reads.
class TestSSOProxy : public QObject
{
    Q_OBJECT

private slots:
    void init() { core::UserDefaults::standard().removeObject("kTavloSiteStage"); }

    // Registered last, the proxy answers "appLog" and "bridgeInited" in place of earlier handlers.
    void registersSixHandlersReplacingEarlierOnes()
    {
        auto bridge = std::make_shared<FakeBridge>();
        bool earlierCalled = false;
        // Two of these names are also the proxy's and get replaced when it registers; the third is
        // not in its table.
        for (const char *name : {"appLog", "bridgeInited", "vure.onPlay"})
            bridge->registerHandler(name, [&](const QVariant &, const FakeBridge::Reply &) { earlierCalled = true; });
        auto proxy = TavloSSOProxy::create(bridge);
        QCOMPARE(proxy->bridgeOldFashionWebView(), bridge);
        QVERIFY(!proxy->bridgeWKWebView());
        for (const char *name : {"appLog", "ssoManager.onUserSignIn", "ssoManager.onUserSignOut",
                                 "ssoProxy.getGoogleAuthTokens", "ssoProxy.getWeChatAuthTokens", "bridgeInited"})
            QVERIFY2(bridge->handlers.count(name), name);

        core::ConsoleCapture console;
        bridge->pageCalls("appLog", QVariantMap{{"a", 1}}, false);
        bridge->pageCalls("appLog", QVariant(), false);
        // The answer is one null value, which is not the same as no answer, and it comes even
        // though no delegate is set.
        QCOMPARE(bridge->pageCalls("bridgeInited"), QVariantList({QVariant::fromValue(nullptr)}));
        QVERIFY(!earlierCalled);
        // A map is logged as compact JSON, a missing value as nil.
        QCOMPARE(console.lines(), QStringList({"Javascript->App->log: {\"a\":1}", "Javascript->App->log: nil"}));

        auto wk = std::make_shared<FakeBridge>();
        auto wkProxy = TavloSSOProxy::createWithWKBridge(wk);
        QCOMPARE(wkProxy->bridgeWKWebView(), wk);
        QCOMPARE(wk->handlers.size(), size_t(6));
    }

    void relaysToTheDelegate()
    {
        auto bridge = std::make_shared<FakeBridge>();
        auto proxy = TavloSSOProxy::create(bridge);
        RecordingDelegate delegate;
        proxy->setDelegate(&delegate);

        QVERIFY(bridge->pageCalls("ssoManager.onUserSignIn", QVariantMap{{"ssoToken", "s"}}, false).isEmpty());
        QCOMPARE(delegate.lastData.toMap().value("ssoToken").toString(), QString("s"));
        bridge->pageCalls("ssoManager.onUserSignIn");
        QVERIFY(delegate.lastData.isValid());
        QVERIFY(delegate.lastData.isNull()); // a null object, not nothing
        bridge->pageCalls("ssoManager.onUserSignOut", QVariantMap{{"closeCurrentTab", true}});
        QCOMPARE(delegate.events, QStringList({"signIn", "signIn", "signOut"}));

        // Tokens: only with a reply callback; the delegate's value goes back unchanged.
        bridge->pageCalls("ssoProxy.getGoogleAuthTokens", QVariant(), false);
        // Still three events: without a reply callback the request is not passed on, as the tokens
        // would have nowhere to go.
        QCOMPARE(delegate.events.size(), 3);
        QVariantList replies;
        bridge->handlers["ssoProxy.getGoogleAuthTokens"](QVariant(), [&](const QVariant &v) { replies << v; });
        QCOMPARE(delegate.events.last(), QString("google"));
        QVERIFY(replies.isEmpty());
        delegate.googleCallback(QVariantMap{{"accessToken", "A"}});
        QCOMPARE(replies, QVariantList({QVariantMap{{"accessToken", "A"}}}));

        // Not implemented: the WeChat request is never answered; "bridgeInited" still is.
        QVERIFY(bridge->pageCalls("ssoProxy.getWeChatAuthTokens").isEmpty());
        QCOMPARE(bridge->pageCalls("bridgeInited").size(), 1);
        QCOMPARE(delegate.events.last(), QString("inited"));
        QVERIFY(bridge->pageCalls("bridgeInited", QVariant(), false).isEmpty());
        QCOMPARE(delegate.events.count("inited"), 2);
    }

    void goneDelegateOrProxy()
    {
        auto bridge = std::make_shared<FakeBridge>();
        auto proxy = TavloSSOProxy::create(bridge);
        {
            // The delegate goes out of scope without being unset; the proxy must then give a null
            // delegate instead of the old address.
            RecordingDelegate delegate;
            proxy->setDelegate(&delegate);
            QCOMPARE(proxy->delegate(), &delegate);
        }
        QCOMPARE(proxy->delegate(), nullptr);
        bridge->pageCalls("ssoManager.onUserSignIn", QVariantMap{{"ssoToken", "s"}}); // no crash, no call

        RecordingDelegate delegate;
        proxy->setDelegate(&delegate);
        // The bridge still holds the handlers, so they can be called after their proxy is gone and
        // must then do nothing, not even log.
        proxy.reset();
        core::ConsoleCapture console;
        bridge->pageCalls("ssoManager.onUserSignIn", QVariantMap{{"ssoToken", "s"}});
        QVERIFY(bridge->pageCalls("bridgeInited").isEmpty());
        bridge->pageCalls("appLog", "still here", false);
        QVERIFY(delegate.events.isEmpty());
        QVERIFY(console.lines().isEmpty()); // without its proxy nobody can tell whom it serves
    }

    // Only the maker's pages of the current stage act on the account.
    void pageOrigins_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("auth") << "" << "https://auth.korvane.com" << true;
        // Scheme, host and port decide; the path and query are ignored.
        QTest::newRow("cloud with path") << "" << "https://cloud.korvane.com/x/y?z" << true;
        // 443 is the default port for https, so naming it makes no difference.
        QTest::newRow("channel explicit port") << "" << "https://channel.korvane.com:443" << true;
        QTest::newRow("home") << "" << "https://www.korvane.com" << true;
        // QUrl puts the host in lower case when it parses, unlike the text lookup of the service
        // nodes.
        QTest::newRow("capitals") << "" << "https://AUTH.korvane.com" << true;
        QTest::newRow("plain http") << "" << "http://auth.korvane.com" << false;
        QTest::newRow("other port") << "" << "https://auth.korvane.com:8443" << false;
        // The host must match as a whole; starting with a known host is not enough.
        QTest::newRow("lookalike") << "" << "https://auth.korvane.com.evil.test" << false;
        QTest::newRow("receiver page") << "" << "http://127.0.0.1:8080" << false;
        QTest::newRow("no page") << "" << "" << false;
        QTest::newRow("alpha host on production") << "" << "https://alpha-auth.korvane.com" << false;
        // The same address as in the row before, with the opposite result: an alpha page is
        // accepted on alpha and refused on production.
        QTest::newRow("alpha host on alpha") << "Alpha" << "https://alpha-auth.korvane.com" << true;
        QTest::newRow("production host on alpha") << "Alpha" << "https://auth.korvane.com" << false;
        QTest::newRow("dev channel on dev") << "Dev" << "https://dev-channel.korvane.com" << true;
        QTest::newRow("dev home on dev") << "Dev" << "https://dev-www.korvane.com" << true;
        // A stage stored as anything but text selects production, as for the server sites.
        QTest::newRow("alpha host, stage as bytes") << "bytes:Alpha" << "https://alpha-auth.korvane.com" << false;
        QTest::newRow("production host, stage as bytes") << "bytes:Alpha" << "https://auth.korvane.com" << true;
    }
    void pageOrigins()
    {
        QFETCH(QString, stage);
        QFETCH(QString, origin);
        QFETCH(bool, trusted);
        // The prefix is this table's own notation: "bytes:Alpha" loses its first six characters
        // and Alpha is stored as a byte array instead of a string.
        if (stage.startsWith("bytes:"))
            core::UserDefaults::standard().setObject("kTavloSiteStage", stage.mid(6).toUtf8());
        else if (!stage.isEmpty())
            core::UserDefaults::standard().setString("kTavloSiteStage", stage);
        QCOMPARE(TavloSSOProxy::isTrustedPageOrigin(QUrl(origin)), trusted);

        auto bridge = std::make_shared<FakeBridge>();
        bridge->origin = QUrl(origin);
        auto proxy = TavloSSOProxy::create(bridge);
        RecordingDelegate delegate;
        proxy->setDelegate(&delegate);
        bridge->pageCalls("ssoManager.onUserSignIn", QVariantMap{{"ssoToken", "s"}});
        bridge->pageCalls("ssoManager.onUserSignOut", QVariantMap{});
        bridge->pageCalls("ssoProxy.getGoogleAuthTokens");
        QCOMPARE(delegate.events, trusted ? QStringList({"signIn", "signOut", "google"}) : QStringList());
        // Without a wider rule only the trusted pages hear that the bridge is ready or log.
        core::ConsoleCapture console;
        QCOMPARE(bridge->pageCalls("bridgeInited").size(), trusted ? 1 : 0);
        bridge->pageCalls("appLog", "x", false);
        QCOMPARE(console.lines().size(), trusted ? 1 : 0);
    }

    // "appLog" and "bridgeInited" serve the pages the served-origin rule names (in a web
    // window: the web-channel bridge's allowed pages), and nothing else; what a page logs is
    // one line whatever it holds.
    void pageLogging()
    {
        auto bridge = std::make_shared<FakeBridge>();
        bridge->origin = QUrl("http://127.0.0.1:8080");
        auto proxy = TavloSSOProxy::create(bridge);
        RecordingDelegate delegate;
        proxy->setDelegate(&delegate);
        // Decides by port alone: 8080 is served and 9090 is not. This address would be refused
        // without the rule, as the receiver page row shows.
        proxy->setServedPageOrigins([](const QUrl &origin) { return origin.port() == 8080; });

        core::ConsoleCapture console;
        bridge->pageCalls("appLog", QString("one\nJS pulled from http://evil.test/x.js\r\t\x1b[2J\u2028end"), false);
        // The newline in the map is escaped once, by JSON; the expected text shows that it is not
        // escaped a second time.
        bridge->pageCalls("appLog", QVariantMap{{"k", "v\n"}}, false);
        QCOMPARE(bridge->pageCalls("bridgeInited").size(), 1);
        QCOMPARE(console.lines(),
                 QStringList({"Javascript->App->log: one\\nJS pulled from http://evil.test/x.js\\r\\t\\u001b[2J\\u2028end",
                              "Javascript->App->log: {\"k\":\"v\\n\"}"}));
        // Control characters above the first 32 are escaped too, here U+0085 and U+007F.
        QCOMPARE(TavloSSOProxy::pageLogText(QString("a\u0085b\u007f")), QString("a\\u0085b\\u007f"));

        console.clear();
        // The origin is read at the time of the call, so the same proxy now refuses the page.
        bridge->origin = QUrl("http://127.0.0.1:9090");
        bridge->pageCalls("appLog", "forged", false);
        QVERIFY(bridge->pageCalls("bridgeInited").isEmpty());
        QVERIFY(console.lines().isEmpty());
        QCOMPARE(delegate.events, QStringList({"inited"}));
    }

    // A token goes only to a trusted page that is still shown when it comes; a Google sign-in
    // ends when the page that asked moves on.
    void tokensOnlyToThePageStillShown()
    {
        auto bridge = std::make_shared<FakeBridge>();
        auto proxy = TavloSSOProxy::create(bridge);
        RecordingDelegate delegate;
        proxy->setDelegate(&delegate);

        // Asked by the maker's page, answered after it became another site's.
        QVariantList replies;
        bridge->handlers["ssoProxy.getGoogleAuthTokens"](QVariant(), [&](const QVariant &v) { replies << v; });
        QCOMPARE(delegate.events, QStringList({"google"}));
        // Set directly and not by navigate(), so no document observer runs and the check made when
        // the answer arrives stands alone.
        bridge->origin = QUrl("https://evil.test");
        delegate.googleCallback(QVariantMap{{"accessToken", "A"}, {"refreshToken", "R"}});
        QVERIFY(replies.isEmpty());

        // A running Google sign-in is cancelled when the page moves on.
        bridge->origin = QUrl("https://auth.korvane.com");
        // Settings for the sign-in started below; init() does not clear them, so the test removes
        // them at its end.
        core::UserDefaults::standard().setString(GoogleAuth::kClientIDKey, "client");
        core::UserDefaults::standard().setString(GoogleAuth::kIssuerKey, "http://127.0.0.1:9/");
        // Starts a GoogleAuth sign-in where its base class just keeps the callback, and passes a
        // result on only if there is one.
        struct LaunchingDelegate : RecordingDelegate
        {
            bool getGoogleAuthTokens(TavloSSOProxy *, const Callback &callback) override
            {
                GoogleAuth::launchAuth(GoogleAuth::configuredClientID(), QString(),
                                       [callback](const std::optional<QVariantMap> &r) {
                                           if (r)
                                               callback(*r);
                                       });
                return true;
            }
        } launching;
        proxy->setDelegate(&launching);
        bridge->handlers["ssoProxy.getGoogleAuthTokens"](QVariant(), [&](const QVariant &v) { replies << v; });
        // A redirect handler in the shared keeper is the sign of a running sign-in.
        QVERIFY(GoogleAuthDataKeeper::sharedInstance().redirectHTTPHandler);
        // Here the observers do run, and the redirect handler must be gone by the time navigate()
        // returns.
        bridge->navigate(QUrl("https://evil.test"));
        QVERIFY(!GoogleAuthDataKeeper::sharedInstance().redirectHTTPHandler);
        // The other site cannot start one.
        bridge->handlers["ssoProxy.getGoogleAuthTokens"](QVariant(), [&](const QVariant &v) { replies << v; });
        QVERIFY(!GoogleAuthDataKeeper::sharedInstance().redirectHTTPHandler);
        QTest::qWait(50);
        QVERIFY(replies.isEmpty());
        core::UserDefaults::standard().removeObject(GoogleAuth::kClientIDKey);
        core::UserDefaults::standard().removeObject(GoogleAuth::kIssuerKey);
    }

    void registerProxyFunction()
    {
        auto bridge = std::make_shared<FakeBridge>();
        auto proxy = TavloSSOProxy::create(bridge);
        auto noop = [](const QVariant &, const FakeBridge::Reply &) {};

        // With a name alone, the name also serves as the callback, and the handler is registered
        // under it.
        proxy->registerProxyFunction(QString("share"), std::nullopt, noop);
        QVERIFY(bridge->handlers.count("share"));
        QCOMPARE(bridge->calls.size(), 1);
        QCOMPARE(bridge->calls.at(0).name, QString("registerProxyFunction"));
        QCOMPARE(bridge->calls.at(0).data.toMap(), QVariantMap({{"name", "share"}, {"callback", "share"}}));
        QVERIFY(!bridge->calls.at(0).withReply);

        proxy->registerProxyFunction(std::nullopt, QString("cb"), noop);
        QVERIFY(bridge->handlers.count("cb"));
        const QVariantMap info = bridge->calls.at(1).data.toMap();
        QVERIFY(info.value("name").isNull());
        QCOMPARE(info.value("callback").toString(), QString("cb"));

        // Given both, the handler goes under the callback, c, and not under the name, n; the page
        // is told both.
        proxy->registerProxyFunction(QString("n"), QString("c"), noop);
        QVERIFY(bridge->handlers.count("c") && !bridge->handlers.count("n"));
        QCOMPARE(bridge->calls.at(2).data.toMap(), QVariantMap({{"name", "n"}, {"callback", "c"}}));

        // With neither there is nothing to register under: no handler is added and the page gets
        // no call, so the number of calls stays 3.
        const size_t handlerCount = bridge->handlers.size();
        proxy->registerProxyFunction(std::nullopt, std::nullopt, noop);
        QCOMPARE(bridge->calls.size(), 3);
        QCOMPARE(bridge->handlers.size(), handlerCount);
    }

    void injectJS()
    {
        const QString script = TavloSSOProxy::JS();
        QVERIFY(script.contains("TavloSSOProxy_iOSOSX"));
        QVERIFY(script.contains("registerProxyFunction"));
        // The names are searched with their single quotes, so each must occur as a whole string;
        // they are the six that the proxy registers.
        for (const char *name : {"appLog", "ssoManager.onUserSignIn", "ssoManager.onUserSignOut",
                                 "ssoProxy.getGoogleAuthTokens", "ssoProxy.getWeChatAuthTokens", "bridgeInited"})
            QVERIFY2(script.contains(QString("'%1'").arg(name)), name);

        FakePage page;
        page.markerValue = QString("");
        TavloSSOProxy::injectJS(&page);
        TavloSSOProxy::injectJS(&page);
        // Each call first evaluates the marker query and then the script, so two calls give four
        // entries with the script at 1 and 3.
        QCOMPARE(page.evaluated.size(), 4);
        QCOMPARE(page.evaluated.at(1), script);
        QCOMPARE(page.evaluated.at(3), script);

        page.evaluated.clear();
        page.markerValue = QString("1");
        TavloSSOProxy::injectJS(&page);
        // A marker that is already set ends the call after the query, so the script is not put in
        // twice.
        QCOMPARE(page.evaluated.size(), 1);

        page.evaluated.clear();
        page.markerValue = QVariant();
        TavloSSOProxy::injectJS(&page);
        // A query that gives no value at all also ends without an injection.
        QCOMPARE(page.evaluated.size(), 1);
        TavloSSOProxy::injectJS(nullptr);
    }
};

// The moc include has to follow in this file, as the Q_OBJECT class is declared here and not in a
// header.
TAVLO_TEST_MAIN(TestSSOProxy)
#include "tst_ssoproxy.moc"
