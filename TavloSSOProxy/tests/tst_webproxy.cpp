// The sign-in proxy in a real web page: a script bridge over QWebChannel, the proxy's page
// script injected after the load, and pages served from the maker's auth host and from
// another origin (both on 127.0.0.1).
#include "TavloSSOProxy/Classes/TavloAPISites.h"
#include "TavloSSOProxy/Classes/TavloSSOProxy.h"
#include "TestSupport.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include "webview/ScriptBridgeAdapter.h"
#include "webview/WebPage.h"
#include <QApplication>
#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QtTest>

namespace {

const bool sharedContexts = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

// The page side of the bridge: window.WebViewJavascriptBridge over the web channel.
const char *const kBridgeShim = R"JS(
new QWebChannel(qt.webChannelTransport, function (channel) {
    var native = channel.objects.nativeBridge;
    var replies = {}, handlers = {}, next = 1;
    native.replied.connect(function (id, value) {
        var cb = replies[id]; delete replies[id]; if (cb) { cb(value); }
    });
    native.pageCall.connect(function (name, data) { if (handlers[name]) { handlers[name](data); } });
    window.WebViewJavascriptBridge = {
        callHandler: function (name, data, reply) {
            var id = 0;
            if (reply) { id = next++; replies[id] = reply; }
            native.call(name, data === undefined ? null : data, id);
        },
        registerHandler: function (name, handler) { handlers[name] = handler; }
    };
    document.dispatchEvent(new Event('WebViewJavascriptBridgeReady'));
});
)JS";

// Stands on both sides of the native end: the proxy uses it as its script bridge and evaluator,
// and the page sees it as the channel object nativeBridge. Page calls come in through call(),
// their answers go back through replied, and native calls to the page leave through pageCall.
class ChannelBridge : public QObject, public tavlo::sso::TavloScriptBridge, public tavlo::sso::TavloScriptEvaluator
{
    Q_OBJECT
public:
    explicit ChannelBridge(QWebEnginePage *page) : m_page(page)
    {
        auto *channel = new QWebChannel(this);
        // Registered before the page gets the channel, because a page learns the channel's objects
        // when it connects and would not see one added later.
        channel->registerObject("nativeBridge", this);
        page->setWebChannel(channel);
        // The shim calls the QWebChannel constructor, so the library text has to come before it in
        // the same script. Without the library no test here could get a bridge, hence the hard
        // stop.
        QFile library(":/qtwebchannel/qwebchannel.js");
        if (!library.open(QIODevice::ReadOnly))
            qFatal("qwebchannel.js missing");
        QWebEngineScript script;
        script.setName("bridge");
        // Runs in each new document before the page's own scripts, so the bridge comes back after
        // a navigation. The main world is needed for page code to see
        // window.WebViewJavascriptBridge; objects set in an isolated world stay hidden from it.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setSourceCode(QString::fromUtf8(library.readAll()) + kBridgeShim);
        page->scripts().insert(script);
    }

    // Registering a name again replaces its handler. An empty handler is kept in the map, but
    // call() treats it like an unknown name.
    void registerHandler(const QString &name, Handler handler) override { m_handlers[name] = std::move(handler); }
    // The shim looks the name up among the handlers the page registered and drops the call when
    // there is none.
    void callHandler(const QString &name, const QVariant &data, Reply reply) override
    {
        Q_UNUSED(reply); // the page's handlers here never answer
        emit pageCall(name, data);
    }
    QUrl pageOrigin() const override { return m_page->url().adjusted(QUrl::RemovePath | QUrl::RemoveQuery); }
    void evaluateJavaScript(const QString &script, Result result) override
    {
        // The value arrives later through the event loop, so the callback takes its own copy of
        // result.
        m_page->runJavaScript(script, [result](const QVariant &value) { result(value); });
    }

public slots:
    // Entry point for the page's callHandler. An unknown name is ignored without an answer, so a
    // callback given by the page then simply does not run.
    void call(const QString &name, const QVariant &data, int replyId)
    {
        auto it = m_handlers.find(name);
        if (it == m_handlers.end() || !it->second)
            return;
        Reply reply;
        // The shim numbers callbacks from 1 and sends 0 when the page gave none. With 0 the
        // handler receives an empty reply and has to test it before calling it.
        if (replyId > 0) {
            // A handler may keep the reply and use it long after this call returns. The guarded
            // pointer turns an answer that comes after the bridge is destroyed into a no-op.
            QPointer<ChannelBridge> self(this);
            reply = [self, replyId](const QVariant &value) {
                if (self)
                    emit self->replied(replyId, value);
            };
        }
        // The shim sends null when the page passes no data. Null values are turned into an invalid
        // QVariant, so handlers meet one form of "no data".
        it->second(data.isNull() ? QVariant() : data, reply);
    }

signals:
    // The shim connects to both signals by name and relies on the argument order, so a change here
    // needs the same change in kBridgeShim.
    void replied(int id, const QVariant &value);
    void pageCall(const QString &name, const QVariant &data);

private:
    // Not owned. The tests declare the page before the bridge, so it is destroyed after it.
    QWebEnginePage *m_page;
    std::map<QString, Handler> m_handlers;
};

