// The bridge in real Qt WebEngine pages: pages served or not by origin, scripts injected once
// by version, and the hidden page resolving a video page served on 127.0.0.1.
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "Quenrel/Pod/Classes/Core/OfflineAbathur.h"
#include "TavloSSOProxy/Classes/TavloChannelAPINode.h"
#include "WebTestMain.h"
#include "webview/WebPage.h"
#include <QSignalSpy>

namespace {

const QByteArray kAskingPage = R"(<html><head><script>
window.answers = [];
document.addEventListener('WebViewJavascriptBridgeReady', function () {
  window.WebViewJavascriptBridge.callHandler('getAppInfo', null, function (info) { window.answers.push(info.os); });
  window.WebViewJavascriptBridge.callHandler('getValueFromApp', { key: 'k' }, function (v) { window.answers.push(v.failed); });
});
</script></head><body></body></html>)";

} // namespace

class TestQuenrelWeb : public QObject
{
    Q_OBJECT

    testsupport::HttpFixture m_http;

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
    void initTestCase()
    {
        testsupport::HttpFixture::Answer asking;
        asking.contentType = "text/html";
        asking.body = kAskingPage;
        m_http.setAnswer("/asking.html", asking);
        testsupport::HttpFixture::Answer video;
        video.contentType = "text/html";
        video.body = "<html><head><title>Clip page</title></head><body>"
                     "<video poster=\"/poster.jpg\"><source src=\"/media/clip.mp4\" type=\"video/mp4\"></video>"
                     "</body></html>";
        m_http.setAnswer("/video.html", video);
        testsupport::HttpFixture::Answer plain;
        plain.contentType = "text/html";
        plain.body = "<html><body>nothing to play</body></html>";
        m_http.setAnswer("/plain.html", plain);
    }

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
                QCOMPARE(eval(page, "window.answers.join(',')").toString(), QStringLiteral("mac,no value"));
            } else {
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
        std::optional<std::optional<QString>> first, second;
        Abathur::injectVureJS(evaluator, [&](const std::optional<QString> &v) { first = v; });
        QVERIFY(testsupport::waitFor([&] { return first.has_value(); }, 10000));
        QVERIFY(first->has_value());
        QCOMPARE(**first, quenrel::vureVersion(Abathur::vureJS()));
        QCOMPARE(eval(page, "String(AbathurJavascriptUtility)").toString(), QStringLiteral("1"));
        QCOMPARE(eval(page, "typeof KwVure.mediaOfDocument").toString(), QStringLiteral("function"));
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
        QCOMPARE(result.value("src").toString(), m_http.url("/media/clip.mp4").toString());
        QCOMPARE(result.value("page").toString(), m_http.url("/video.html").toString());
        QCOMPARE(result.value("title").toString(), QStringLiteral("Clip page"));
        QCOMPARE(result.value("image").toString(), m_http.url("/poster.jpg").toString());

        done = false;
        offline->getSrcForVideoURL(m_http.url("/plain.html").toString(), VideoQuality::normal, false, [&](const QVariantMap &r) {
            result = r;
            done = true;
        });
        QVERIFY(testsupport::waitFor([&] { return done; }, 20000));
        QVERIFY(result.value("error").typeId() == QMetaType::QVariantMap);
    }
};

TAVLO_WEB_TEST_MAIN(TestQuenrelWeb)
#include "tst_web.moc"
