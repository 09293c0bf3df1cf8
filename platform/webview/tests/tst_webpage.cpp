// The script bridge in a real Qt WebEngine page, with pages served from 127.0.0.1.
#include "WebTestMain.h"
#include "webview/ScriptBridgeAdapter.h"
#include "webview/WebPage.h"
#include "webview/WebView.h"
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <thread>

using namespace webview;

namespace {

// The listener is added while the head is parsed. Its calls cover data with a callback, data
// alone, a callback alone (a function in the place of the data), null data alone, and a callback
// that counts its answers. pageEcho records the type of its reply argument under its data as JSON:
// data {k: 1} with a callback gives the key pageEcho:{"k":1} and the value function. The iframe
// gives the user script test a frame of the same origin to look into.
const QByteArray kPage = R"(<!doctype html><html><head><title>t</title>
<script>
window.results = {};
function record(key, value) { window.results[key] = value; }
document.addEventListener('WebViewJavascriptBridgeReady', function () {
  var b = window.WebViewJavascriptBridge;
  b.registerHandler('pageEcho', function (data, reply) {
    record('pageEcho:' + (data === undefined ? 'undefined' : JSON.stringify(data)), typeof reply);
    if (reply) reply({ echoed: data === undefined ? 'nothing' : data });
  });
  b.callHandler('withBoth', { n: 42, s: 'x', z: null, f: 2.5 }, function (answer) { record('withBoth', answer); });
  b.callHandler('dataOnly', [1, 'two']);
  b.callHandler('replyOnly', function (answer) { record('replyOnly', answer); });
  b.callHandler('nullData', null);
  b.callHandler('twice', null, function (answer) { record('twice', (window.results.twice || 0) + 1); });
});
</script></head><body><iframe src="/frame.html"></iframe></body></html>)";

// Runs a function once the bridge is connected, also when it connected before this script ran.
const QByteArray kWhenBridge = R"(
function whenBridge(action) {
  if (window.WebViewJavascriptBridge && window.WebViewJavascriptBridge.isReady) action();
  else document.addEventListener('WebViewJavascriptBridgeReady', action);
}
)";

// A page that keeps every console line.
class ConsolePage : public WebPage
{
public:
    // Lines are appended as they arrive and never cleared, so a check at the end covers each
    // document the page has shown.
    QStringList console;

protected:
    // Level, line number and source are ignored, so checks go by the message text alone. The base
    // class version is not called.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int, const QString &) override
    {
        console << message;
    }
};

// What a handler saw of one call. The handler fills it by position, so the order of the fields
// matters.
struct Seen
{
    // Invalid when the page passed no data; a valid variant of type Nullptr when it passed null.
    QVariant data;
    bool hasReply = false;
    bool onGuiThread = false;
};

} // namespace

// The tests share one HTTP fixture, filled in initTestCase(), but each makes its own page, so no
// handler or waiting reply passes from one test to the next. The tests run on the GUI thread,
// where bridge messages and results arrive too, so they have to wait in ways that keep events
// running.
class TestWebPage : public QObject
{
    Q_OBJECT

    testsupport::HttpFixture m_http;

    // Blocks until the load ends; false on a failed load or after 20 seconds. A finished load does
    // not mean that the bridge is connected, so callers wait separately for what they need from
    // it.
    static bool load(WebPage &page, const QUrl &url)
    {
        // Made before load(), so that the signal cannot be missed.
        QSignalSpy finished(&page, &QWebEnginePage::loadFinished);
        page.load(url);
        // The && matters: after a time-out the spy is empty, and first() must not be called on it.
        return finished.wait(20000) && finished.first().first().toBool();
    }

