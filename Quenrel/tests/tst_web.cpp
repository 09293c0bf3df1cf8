// The bridge in real Qt WebEngine pages: pages served or not by origin, scripts injected once
// by version, and the hidden page resolving a video page served on 127.0.0.1.
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "Quenrel/Pod/Classes/Core/AbathurRequestManager.h"
#include "Quenrel/Pod/Classes/Core/OfflineAbathur.h"
#include "Quenrel/Pod/Classes/Core/QuenrelDictionary.h"
#include "TavloSSOProxy/Classes/TavloChannelAPINode.h"
#include "WebTestMain.h"
#include "core/DiskCache.h"
#include "core/NotificationCenter.h"
#include "webview/WebPage.h"
#include <QFile>
#include <QSignalSpy>

namespace {

// Asks the bridge two things as soon as it is ready: at once if it already is, otherwise on the
// ready event. The replies land in window.answers in the order they arrive, and window.asked turns
// true only after both calls were made, so a test can tell a page that got no reply from one whose
// script never asked.
const QByteArray kAskingPage = R"(<html><head><script>
window.answers = [];
window.asked = false;
function ask() {
  window.WebViewJavascriptBridge.callHandler('getAppInfo', null, function (info) { window.answers.push(info.os); });
  window.WebViewJavascriptBridge.callHandler('getValueFromApp', { key: 'k' }, function (v) { window.answers.push(v.failed); });
  window.asked = true;
}
if (window.WebViewJavascriptBridge && window.WebViewJavascriptBridge.isReady) ask();
else document.addEventListener('WebViewJavascriptBridgeReady', ask);
</script></head><body></body></html>)";

} // namespace

class TestQuenrelWeb : public QObject
{
    Q_OBJECT

    testsupport::HttpFixture m_http;