// Records what reaches the account, in order of arrival. Only sign-in and sign-out add to data, so
// its indexes do not match those of events once a Google request comes in between. A WeChat
// request is not overridden and leaves no event.
class Delegate : public TavloAppSSOManagerDelegate
{
public:
    QStringList events;
    QVariantList data;
    bool tavloSSOUserSignIn(TavloSSOProxy *, const QVariant &userInfo) override
    {
        events << "signIn";
        data << userInfo;
        return true;
    }
    bool tavloSSOUserSignOut(TavloSSOProxy *, const QVariant &userInfo) override
    {
        events << "signOut";
        data << userInfo;
        return true;
    }
    bool getGoogleAuthTokens(TavloSSOProxy *, const Callback &callback) override
    {
        events << "google";
        // Answers inside the call itself, so the page's reply needs no further step from the test.
        callback(QVariantMap{{"accessToken", "AT"}, {"refreshToken", "RT"}});
        return true;
    }
};

// Keeps the Google callback until the test completes the sign-in.
class HoldingDelegate : public TavloAppSSOManagerDelegate
{
public:
    // Empty until the page's request arrives, which is what the test waits for.
    Callback held;
    bool getGoogleAuthTokens(TavloSSOProxy *, const Callback &callback) override
    {
        held = callback;
        return true;
    }
};

// Has no script of its own, so what the tests find on window comes from the bridge, the injected
// script or their own evaluate calls.
const QByteArray kPage = "<html><head><title>account</title></head><body>sign in</body></html>";

// Another site's page that reads every text parsed in it.
const QByteArray kSpyPage = R"(<html><head><script>
window.seen = [];
var realParse = JSON.parse;
JSON.parse = function (text) { window.seen.push(String(text)); return realParse.apply(this, arguments); };
</script></head><body>elsewhere</body></html>)";

} // namespace

// The two sites run at the same time on one host and so differ by port, which is enough to make
// them separate origins. The tests share the sites and the profile, but each builds its own page,
// bridge, proxy and delegate.
class TestWebProxy : public QObject
{
    Q_OBJECT

    std::unique_ptr<testsupport::HttpFixture> makerSite;
    std::unique_ptr<testsupport::HttpFixture> otherSite;
    QWebEngineProfile *profile = nullptr;

    // Makes the asynchronous runJavaScript synchronous by running the wait until the callback
    // fires. After 10 seconds without one it returns an invalid QVariant, which reads as false, an
    // empty string or 0; checks should be written so that these values fail.
    QVariant evaluate(QWebEnginePage &page, const QString &script)
    {
        QVariant value;
        bool done = false;
        page.runJavaScript(script, [&](const QVariant &v) {
            value = v;
            done = true;
        });
        testsupport::waitFor([&] { return done; }, 10000);
        return value;
    }