    // Turns the asynchronous evaluation into a blocking one. The end is told by a flag and not by
    // the value, because an invalid result is a proper answer, as for undefined. A time-out also
    // gives an invalid result, so callers cannot tell the two apart.
    static QVariant eval(WebPage &page, const QString &script)
    {
        QVariant result;
        bool done = false;
        page.evaluateJavaScript(script, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        testsupport::waitFor([&] { return done; }, 10000);
        return result;
    }

    // Polls an entry of window.results until it is there, since the page writes it at a time of
    // its own. An entry never written gives an invalid value after the time-out, and the caller's
    // comparison then fails.
    static QVariant pageResult(WebPage &page, const QString &key, int timeoutMs = 10000)
    {
        QVariant value;
        testsupport::waitFor(
            [&] {
                // The key is quoted by writing it as a one-element JSON array and taking element
                // 0: twice becomes window.results[["twice"][0]]. This also keeps keys intact that
                // hold quotes and braces themselves, such as pageEcho:{"k":1}. The leading test of
                // window.results covers documents that have not made the object yet.
                value = eval(page, QStringLiteral("window.results && window.results[%1]").arg(
                                       QString::fromUtf8(QJsonDocument(QJsonArray{key}).toJson(QJsonDocument::Compact))
                                       + QStringLiteral("[0]")));
                return value.isValid();
            },
            timeoutMs);
        return value;
    }

private slots:
    // QtTest runs this once before the tests, so the answers set here are there for each of them.
    // /holding.html is added by the one test that uses it.
    void initTestCase()
    {
        testsupport::HttpFixture::Answer page;
        page.contentType = "text/html";
        page.body = kPage;
        m_http.setAnswer(QStringLiteral("/page.html"), page);
        testsupport::HttpFixture::Answer frame;
        frame.contentType = "text/html";
        frame.body = "<html><body>frame</body></html>";
        m_http.setAnswer(QStringLiteral("/frame.html"), frame);
        testsupport::HttpFixture::Answer plain;
        plain.contentType = "text/html";
        plain.body = "<html><body>plain</body></html>";
        m_http.setAnswer(QStringLiteral("/plain.html"), plain);

        // Two documents that each ask the application with a reply callback.
        for (const char *name : {"first", "second"}) {
            testsupport::HttpFixture::Answer asking;
            asking.contentType = "text/html";
            // replace() works on the whole joined text, so /first.html calls hold with 'first' and
            // /second.html with 'second'. The test tells the held replies apart by that data.
            asking.body = QByteArray(R"(<html><head><script>)" + kWhenBridge + R"(
window.results = {};
whenBridge(function () {
  window.WebViewJavascriptBridge.callHandler('hold', 'NAME', function (answer) { window.results.answer = answer; });
});
</script></head><body></body></html>)").replace("NAME", name);
            m_http.setAnswer(QStringLiteral("/%1.html").arg(QLatin1String(name)), asking);
        }

        // A document that reads every text the page parses, as a page after a trusted one could.
        testsupport::HttpFixture::Answer spy;
        spy.contentType = "text/html";
        // The wrapper is in place before the body is parsed. The QWebChannel client reads incoming
        // messages with JSON.parse, so a reply sent to this document would leave its text in
        // window.seen, even if no callback waited for it.
        spy.body = R"(<html><head><script>
window.seen = [];
var realParse = JSON.parse;
JSON.parse = function (text) { window.seen.push(String(text)); return realParse.apply(this, arguments); };
</script></head><body>spy</body></html>)";
        m_http.setAnswer(QStringLiteral("/spy.html"), spy);

        // A page of this origin with a frame of another origin that tries to reach the bridge.
        QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        // The frame gets its own copy of the channel client, so a missing client cannot be the
        // reason why it fails to connect.
        QVERIFY(client.open(QIODevice::ReadOnly));
        testsupport::HttpFixture::Answer inner;
        inner.contentType = "text/html";
        // Given a transport, the frame would send a probe with the data 'frame' through any
        // channel object that has a send function. In either case it reports to its parent whether
        // it found the transport and the bridge, in that order: frame:false:false means neither.
        inner.body = "<html><body><script>" + client.readAll() + R"(
var hasTransport = typeof qt !== 'undefined' && !!qt.webChannelTransport;
if (hasTransport) {
  new QWebChannel(qt.webChannelTransport, function (channel) {
    for (var name in channel.objects) {
      if (channel.objects[name].send) channel.objects[name].send(JSON.stringify({ handlerName: 'probe', data: 'frame' }));
    }
  });
}
parent.postMessage('frame:' + hasTransport + ':' + !!window.WebViewJavascriptBridge, '*');
</script></body></html>)";
        m_http.setAnswer(QStringLiteral("/inner.html"), inner);
        testsupport::HttpFixture::Answer outer;
        outer.contentType = "text/html";
        // The message listener is added in the head, before the iframe exists, so the frame's
        // report cannot come too early. The main frame's own probe shows that the bridge works in
        // this document while the frame is refused.
        outer.body = QByteArray(R"(<html><head><script>)") + kWhenBridge + R"(
window.results = {};
window.addEventListener('message', function (event) { window.results.frame = String(event.data); });
whenBridge(function () {
  window.WebViewJavascriptBridge.callHandler('probe', 'main');
});
</script></head><body><iframe src="http://localhost:PORT/inner.html"></iframe></body></html>)";
        outer.body.replace("PORT", QByteArray::number(m_http.port()));
        m_http.setAnswer(QStringLiteral("/outer.html"), outer);

        testsupport::HttpFixture::Answer polling;
        polling.contentType = "text/html";
        // Calls every 10 ms for as long as the document lives, so messages are always under way
        // when a test loads the next address.
        polling.body = QByteArray(R"(<html><head><script>)") + kWhenBridge + R"(