    // Turns the asynchronous evaluation into a plain return value by running waitFor until the
    // callback has stored the result, for at most 10 seconds. With no reply in that time the
    // caller gets an invalid QVariant, which reads as 0, false or an empty string.
    static QVariant eval(webview::WebPage &page, const QString &script)
    {
        QVariant result;
        bool done = false;
        page.evaluateJavaScript(script, [&](const QVariant &v) {
            result = v;
            done = true;
        });
        testsupport::waitFor([&] { return done; }, 10000);
        return result;
    }

private slots:
    // Qt Test runs this once before the test functions, so each of them finds the same pages on
    // the fixture.
    void initTestCase()
    {
        testsupport::HttpFixture::Answer asking;
        asking.contentType = "text/html";
        asking.body = kAskingPage;
        m_http.setAnswer("/asking.html", asking);
        testsupport::HttpFixture::Answer video;
        video.contentType = "text/html";
        // The poster and the source are root-relative on purpose: the hidden page test expects
        // them back as absolute URLs on the fixture's host and port.
        video.body = "<html><head><title>Clip page</title></head><body>"
                     "<video poster=\"/poster.jpg\"><source src=\"/media/clip.mp4\" type=\"video/mp4\"></video>"
                     "</body></html>";
        m_http.setAnswer("/video.html", video);
        testsupport::HttpFixture::Answer plain;
        plain.contentType = "text/html";
        plain.body = "<html><body>nothing to play</body></html>";
        m_http.setAnswer("/plain.html", plain);
        testsupport::HttpFixture::Answer several;
        several.contentType = "text/html";
        // Two media from different places, a meta tag in the head and an audio element in the
        // body, to check that both are collected, and in which order.
        several.body = "<html><head><title>Two</title>"
                       "<meta property=\"og:video\" content=\"/media/trailer.webm\"></head><body>"
                       "<audio src=\"/media/song.mp3\" title=\"Song\"></audio>"
                       "</body></html>";
        m_http.setAnswer("/several.html", several);
        testsupport::HttpFixture::Answer slow;
        slow.contentType = "text/plain";
        slow.body = "PRIVATE-BODY";
        // Long enough for the asking page to be replaced while its request is still open. The 2500
        // ms wait in lateProxyAnswerStaysWithItsPage has to stay longer than this.
        slow.delayMs = 1500;
        m_http.setAnswer("/slow", slow);
        testsupport::HttpFixture::Answer spy;
        spy.contentType = "text/html";
        // Wraps JSON.parse in the head, keeps each text handed to it in window.seen and then calls
        // the real function, so parsing still works. A bridge message parsed in this document
        // through JSON.parse leaves its text behind for the test to search.
        spy.body = R"(<html><head><script>
window.seen = [];
var realParse = JSON.parse;
JSON.parse = function (text) { window.seen.push(String(text)); return realParse.apply(this, arguments); };
</script></head><body>elsewhere</body></html>)";
        m_http.setAnswer("/spy.html", spy);
        // The proxied request and the hidden page tests fetch from the fixture on loopback, so its
        // port is registered before the first of them runs.
        AbathurRequestManager::setLoopbackPortsReachableForTesting({m_http.port()});
    }

    // A proxy answer that comes after the page moved on reaches no other document.
    void lateProxyAnswerStaysWithItsPage()
    {
        webview::WebPage page;
        // Nothing reads this variable again, but it has to stay: it holds the bridge object for
        // the length of the test, and being declared after the page it is destroyed before it.
        auto abathur = Abathur::create(page.bridge(), page.evaluator(), Quillo_Sites::production);
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        // The replacement is case-sensitive and changes each "URL" in the template, so the key
        // "url" survives. Another upper-case "URL" added to the script would be replaced as well.
        const QString asking = QStringLiteral(R"(<html><head><script>
function ask() {
  window.WebViewJavascriptBridge.callHandler('vure.httpGet', { url: 'URL' }, function (v) { window.answer = v; });
  window.asked = true;
}
if (window.WebViewJavascriptBridge && window.WebViewJavascriptBridge.isReady) ask();
else document.addEventListener('WebViewJavascriptBridgeReady', ask);
</script></head><body></body></html>)").replace("URL", m_http.url("/slow").toString());
        // With setHtml the document takes its origin from the base URL, so the page counts as the
        // production channel site without anything being fetched from there.
        page.setHtml(asking, QUrl(TavloChannelAPINode::productionHost() + "/channel/"));
        QVERIFY(loaded.wait(20000));
        // Wait until the fixture has really received the request. Leaving the page earlier could
        // let the test pass with no answer pending at all.
        QVERIFY(testsupport::waitFor([&] { return m_http.requests("/slow").size() == 1; }, 10000));
        loaded.clear();
        page.load(m_http.url("/spy.html"));
        QVERIFY(loaded.wait(20000));
        QTest::qWait(2500); // the slow answer has come and gone
        // Joining the texts allows one search over all of them; indexOf gives -1 when the private
        // body is in none.
        QCOMPARE(eval(page, "window.seen.join('|').indexOf('PRIVATE-BODY')").toInt(), -1);
        QVERIFY(eval(page, "window.answer === undefined").toBool());
    }

    // Loads the same asking page twice, first under the production channel origin and then from
    // the fixture's own origin, with a fresh page and bridge object each time.
    void servedOnlyToAllowedOrigins()
    {
        for (const bool allowed : {true, false}) {
            webview::WebPage page;
            auto abathur = Abathur::create(page.bridge(), page.evaluator(), Quillo_Sites::production);
            QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
            if (allowed)
                page.setHtml(QString::fromUtf8(kAskingPage), QUrl(TavloChannelAPINode::productionHost() + "/channel/"));
            else
                page.load(m_http.url("/asking.html"));
            QVERIFY(loaded.wait(20000));
            if (allowed) {
                QVERIFY(testsupport::waitFor([&] { return eval(page, "window.answers.length").toInt() == 2; }, 10000));
                // The entries follow the order of the calls: the os field of getAppInfo, then the
                // failed field of getValueFromApp, which reports that nothing is stored for the
                // key 'k'.
                QCOMPARE(eval(page, "window.answers.join(',')").toString(), QStringLiteral("mac,no value"));
            } else {
                // An empty list proves something only once the page has asked. So wait for
                // window.asked first, then leave 1.5 seconds in which an unwanted reply could
                // still show up.
                QVERIFY(testsupport::waitFor([&] { return eval(page, "window.asked").toBool(); }, 10000));
                QTest::qWait(1500);
                QCOMPARE(eval(page, "window.answers.length").toInt(), 0);
            }
        }
    }

    void scriptsInjectedOnceByVersion()
    {
        webview::WebPage page;
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.load(m_http.url("/plain.html"));
        QVERIFY(loaded.wait(20000));
        auto evaluator = page.evaluator();
        // The outer optional tells whether the callback has run, the inner one what it reported:
        // the injected version, or nothing when no injection took place.
        std::optional<std::optional<QString>> first, second;
        Abathur::injectVureJS(evaluator, [&](const std::optional<QString> &v) { first = v; });
        QVERIFY(testsupport::waitFor([&] { return first.has_value(); }, 10000));
        QVERIFY(first->has_value());
        QCOMPARE(**first, quenrel::vureVersion(Abathur::vureJS()));
        QCOMPARE(eval(page, "String(AbathurJavascriptUtility)").toString(), QStringLiteral("1"));
        QCOMPARE(eval(page, "typeof KwVure.mediaOfDocument").toString(), QStringLiteral("function"));
        // The page has not been reloaded, so the script from the first call is still there and
        // this call must report an empty inner value.
        Abathur::injectVureJS(evaluator, [&](const std::optional<QString> &v) { second = v; });
        QVERIFY(testsupport::waitFor([&] { return second.has_value(); }, 10000));
        QVERIFY(!second->has_value());
    }

    void hiddenPageResolvesAVideoPage()
    {
        auto offline = Abathur::offlineAbathur(Quillo_Sites::production);
        QVariantMap result;
        bool done = false;
        offline->getSrcForVideoURL(m_http.url("/video.html").toString(), VideoQuality::normal, true, [&](const QVariantMap &r) {
            result = r;
            done = true;
        });
        QVERIFY(testsupport::waitFor([&] { return done; }, 20000));
        // Read as a player reads it: no error, and the first entry's source to play.
        QuenrelDictionary reply(result);
        QVERIFY(!reply.proxyError());
        // The root-relative source has been resolved against the address of the video page.
        QCOMPARE(reply.firstObjectSrc(), std::optional<QString>(m_http.url("/media/clip.mp4").toString()));
        QCOMPARE(reply.totolItem(), 1);
        const QVariantList entries = reply.playlist().value_or(QVariantList());
        QVERIFY(!entries.isEmpty());
        const QuenrelDictionary entry(entries.first());
        QCOMPARE(entry.videoPageString(), std::optional<QString>(m_http.url("/video.html").toString()));
        QCOMPARE(entry.videoTitle(), std::optional<QString>(QStringLiteral("Clip page")));
        QCOMPARE(entry.videoImageURLString(), std::optional<QString>(m_http.url("/poster.jpg").toString()));

        // Without this reset the next waitFor would return at once and the checks would read the
        // previous result.
        done = false;
        offline->getSrcForVideoURL(m_http.url("/several.html").toString(), VideoQuality::normal, false, [&](const QVariantMap &r) {
            result = r;
            done = true;
        });
        QVERIFY(testsupport::waitFor([&] { return done; }, 20000));
        reply = QuenrelDictionary(result);
        QCOMPARE(reply.totolItem(), 2);
        const QVariantList items = reply.playlist().value_or(QVariantList());
        QStringList sources, kinds;
        for (const QVariant &item : items) {
            sources << QuenrelDictionary(item).videoSrcString().value_or(QString());
            kinds << QuenrelDictionary(item).videoSourceType().value_or(QString());
        }
        // The audio element is listed before the meta tag's video, although the meta tag comes
        // first in the document.
        QCOMPARE(sources, (QStringList{m_http.url("/media/song.mp3").toString(), m_http.url("/media/trailer.webm").toString()}));
        QCOMPARE(kinds, (QStringList{"audio", "video"}));

        done = false;
        offline->getSrcForVideoURL(m_http.url("/plain.html").toString(), VideoQuality::normal, false, [&](const QVariantMap &r) {
            result = r;
            done = true;
        });
        QVERIFY(testsupport::waitFor([&] { return done; }, 20000));
        // A page without media still calls back, with an error in the reply, so a caller is not
        // left waiting.
        QVERIFY(QuenrelDictionary(result).proxyError().has_value());
    }

    // A newer cached script reaches every hidden page alive: the script is replaced and the
    // placeholder reloaded. A notification from another object changes nothing.
    void hiddenPagesFollowTheScriptUpdate()
    {
        // Start without a cached script, so that the version read below as builtIn is the one from
        // the resource.
        Abathur::removeCacheVureJavascript();
        // The factory's result is cast without a run-time check, to reach webPage(). Two instances
        // share the production site and one uses the test site, so the update is checked across
        // both.
        auto first = std::static_pointer_cast<OfflineAbathur>(Abathur::offlineAbathur(Quillo_Sites::production));
        auto second = std::static_pointer_cast<OfflineAbathur>(Abathur::offlineAbathur(Quillo_Sites::test));
        auto third = std::static_pointer_cast<OfflineAbathur>(Abathur::offlineAbathur(Quillo_Sites::production));
        for (const auto &offline : {first, second, third}) {
            // typeof gives "undefined" instead of throwing while the script has not run yet, so
            // the page can be polled safely.
            QVERIFY(testsupport::waitFor([&] { return eval(*offline->webPage(), "typeof KW_JS_VERSION").toString() == "string"; }, 20000));
            QCOMPARE(offline->webPage()->url(), Abathur::offlinePageBaseURL());
            QCOMPARE(offline->webPage()->userScriptCount(), 1);
        }
        const QString builtIn = eval(*first->webPage(), "KW_JS_VERSION").toString();
        QCOMPARE(eval(*second->webPage(), "KW_JS_VERSION").toString(), builtIn);

        QFile resource(":/Quenrel/detect_dynamic_video.js");
        QVERIFY(resource.open(QIODevice::ReadOnly));
        const QString version = quenrel::vureVersion(QString::fromUtf8(resource.readAll()));
        // The first QFile stands at its end after readAll, so a second one reads the text again.
        QFile again(":/Quenrel/detect_dynamic_video.js");
        QVERIFY(again.open(QIODevice::ReadOnly));
        QString newer = QString::fromUtf8(again.readAll());
        // Only the version marker changes; the rest stays a working script. If the marker's
        // spelling in the resource differed, nothing would be replaced and the wait for 9.9.9
        // below would time out.
        newer.replace("KW_JAVASCRIPT_VERSION: " + version, "KW_JAVASCRIPT_VERSION: 9.9.9");
        core::DiskCache::defaultCache().setString(Abathur::JavascriptCacheKey, newer);

        QSignalSpy firstLoads(first->webPage(), &QWebEnginePage::loadFinished);
        QSignalSpy secondLoads(second->webPage(), &QWebEnginePage::loadFinished);
        // Only the address matters: it is a sender different from Abathur::classObject().
        static const char other = 0;
        core::NotificationCenter::defaultCenter().post(Abathur::VureJavascriptUpdateNotification, &other);
        QTest::qWait(500);
        QCOMPARE(firstLoads.size(), 0);
        QCOMPARE(eval(*first->webPage(), "KW_JS_VERSION").toString(), builtIn);

        third.reset(); // its observer goes with it
        // The cache already holds the 9.9.9 script at this point, so the pages that react find the
        // newer text.
        core::NotificationCenter::defaultCenter().post(Abathur::VureJavascriptUpdateNotification, Abathur::classObject());
        for (const auto &offline : {first, second}) {
            QVERIFY(testsupport::waitFor(
                [&] { return eval(*offline->webPage(), "KW_JS_VERSION").toString() == "KW_JAVASCRIPT_VERSION: 9.9.9"; }, 20000));
            // Still one, so the new script took the old one's place instead of being added beside
            // it.
            QCOMPARE(offline->webPage()->userScriptCount(), 1);
            QCOMPARE(offline->webPage()->url(), Abathur::offlinePageBaseURL());
        }
        // Exactly one load since the spies were created: the foreign notification caused none and
        // the real one caused a single reload.
        QCOMPARE(firstLoads.size(), 1);
        QCOMPARE(secondLoads.size(), 1);

        // The reloaded page still answers.
        bool done = false;
        QVariantMap result;
        first->getSrcForVideoURL(m_http.url("/video.html").toString(), VideoQuality::normal, true, [&](const QVariantMap &r) {
            result = r;
            done = true;
        });
        QVERIFY(testsupport::waitFor([&] { return done; }, 20000));
        QCOMPARE(QuenrelDictionary(result).firstObjectSrc(), std::optional<QString>(m_http.url("/media/clip.mp4").toString()));
        // Take the altered script out of the shared default cache, so that later users do not pick
        // up version 9.9.9.
        Abathur::removeCacheVureJavascript();
    }
};

// The test class is defined in a source file, so its generated meta-object code has to be included
// below, after the class.
TAVLO_WEB_TEST_MAIN(TestQuenrelWeb)
#include "tst_web.moc"