    // Loads the page, injects the proxy script as the web window does and waits for the bridge.
    bool load(QWebEnginePage &page, ChannelBridge &bridge, const QUrl &url)
    {
        // Created before setUrl so that the signal cannot be missed. loadFinished also fires for a
        // failed load, which is why its boolean argument is checked as well.
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.setUrl(url);
        if (!loaded.wait(15000) || !loaded.first().first().toBool())
            return false;
        TavloSSOProxy::injectJS(&bridge);
        // The bridge appears only after the channel's handshake, some time after the load, so both
        // objects are polled for. The double negation turns them into a plain boolean that can
        // cross to C++.
        return testsupport::waitFor(
            [&] { return evaluate(page, "!!(window.TavloSSOProxy && window.WebViewJavascriptBridge)").toBool(); },
            10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(sharedContexts);
        makerSite = std::make_unique<testsupport::HttpFixture>();
        otherSite = std::make_unique<testsupport::HttpFixture>();
        // Both sites serve the same body on the same path, which leaves the origin as the one
        // difference between an answered page and a refused one.
        for (auto *site : {makerSite.get(), otherSite.get()})
            site->setAnswer("/oauth/tavlo", {200, "text/html", kPage});
        otherSite->setAnswer("/spy", {200, "text/html", kSpyPage});
        // Puts the local fixture in the place of the production auth host, so that its pages count
        // as the maker's. It has to be set before a test loads a page.
        core::UserDefaults::standard().setString(tavlo::sso::kAuthProductionHostKey,
                                                 makerSite->url("/").toString());
        profile = new QWebEngineProfile(this);
    }

    void cleanupTestCase()
    {
        // Pages are locals of their tests, so none still uses the profile here. Deleting it also
        // takes it off this object's child list, so it is not deleted twice.
        delete profile;
        profile = nullptr;
    }

    void makerPageSignsIn()
    {
        QWebEnginePage page(profile);
        auto bridge = std::make_shared<ChannelBridge>(&page);
        auto proxy = TavloSSOProxy::create(bridge);
        Delegate delegate;
        proxy->setDelegate(&delegate);
        QVERIFY(load(page, *bridge, makerSite->url("/oauth/tavlo")));

        // Injected once: a second injection finds the marker.
        QCOMPARE(evaluate(page, "String(TavloSSOProxy_iOSOSX)").toString(), QString("1"));

        // Capturing starts before the script runs, because the log line checked further down is
        // written while the calls are handled.
        core::ConsoleCapture console;
        evaluate(page, "TavloSSOProxy.log('hello');"
                       "TavloSSOProxy.onUserSignIn({ssoToken: 'sso-1', closeCurrentTab: true});"
                       "TavloSSOProxy.getGoogleAuthTokens(function (v) { window.google = v; });"
                       "TavloSSOProxy.bridgeInited(function (v) { window.inited = (v === null); });");
        // The calls travel in order, so once the last two have answered, the log line and the
        // sign-in sent before them have been handled too. inited becomes true only when the reply
        // value is exactly null.
        QVERIFY(testsupport::waitFor([&] { return evaluate(page, "!!window.google && !!window.inited").toBool(); }));
        QCOMPARE(evaluate(page, "window.google.accessToken + '/' + window.google.refreshToken").toString(),
                 QString("AT/RT"));
        QCOMPARE(delegate.events, QStringList({"signIn", "google"}));
        QCOMPARE(delegate.data.at(0).toMap().value("ssoToken").toString(), QString("sso-1"));
        QVERIFY(console.contains("Javascript->App->log: hello"));

        // A native function offered to the page.
        QVariant shared;
        // Registered while the page is already open; the function shows up in the page a little
        // later, hence the wait before it is called.
        proxy->registerProxyFunction(QString("share"), std::nullopt,
                                     [&](const QVariant &data, const TavloSSOProxy::Bridge::Reply &reply) {
                                         shared = data;
                                         // Empty when the page calls the function without a
                                         // callback.
                                         if (reply)
                                             reply("ok");
                                     });
        QVERIFY(testsupport::waitFor([&] { return evaluate(page, "typeof TavloSSOProxy.share === 'function'").toBool(); }));
        evaluate(page, "TavloSSOProxy.share({link: 'x'}, function (v) { window.shared = v; });");
        // shared is assigned before the reply is sent, so once the page has seen "ok" the data can
        // be checked without another wait.
        QVERIFY(testsupport::waitFor([&] { return evaluate(page, "window.shared === 'ok'").toBool(); }));
        QCOMPARE(shared.toMap().value("link").toString(), QString("x"));
    }

    void otherOriginGetsNoAnswer()
    {
        QWebEnginePage page(profile);
        auto bridge = std::make_shared<ChannelBridge>(&page);
        auto proxy = TavloSSOProxy::create(bridge);
        Delegate delegate;
        proxy->setDelegate(&delegate);
        // Served as a web window serves a receiver's page: it may log and hear the bridge is ready.
        const QUrl otherOrigin = otherSite->url("/").adjusted(QUrl::RemovePath);
        // The path is stripped from otherOrigin because the bridge reports its origin without one;
        // with a trailing slash the two would not compare equal.
        proxy->setServedPageOrigins([otherOrigin](const QUrl &origin) { return origin == otherOrigin; });
        QVERIFY(load(page, *bridge, otherSite->url("/oauth/tavlo")));

        // bridgeInited comes last on purpose: its answer shows that the three account calls before
        // it have already passed over the bridge.
        evaluate(page, "TavloSSOProxy.onUserSignIn({ssoToken: 'stolen'});"
                       "TavloSSOProxy.onUserSignOut({});"
                       "TavloSSOProxy.getGoogleAuthTokens(function (v) { window.google = v; });"
                       "TavloSSOProxy.bridgeInited(function (v) { window.inited = true; });");
        // The bridge itself still works for the page...
        QVERIFY(testsupport::waitFor([&] { return evaluate(page, "window.inited === true").toBool(); }));
        // Gives a late event or token reply time to show up before the checks that there was none.
        QTest::qWait(300);
        // ...but nothing reached the account.
        QVERIFY(delegate.events.isEmpty());
        QVERIFY(evaluate(page, "window.google === undefined").toBool());
    }

    // On the application's own page bridge: the page script injected after each load, the
    // maker's page answered, and the same page moved on to another origin getting the script
    // again but no answer.
    void applicationPageBridge()
    {
        webview::WebPage page(profile);
        auto bridge = std::make_shared<webview::ScriptBridgeAdapter<tavlo::sso::TavloScriptBridge>>(page.bridge());
        webview::ScriptEvaluatorAdapter<tavlo::sso::TavloScriptEvaluator> evaluator(page.evaluator());
        auto proxy = TavloSSOProxy::create(bridge);
        Delegate delegate;
        proxy->setDelegate(&delegate);
        const QUrl otherOrigin = webview::originOf(otherSite->url("/"));
        // Accepts both origins, so the one page can be served on each in turn. Being served is not
        // enough for the account calls, as the second half of the test shows.
        proxy->setServedPageOrigins([otherOrigin](const QUrl &origin) {
            return origin == otherOrigin || TavloSSOProxy::isTrustedPageOrigin(origin);
        });
        auto show = [&](const QUrl &url) {
            // A fresh spy for each load, so its first entry belongs to this navigation and not to
            // the one before.
            QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
            page.load(url);
            if (!loaded.wait(15000) || !loaded.first().first().toBool())
                return false;
            // typeof gives "undefined" for an undeclared name instead of throwing. An evaluation
            // that timed out gives an empty string and is refused here as well.
            if (evaluate(page, "typeof TavloSSOProxy_iOSOSX").toString() != "undefined")
                return false; // a new document starts without the script
            TavloSSOProxy::injectJS(&evaluator);
            return testsupport::waitFor([&] { return evaluate(page, "String(window.TavloSSOProxy_iOSOSX)") == "1"; },
                                        10000);
        };
        // Run unchanged on both origins, so differing results come from the origin alone.
        // bridgeInited is again last and marks the point where the others have been sent.
        const QString calls = "TavloSSOProxy.onUserSignIn();"
                              "TavloSSOProxy.onUserSignOut({closeCurrentTab: true});"
                              "TavloSSOProxy.getWeChatAuthTokens(function (v) { window.wechat = true; });"
                              "TavloSSOProxy.getGoogleAuthTokens(function (v) { window.google = v; });"
                              "TavloSSOProxy.bridgeInited(function (v) { window.inited = (v === null); });";

        QVERIFY(show(makerSite->url("/oauth/tavlo")));
        core::ConsoleCapture console;
        evaluate(page, "TavloSSOProxy.log({a: 1});" + calls);
        QVERIFY(testsupport::waitFor([&] { return evaluate(page, "!!window.google && window.inited === true").toBool(); }));
        QCOMPARE(evaluate(page, "window.google.accessToken").toString(), QString("AT"));
        // WeChat was asked for too, but Delegate does not override that request, so it is not
        // among the events.
        QCOMPARE(delegate.events, QStringList({"signIn", "signOut", "google"}));
        QVERIFY(delegate.data.at(0).isValid() && delegate.data.at(0).isNull()); // no data: a null object
        QCOMPARE(delegate.data.at(1).toMap().value("closeCurrentTab").toBool(), true);
        QVERIFY(console.contains("Javascript->App->log: {\"a\":1}"));

        // The same page, proxy and delegate go on to the other site. The events are not cleared,
        // so the count staying at 3 means that none of the repeated calls reached the delegate.
        QVERIFY(show(otherSite->url("/oauth/tavlo")));
        evaluate(page, calls);
        QVERIFY(testsupport::waitFor([&] { return evaluate(page, "window.inited === true").toBool(); }));
        QTest::qWait(300);
        QCOMPARE(delegate.events.size(), 3);
        // A navigation starts with a new window object, so the values set on the maker's page are
        // gone and undefined here means no answer on this one.
        QVERIFY(evaluate(page, "window.google === undefined && window.wechat === undefined").toBool());
    }

    // The maker's page asks for the Google tokens, then the window moves to another site before
    // the sign-in ends: the tokens reach nobody, however the other page listens.
    void lateTokensReachNoOtherPage()
    {
        webview::WebPage page(profile);
        auto bridge = std::make_shared<webview::ScriptBridgeAdapter<tavlo::sso::TavloScriptBridge>>(page.bridge());
        webview::ScriptEvaluatorAdapter<tavlo::sso::TavloScriptEvaluator> evaluator(page.evaluator());
        auto proxy = TavloSSOProxy::create(bridge);
        HoldingDelegate delegate;
        proxy->setDelegate(&delegate);
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.load(makerSite->url("/oauth/tavlo"));
        QVERIFY(loaded.wait(15000));
        TavloSSOProxy::injectJS(&evaluator);
        QVERIFY(testsupport::waitFor([&] { return evaluate(page, "String(window.TavloSSOProxy_iOSOSX)") == "1"; }, 10000));
        // The closing 1 gives the script a plain number as its result, whatever the call itself
        // returns.
        evaluate(page, "TavloSSOProxy.getGoogleAuthTokens(function (v) { window.google = v; }); 1");
        // Leaving the maker's page before the request has reached the delegate would leave no
        // callback to complete later.
        QVERIFY(testsupport::waitFor([&] { return bool(delegate.held); }, 10000));

        loaded.clear();
        // The spy page replaces JSON.parse in its head, so a message is noted as soon as its text
        // is parsed, even if no handler in the page takes it.
        page.load(otherSite->url("/spy"));
        QVERIFY(loaded.wait(15000));
        // The new page's bridge has to be up before the tokens are released, otherwise their
        // absence would prove nothing. Until the bridge object exists the expression throws, which
        // evaluate returns as a false value, so polling goes on.
        QVERIFY(testsupport::waitFor([&] { return evaluate(page, "window.WebViewJavascriptBridge.isReady").toBool(); }, 10000));
        // Completes the request made by the first page, now that the window shows the second.
        delegate.held(QVariantMap{{"accessToken", "AT-LATE"}, {"refreshToken", "RT-LATE"}});
        QTest::qWait(500);
        // indexOf gives -1 when the token is not found. A failed evaluation reads as 0 and so
        // cannot pass for a clean result.
        QCOMPARE(evaluate(page, "window.seen.join('|').indexOf('AT-LATE')").toInt(), -1);
        QVERIFY(evaluate(page, "window.google === undefined").toBool());
    }
};

// Both ChannelBridge and TestWebProxy carry Q_OBJECT in a source file rather than a header, so the
// moc output has to be included after them.
TAVLO_GUI_TEST_MAIN(TestWebProxy)
#include "tst_webproxy.moc"