whenBridge(function () {
  setInterval(function () { window.WebViewJavascriptBridge.callHandler('ping', 'old document'); }, 10);
});
</script></head><body></body></html>)";
        m_http.setAnswer(QStringLiteral("/polling.html"), polling);
        testsupport::HttpFixture::Answer slow;
        slow.contentType = "text/html";
        slow.body = QByteArray(R"(<html><head><script>)") + kWhenBridge + R"(
whenBridge(function () {
  window.WebViewJavascriptBridge.callHandler('ping', 'new document');
});
</script></head><body></body></html>)";
        // Keeps the old document shown while the new address is loading: at one call every 10 ms,
        // up to about 150 of its messages fall into that time.
        slow.delayMs = 1500;
        m_http.setAnswer(QStringLiteral("/slow.html"), slow);

        // A document whose own scripts run only after a slow script of its head has come, long
        // after its bridge could have connected.
        testsupport::HttpFixture::Answer lateScript;
        lateScript.contentType = "text/javascript";
        lateScript.body = "window.lateScriptRan = true;";
        // An external script in the head holds up the parser, so the inline script after it runs
        // at least this long after the document started.
        lateScript.delayMs = 1500;
        m_http.setAnswer(QStringLiteral("/late.js"), lateScript);
        testsupport::HttpFixture::Answer late;
        late.contentType = "text/html";
        // The inline script uses the bridge object at once, without whenBridge: the object must
        // exist by then, and the ready event must still reach a listener added this late. 'heard'
        // carries true only if /late.js ran first.
        late.body = R"(<html><head><script src="/late.js"></script><script>
window.results = {};
window.WebViewJavascriptBridge.registerHandler('pageEcho', function (data, reply) { reply({ echoed: data }); });
document.addEventListener('WebViewJavascriptBridgeReady', function () {
  window.WebViewJavascriptBridge.callHandler('heard', window.lateScriptRan === true);
});
</script></head><body></body></html>)";
        m_http.setAnswer(QStringLiteral("/late.html"), late);
    }

    // Both directions: data or none, reply or none, told apart on each side; replies come back;
    // the origin is the page's; messages arrive on the GUI thread.
    void pageAndAppTalk()
    {
        WebPage page;
        auto bridge = page.bridge();
        QHash<QString, Seen> seen;
        for (const QString &name : {QStringLiteral("withBoth"), QStringLiteral("dataOnly"), QStringLiteral("replyOnly"),
                                    QStringLiteral("nullData"), QStringLiteral("twice")}) {
            // Registered before the load, because the page calls as soon as its bridge is ready.
            bridge->registerHandler(name, [&seen, name](const QVariant &data, const Reply &reply) {
                seen.insert(name, {data, bool(reply), QThread::currentThread() == qApp->thread()});
                if (reply) {
                    reply(QVariantMap{{QStringLiteral("got"), name}});
                    // The page's 'twice' callback counts its answers, so a second one getting
                    // through would show there.
                    reply(QStringLiteral("second answer is dropped"));
                }
            });
        }
        QVERIFY(load(page, m_http.url(QStringLiteral("/page.html"))));
        // The hash is keyed by handler name, so 5 means that each handler was called, not merely
        // that five calls came.
        QVERIFY(testsupport::waitFor([&] { return seen.size() == 5; }, 10000));

        QCOMPARE(bridge->pageOrigin(), QUrl(QStringLiteral("http://") + m_http.hostAndPort()));

        const QVariantMap both = seen.value(QStringLiteral("withBoth")).data.toMap();
        QCOMPARE(both.value(QStringLiteral("n")).toLongLong(), 42);
        QCOMPARE(both.value(QStringLiteral("s")).toString(), QStringLiteral("x"));
        // A null inside an object must stay as a key with a null value, not disappear.
        QVERIFY(both.contains(QStringLiteral("z")));
        QCOMPARE(both.value(QStringLiteral("z")).typeId(), QMetaType::Nullptr);
        QCOMPARE(both.value(QStringLiteral("f")).toDouble(), 2.5);
        QVERIFY(seen.value(QStringLiteral("withBoth")).hasReply);
        QVERIFY(seen.value(QStringLiteral("withBoth")).onGuiThread);

        QCOMPARE(seen.value(QStringLiteral("dataOnly")).data.toList().size(), 2);
        QVERIFY(!seen.value(QStringLiteral("dataOnly")).hasReply);
        // No data and null data must differ: replyOnly gives an invalid variant, nullData a valid
        // one of type Nullptr.
        QVERIFY(!seen.value(QStringLiteral("replyOnly")).data.isValid());
        QVERIFY(seen.value(QStringLiteral("replyOnly")).hasReply);
        QVERIFY(seen.value(QStringLiteral("nullData")).data.isValid());
        QCOMPARE(seen.value(QStringLiteral("nullData")).data.typeId(), QMetaType::Nullptr);

        QCOMPARE(pageResult(page, QStringLiteral("withBoth")).toMap().value(QStringLiteral("got")).toString(),
                 QStringLiteral("withBoth"));
        QCOMPARE(pageResult(page, QStringLiteral("replyOnly")).toMap().value(QStringLiteral("got")).toString(),
                 QStringLiteral("replyOnly"));
        // Each answer adds one, so 2 would mean that the handler's second reply had reached the
        // page.
        QCOMPARE(pageResult(page, QStringLiteral("twice")).toInt(), 1);

        // App to page: with data and a reply, from the GUI thread and from another thread.
        QVariant answer;
        bool answeredOnGui = false;
        bridge->callHandler(QStringLiteral("pageEcho"), QVariantMap{{QStringLiteral("k"), 1}}, [&](const QVariant &value) {
            answer = value;
            answeredOnGui = QThread::currentThread() == qApp->thread();
        });
        QVERIFY(testsupport::waitFor([&] { return answer.isValid(); }, 10000));
        QCOMPARE(answer.toMap().value(QStringLiteral("echoed")).toMap().value(QStringLiteral("k")).toInt(), 1);
        QVERIFY(answeredOnGui);
        QCOMPARE(pageResult(page, QStringLiteral("pageEcho:{\"k\":1}")).toString(), QStringLiteral("function"));

        // Atomic because a callback run on a wrong thread would write it while this thread reads
        // it; the thread check inside then fails the test without a data race.
        std::atomic<bool> threadAnswered = false;
        std::thread worker([&] {
            // An invalid QVariant stands for no data: the page sees undefined and answers
            // 'nothing'.
            bridge->callHandler(QStringLiteral("pageEcho"), QVariant(), [&](const QVariant &value) {
                threadAnswered = value.toMap().value(QStringLiteral("echoed")).toString() == QLatin1String("nothing")
                                 && QThread::currentThread() == qApp->thread();
            });
            bridge->callHandler(QStringLiteral("pageEcho"), QStringLiteral("no reply"));
        });
        // The GUI thread handles no events during join(), so callHandler must return without
        // waiting for it; a blocking call would hang here.
        worker.join();
        QVERIFY(testsupport::waitFor([&] { return threadAnswered.load(); }, 10000));
        QCOMPARE(pageResult(page, QStringLiteral("pageEcho:undefined")).toString(), QStringLiteral("function"));
        // Without a callback on the application's side, the page's handler gets no reply function.
        QCOMPARE(pageResult(page, QStringLiteral("pageEcho:\"no reply\"")).toString(), QStringLiteral("undefined"));
    }

    // A page that holds the application's calls without ever answering: only the newest 256
    // keep waiting for their reply; an answer to an older one, coming later, finds no reply.
    void unansweredCallsAreCapped()
    {
        testsupport::HttpFixture::Answer holding;
        holding.contentType = "text/html";
        holding.body = QByteArray(R"(<html><head><script>)" + kWhenBridge + R"(
window.results = {}; window.held = [];
whenBridge(function () {
  window.WebViewJavascriptBridge.registerHandler('hold', function (data, reply) { window.held.push(reply); });
});
</script></head><body></body></html>)");
        m_http.setAnswer(QStringLiteral("/holding.html"), holding);
        WebPage page;
        auto bridge = page.bridge();
        QVERIFY(load(page, m_http.url(QStringLiteral("/holding.html"))));
        // With 300 calls and 256 places, calls 0 to 43 lose their reply and 44 to 299 keep theirs;
        // 300 - 256 = 44 is the oldest one still waiting.
        constexpr int kCalls = 300;
        QList<int> answered;
        for (int i = 0; i < kCalls; ++i)
            bridge->callHandler(QStringLiteral("hold"), i, [&answered, i](const QVariant &) { answered.append(i); });
        // The limit is on waiting replies, not on calls: all 300 still reach the page. Waiting for
        // the last also makes sure that the older replies have been given up before the page
        // answers.
        QVERIFY(testsupport::waitFor([&] { return eval(page, QStringLiteral("window.held.length")).toInt() == kCalls; }, 10000));
        // The page answers the oldest call, then the oldest still waiting, then the newest.
        eval(page, QStringLiteral("window.held[0]('late'); window.held[%1]('kept'); window.held[%2]('newest'); 1")
                       .arg(kCalls - 256)
                       .arg(kCalls - 1));
        // The answers come back in order: once the newest is in, the others have been handled.
        QVERIFY(testsupport::waitFor([&] { return answered.contains(kCalls - 1); }, 10000));
        // Comparing the whole list shows that call 0 got no answer and that 44 was answered before
        // 299.
        QCOMPARE(answered, (QList<int>{kCalls - 256, kCalls - 1}));
    }

    // A call made before the document has its bridge is delivered once it connects; a later
    // registration of a name replaces the earlier one.
    void earlyCallsWaitAndLaterRegistrationWins()
    {
        WebPage page;
        auto bridge = page.bridge();
        QStringList calls;
        bridge->registerHandler(QStringLiteral("withBoth"), [&](const QVariant &, const Reply &) { calls << "first"; });
        bridge->registerHandler(QStringLiteral("withBoth"), [&](const QVariant &, const Reply &) { calls << "second"; });
        QVariant answer;
        // Called before anything is loaded, so the call has to be kept until a document connects
        // and registers pageEcho.
        bridge->callHandler(QStringLiteral("pageEcho"), 7, [&](const QVariant &value) { answer = value; });
        QVERIFY(load(page, m_http.url(QStringLiteral("/page.html"))));
        QVERIFY(testsupport::waitFor([&] { return answer.isValid() && !calls.isEmpty(); }, 10000));
        // The exact list also shows that the replaced handler was not called alongside the new
        // one.
        QCOMPARE(calls, QStringList{QStringLiteral("second")});
        QCOMPARE(answer.toMap().value(QStringLiteral("echoed")).toInt(), 7);
    }

    // A document's scripts that run after its bridge connected still hear the ready event, and
    // a call the application made early waits for the handler those scripts register.
    void scriptsThatRunLateHearTheBridge()
    {
        WebPage page;
        auto bridge = page.bridge();
        QVariant heard;
        bridge->registerHandler(QStringLiteral("heard"), [&](const QVariant &data, const Reply &) { heard = data; });
        QVariant answer;
        // Has to wait for more than the connection: pageEcho is registered only once /late.js has
        // come, 1.5 seconds into the load.
        bridge->callHandler(QStringLiteral("pageEcho"), 7, [&](const QVariant &value) { answer = value; });
        QVERIFY(load(page, m_http.url(QStringLiteral("/late.html"))));
        QVERIFY(testsupport::waitFor([&] { return answer.isValid() && heard.isValid(); }, 10000));
        // True only if the ready event reached the listener after the late script had run.
        QCOMPARE(heard.toBool(), true);
        QCOMPARE(answer.toMap().value(QStringLiteral("echoed")).toInt(), 7);
    }

    // User scripts run at document start in the main frame only, after the bridge script;
    // removing them keeps the bridge. Evaluation gives values, and none for an unknown global.
    void userScriptsAndEvaluation()
    {
        // The page belongs to the view, so the reference below holds as long as the view does.
        WebView view;
        WebPage &page = *view.webPage();
        // Records three things: how often the script ran in this window, whether the bridge object
        // was there before it, and how far the document had come.
        page.addUserScript(QStringLiteral("window.userScriptRuns = (window.userScriptRuns || 0) + 1;"
                                          "window.sawBridge = !!window.WebViewJavascriptBridge;"
                                          "window.readyAtStart = document.readyState;"),
                           QStringLiteral("probe"));
        QCOMPARE(page.userScriptCount(), 1);
        QVERIFY(load(page, m_http.url(QStringLiteral("/page.html"))));
        QCOMPARE(eval(page, QStringLiteral("window.userScriptRuns")).toInt(), 1);
        QCOMPARE(eval(page, QStringLiteral("window.sawBridge")).toBool(), true);
        // 'loading' means that the script ran before the document was parsed.
        QCOMPARE(eval(page, QStringLiteral("window.readyAtStart")).toString(), QStringLiteral("loading"));
        // Waits for the frame first; otherwise the missing variable below could just mean that the
        // frame had not loaded yet. The frame is of the same origin, so the main frame's script
        // may look into it.
        QVERIFY(testsupport::waitFor(
            [&] { return eval(page, QStringLiteral("document.querySelector('iframe').contentDocument.readyState"))
                             .toString() == QLatin1String("complete"); },
            10000));
        QVERIFY(!eval(page, QStringLiteral("document.querySelector('iframe').contentWindow.userScriptRuns")).isValid());

        QVERIFY(!eval(page, QStringLiteral("someGlobalThatIsNotThere")).isValid());
        const QVariantMap object = eval(page, QStringLiteral("({a: 1, b: 'x'})")).toMap();
        QCOMPARE(object.value(QStringLiteral("b")).toString(), QStringLiteral("x"));

        page.removeAllUserScripts();
        QCOMPARE(page.userScriptCount(), 0);
        // Scripts already run in a document cannot be taken back, so the removal is checked on a
        // newly loaded one.
        QVERIFY(load(page, m_http.url(QStringLiteral("/plain.html"))));
        QVERIFY(!eval(page, QStringLiteral("window.userScriptRuns")).isValid());
        QCOMPARE(eval(page, QStringLiteral("typeof window.WebViewJavascriptBridge.callHandler")).toString(),
                 QStringLiteral("function"));

        // The shared evaluator answers from any thread, and with no result once the page is gone.
        auto evaluator = view.evaluator();
        QVariant fromThread;
        std::thread([&] { evaluator->evaluateJavaScript(QStringLiteral("6 * 7"), [&](const QVariant &v) { fromThread = v; }); })
            .join();
        QVERIFY(testsupport::waitFor([&] { return fromThread.isValid(); }, 10000));
        QCOMPARE(fromThread.toInt(), 42);
    }

    // An answer to a request of an earlier document is not delivered to the document that
    // replaced it, even where the new document waits for an answer of its own.
    void answersStayWithTheirDocument()
    {
        WebPage page;
        // A Reply may be kept and called after its handler has returned; this test holds them
        // across a load.
        QHash<QString, Reply> held;
        page.bridge()->registerHandler(QStringLiteral("hold"), [&](const QVariant &data, const Reply &reply) {
            held.insert(data.toString(), reply);
        });
        QVERIFY(load(page, m_http.url(QStringLiteral("/first.html"))));
        QVERIFY(testsupport::waitFor([&] { return held.contains(QStringLiteral("first")); }, 10000));
        QVERIFY(load(page, m_http.url(QStringLiteral("/second.html"))));
        QVERIFY(testsupport::waitFor([&] { return held.contains(QStringLiteral("second")); }, 10000));

        // Each document has made exactly one call, so an id counted afresh in each would be the
        // same for both, and an answer matched by such an id alone would land in the second
        // document's callback.
        held.value(QStringLiteral("first"))(QStringLiteral("meant for the first document"));
        // An answer that must not come cannot be waited for, so the test gives it a fixed time to
        // turn up.
        QTest::qWait(300);
        QVERIFY(!eval(page, QStringLiteral("window.results.answer")).isValid());
        // The second document's own callback must still be waiting after the dropped answer.
        held.value(QStringLiteral("second"))(QStringLiteral("for the second"));
        QCOMPARE(pageResult(page, QStringLiteral("answer")).toString(), QStringLiteral("for the second"));
    }

    // An answer made after the page moved on is dropped, not handed to the next document, which
    // could read it by wrapping JSON.parse; the same when the page moves to another address of
    // its own. The channel leaves nothing of the old document's for the new one either.
    void lateAnswersReachNoOtherDocument()
    {
        ConsolePage page;
        QList<Reply> held;
        page.bridge()->registerHandler(QStringLiteral("hold"), [&](const QVariant &, const Reply &reply) {
            held.append(reply);
        });
        int pings = 0;
        page.bridge()->registerHandler(QStringLiteral("ping"), [&](const QVariant &, const Reply &) { ++pings; });
        int changes = 0;
        // Counts document changes, so that the test can check below that the bridge noticed the
        // load of /spy.html.
        page.bridge()->observeDocumentChanges([&] { ++changes; });

        QVERIFY(load(page, m_http.url(QStringLiteral("/first.html"))));
        QVERIFY(testsupport::waitFor([&] { return held.size() == 1; }, 10000));
        QVERIFY(load(page, m_http.url(QStringLiteral("/polling.html"))));
        QVERIFY(testsupport::waitFor([&] { return pings > 2; }, 10000));
        // Many messages still on their way when the next document comes.
        const int changesBefore = changes;
        QSignalSpy finished(&page, &QWebEnginePage::loadFinished);
        // runJavaScript does not wait for the script, so the load starts at once and can overtake
        // many of the 2000 messages and their channel responses.
        page.runJavaScript(QStringLiteral("for (var i = 0; i < 2000; i++) window.WebViewJavascriptBridge.callHandler('ping', i);"));
        page.load(m_http.url(QStringLiteral("/spy.html")));
        QVERIFY(finished.wait(20000) && finished.last().first().toBool());
        QVERIFY(changes > changesBefore);
        // An answer could reach the new document only once its channel is connected; checked any
        // earlier, its absence would prove nothing.
        QVERIFY(testsupport::waitFor([&] { return eval(page, QStringLiteral("window.WebViewJavascriptBridge.isReady")).toBool(); }, 10000));

        // Answers the call of /first.html, two documents later.
        held.at(0)(QVariantMap{{QStringLiteral("accessToken"), QStringLiteral("SECRET-TOKEN")}});
        QTest::qWait(500);
        // indexOf gives -1 when no parsed text holds the token.
        QCOMPARE(eval(page, QStringLiteral("window.seen.join('|').indexOf('SECRET-TOKEN')")).toInt(), -1);
        // The channel client keeps its pending calls in execCallbacks, and a response with an id
        // that the document never used raises an error naming it. Such a line would mean that a
        // response meant for the old document had reached the new one.
        for (const QString &line : std::as_const(page.console))
            QVERIFY2(!line.contains(QStringLiteral("execCallbacks")), qPrintable(line));

        // Within one document: an address change of its own (history) also ends its answers.
        page.bridge()->registerHandler(QStringLiteral("hold"), [&](const QVariant &, const Reply &reply) {
            held.append(reply);
        });
        eval(page, QStringLiteral("window.WebViewJavascriptBridge.callHandler('hold', 1, function (a) { window.answer = a; }); 1"));
        QVERIFY(testsupport::waitFor([&] { return held.size() == 2; }, 10000));
        // pushState changes the address without loading, so the document and its waiting callback
        // live on, yet the held reply must end with the old address.
        eval(page, QStringLiteral("history.pushState({}, '', '/moved.html'); 1"));
        QVERIFY(testsupport::waitFor([&] { return page.url().path() == QLatin1String("/moved.html"); }, 10000));
        held.at(1)(QStringLiteral("SECRET-TWO"));
        QTest::qWait(300);
        // Still the same document, so its JSON.parse wrapper is in place and would have recorded
        // the answer.
        QCOMPARE(eval(page, QStringLiteral("window.seen.join('|').indexOf('SECRET-TWO')")).toInt(), -1);
    }

    // Only the main frame reaches the bridge: a frame of another origin finds no transport.
    void framesOfAnotherOriginCannotCall()
    {
        WebPage page;
        QStringList probes;
        page.bridge()->registerHandler(QStringLiteral("probe"), [&](const QVariant &data, const Reply &) {
            probes << data.toString();
        });
        QVERIFY(load(page, m_http.url(QStringLiteral("/outer.html"))));
        QCOMPARE(pageResult(page, QStringLiteral("frame")).toString(), QStringLiteral("frame:false:false"));
        QVERIFY(testsupport::waitFor([&] { return !probes.isEmpty(); }, 10000));
        // Leaves time for a probe from the frame, which may come later than the main frame's.
        QTest::qWait(300);
        QCOMPARE(probes, QStringList{QStringLiteral("main")});
        // Shows that the frame was really fetched, so its silence is not due to a failed load.
        QCOMPARE(m_http.requests(QStringLiteral("/inner.html")).size(), 1);
    }

    // While the page loads another address, messages of the document still shown never carry
    // the new address's origin; the new document's messages do, once it is there.
    void originIsTheSendingDocuments()
    {
        WebPage page;
        auto bridge = page.bridge();
        QList<QPair<QString, QUrl>> seen;
        bridge->registerHandler(QStringLiteral("ping"), [&](const QVariant &data, const Reply &) {
            // The origin is read inside the handler, because it must belong to the message being
            // delivered and may change with the next one.
            seen.append({data.toString(), bridge->pageOrigin()});
        });
        QVERIFY(load(page, m_http.url(QStringLiteral("/polling.html"))));
        QVERIFY(testsupport::waitFor([&] { return seen.size() > 3; }, 10000));
        const QUrl first = originOf(m_http.url());
        for (const auto &[who, origin] : std::as_const(seen))
            QCOMPARE(origin, first);

        // Only the host differs, so the same server gives the new document another origin.
        QUrl next = m_http.url(QStringLiteral("/slow.html"));
        next.setHost(QStringLiteral("localhost"));
        // Only messages delivered from the start of the new load on are judged below.
        seen.clear();
        page.load(next);
        QVERIFY(testsupport::waitFor([&] {
            return std::any_of(seen.begin(), seen.end(), [](const auto &s) { return s.first == QLatin1String("new document"); });
        }, 20000));
        for (const auto &[who, origin] : std::as_const(seen)) {
            // For the old document's messages, the check rules out only the new origin; it does
            // not ask for the old one.
            if (who == QLatin1String("old document")) {
                QVERIFY2(origin != originOf(next), "a message of the old document carried the new origin");
            } else {
                QCOMPARE(origin, originOf(next));
            }
        }
    }

    // The page dies at the end of the inner block while both shared handles live on.
    void handlesOutliveThePage()
    {
        std::shared_ptr<ScriptBridge> bridge;
        std::shared_ptr<ScriptEvaluator> evaluator;
        {
            WebPage page;
            bridge = page.bridge();
            evaluator = page.evaluator();
        }
        bridge->callHandler(QStringLiteral("x"), 1, [](const QVariant &) { QFAIL("no page, no answer"); });
        bool answered = false;
        // Starts out valid, so that an invalid value afterwards must have come from the callback.
        QVariant result = 1;
        evaluator->evaluateJavaScript(QStringLiteral("1"), [&](const QVariant &v) {
            answered = true;
            result = v;
        });
        // The evaluator must still answer without a page, or callers waiting for a result would
        // hang. The answer may come later, hence the wait.
        QVERIFY(testsupport::waitFor([&] { return answered; }));
        QVERIFY(!result.isValid());
        QVERIFY(bridge->pageOrigin().isEmpty());
    }
};

// The moc file is included below because the class with Q_OBJECT is defined in a source file, not
// a header.
TAVLO_WEB_TEST_MAIN(TestWebPage)
#include "tst_webpage.moc"
