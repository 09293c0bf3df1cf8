// The portal's fetch of the connected receiver's theme (PortalFirmwareTheme) against real
// receivers on loopback, whose service dictionaries name (or lack) a theme server, and a real
// HTTP server serving theme documents and images: the theme selected (3 or 2), the requests
// made and the test-mode alerts.
#include "Beamwright/KwDeviceController.h"
#include "Palettor/Classes/Palettor.h"
#include "Palettor/Classes/ThemePelmoro.h"
#include "Portal/PortalFirmwareTheme.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include <QJsonDocument>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <QtTest>
#include <atomic>
#include <thread>

using testsupport::HttpFixture;

namespace {

// A theme state no fetch ever selects, so that the end of a fetch shows.
constexpr int kUnsetTheme = 0;

// Polled by fetch(). It can only tell that a fetch has ended because fetch() first sets the theme
// to kUnsetTheme; a 2 or 3 left over from an earlier fetch would otherwise end the wait at once.
bool fetchEnded()
{
    // Read once, so that both comparisons judge the same value even if the fetch selects its theme
    // in between.
    const int id = Palettor::currentThemeID();
    return id == 2 || id == 3;
}

} // namespace

// A typical test serves its answers on m_server, calls connectReceiver() and then fetch(), and
// compares the theme ID, the recorded alerts and the requests. The theme ID, test mode, the alert
// presenter, the connected device and the stored md5 are process-wide, and init() resets only part
// of this, so the documents carry different md5 values (portaltheme1 to portaltheme4) to keep one
// test's result apart from another's.
class TestPortalTheme : public QObject
{
    Q_OBJECT

    std::unique_ptr<ReceiverFixture> m_rx;
    std::unique_ptr<HttpFixture> m_server;
    // Shared because the same object is handed to AlertPresenter::setCurrent while the tests go on
    // reading its records.
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    // The window expected under the alerts. It is compared by address in verifyDebugAlert(), and
    // as a QWidget member it needs the application object to exist before this class is
    // constructed.
    QWidget m_window;
    // Negative while no receiver has been started, or after a start that failed; connectReceiver()
    // then has nothing to stop.
    int m_receiver = -1;
    // Counts the receivers started, so that their names differ ("Summit 1", "Summit 2") and a
    // search by name cannot match an earlier one.
    int m_serial = 0;
    // Atomic, as is the flag below, because the getter that writes them is handed to code started
    // on a worker thread while the tests read them on the main thread.
    std::atomic<int> m_windowAsked{0};
    std::atomic<bool> m_windowAskedOffGui{false};

    // The returned getter captures this, so it must not be called after the test object is gone.
    // Besides giving the window, it records how often and from which thread it was asked.
    std::function<QWidget *()> windowGetter()
    {
        return [this]() -> QWidget * {
            ++m_windowAsked;
            // The flag is only ever raised here, so one call from a wrong thread stays visible
            // until the next init(), whatever later calls do.
            if (QThread::currentThread() != qApp->thread())
                m_windowAskedOffGui = true;
            return &m_window;
        };
    }

    // Connects to a new receiver whose service dictionary holds `themeServer` under the theme
    // server key (no such entry when null).
    bool connectReceiver(const QString &themeServer)
    {
        // The former receiver is stopped before its number is overwritten, since m_receiver is the
        // only handle to it kept here.
        if (m_receiver >= 0)
            m_rx->stop(m_receiver);
        QJsonObject services{{kRemoteServiceTavlo, kRemoteServiceEnable}};
        // Tests isNull and not isEmpty: an empty but non-null string is still inserted as an
        // entry, while a default QString leaves the key out. The key is spelled out here but
        // looked up below through kPortalThemeServerKey, so the final check also fails if the two
        // ever differ.
        if (!themeServer.isNull())
            services.insert(QStringLiteral("common.theme_customization_http_server"), themeServer);
        const QString name = QStringLiteral("Summit %1").arg(++m_serial);
        m_receiver = m_rx->start({{"name", name}, {"srcvers", "1.2.0"}, {"audio", false}, {"services", services}});
        if (m_receiver < 0) {
            qWarning() << "receiver did not start:" << m_rx->lastError();
            return false;
        }
        // Discovery is built for this one receiver, so it can only be set up once start() has
        // given its number.
        kitfixture::useDiscovery(kitfixture::unicastDiscovery(*m_rx, m_receiver));
        const KwDevicePtr device = kitfixture::discover(name, 10000);
        if (!device || !kitfixture::connectTo(device))
            return false;
        // The shared controller is asked again because updateFWTheme() is given no device, only a
        // window getter. Comparing the name makes sure the connected device is the new receiver
        // and not the one before it.
        const KwDevicePtr connected = KwDeviceController::sharedDeviceController().connectedDevice();
        if (!connected || connected->displayName() != name)
            return false;
        const auto dictionary = connected->bitmaskDictionary();
        // A missing dictionary gives an invalid entry, which counts as having no theme server.
        const QVariant entry = dictionary ? dictionary->value(kPortalThemeServerKey) : QVariant();
        // The absent case tests validity and not the text, because Qt compares a null string equal
        // to an empty one and an empty entry would then pass as no entry.
        return themeServer.isNull() ? !entry.isValid() : entry.toString() == themeServer;
    }

    // Serves a real PNG, so that an image downloaded from this path can also be decoded.
    void serveImage(const QString &path)
    {
        HttpFixture::Answer answer;
        answer.contentType = "image/png";
        answer.body = testsupport::pngBytes(QSize(8, 8), Qt::blue);
        m_server->setAnswer(path, answer);
    }

    void serveDocument(const QString &path, const QByteArray &contentType, const QByteArray &body,
                       int status = 200)
    {
        HttpFixture::Answer answer;
        answer.status = status;
        answer.contentType = contentType;
        answer.body = body;
        m_server->setAnswer(path, answer);
    }

    // A theme with just two images, at different depths: the audio function names its image
    // directly, the top left one sits under "image" and then "default". When their downloads fail,
    // these places show in the failure keys, as failedDownloads() expects.
    static QByteArray document(const QString &md5, const QString &audioImage, const QString &logoImage)
    {
        // QVariantMap sorts its keys, so the order written here is not the order in the served
        // JSON.
        const QVariantMap doc{
            {QStringLiteral("md5"), md5},
            {QStringLiteral("app_functions"),
             QVariantMap{{QStringLiteral("audio"), QVariantMap{{QStringLiteral("image"), audioImage},
                                                               {QStringLiteral("color"), QStringLiteral("112233")},
                                                               {QStringLiteral("hoverColor"), QStringLiteral("445566")}}}}},
            {QStringLiteral("left_top_rect_image"),
             QVariantMap{{QStringLiteral("image"), QVariantMap{{QStringLiteral("default"), logoImage}}}}},
        };
        return QJsonDocument::fromVariant(doc).toJson(QJsonDocument::Compact);
    }

    // Starts the fetch off the main thread (as the portal's connection handler may) and waits
    // until it has selected a theme.
    bool fetch()
    {
        // Must come before the worker starts, or it could overwrite the theme a quick fetch has
        // already selected.
        Palettor::setThemeID(kUnsetTheme);
        std::thread worker([getter = windowGetter()] { PortalFirmwareTheme::updateFWTheme(getter); });
        // The join only shows that updateFWTheme() has returned. The theme may be selected later,
        // so the end of the fetch is polled for separately.
        worker.join();
        return testsupport::waitFor(fetchEnded, 15000);
    }

    // Lets queued alerts arrive.
    static void settle() { QTest::qWait(300); }

    // A failing check here returns from this helper only. The failure is recorded, but the calling
    // test goes on with its next line.
    void verifyDebugAlert(const ui::ScriptedAlertPresenter::Record &record)
    {
        QVERIFY(record.isSheet);
        // Compares addresses: the sheet must belong to this very window.
        QCOMPARE(record.window.data(), &m_window);
        QVERIFY(record.alert.style == ui::AlertStyle::Informational);
        QCOMPARE(record.alert.buttons, QStringList{QStringLiteral("OK")});
        QVERIFY(record.alert.informativeText.isEmpty());
        QVERIFY(!m_windowAskedOffGui);
    }

private slots:
    // Runs once before all tests. The scripted presenter has to be in place before the first
    // fetch, so that alerts are recorded by it.
    void initTestCase()
    {
        m_rx = std::make_unique<ReceiverFixture>();
        m_server = std::make_unique<HttpFixture>();
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
        m_window.resize(400, 300);
        m_window.show();
    }

    void cleanupTestCase()
    {
        // The controller is reset while the receivers still exist, and only then are they
        // destroyed.
        KwDeviceController::sharedDeviceController().resetForTesting();
        m_rx.reset();
        ui::AlertPresenter::setCurrent(nullptr);
    }

    // QtTest calls this before each test function and, for tests with data, before each row, so a
    // row starts with no alerts or requests from the row before.
    void init()
    {
        // Switched on again each time because some tests turn it off and do not restore it.
        TavloSitesManager::setTestMode(true);
        // Has to run before the clear below: an alert delivered now is recorded and then dropped,
        // whereas in the other order it would count against the coming test.
        QCoreApplication::processEvents(); // alerts still queued by a failed test
        m_alerts->clear();
        m_server->clearRequests();
        m_windowAsked = 0;
        m_windowAskedOffGui = false;
    }

    // The texts of the alerts, word for word.
    void alertTexts()
    {
        QCOMPARE(PortalFirmwareTheme::invalidSourceText(QStringLiteral("abc")), QStringLiteral("Invalid theme source:abc"));
        QCOMPARE(PortalFirmwareTheme::responseErrorText(QStringLiteral("x")), QStringLiteral("Theme response error:x"));
        // The separator follows every key, the last one too, so two keys give "a , b , " and an
        // empty list leaves only the prefix. A plain join would lose the trailing separator.
        QCOMPARE(PortalFirmwareTheme::downloadFailText({QStringLiteral("a"), QStringLiteral("b")}),
                 QStringLiteral("Download Fail.a , b , "));
        QCOMPARE(PortalFirmwareTheme::downloadFailText({}), QStringLiteral("Download Fail."));
    }

    // No theme server in the service dictionary: theme 2 at once, silently, even in test mode.
    void noThemeServerSelectsTheme2Silently()
    {
        QVERIFY(connectReceiver(QString()));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 2);
        // That no alert comes can only be seen by giving a queued one time to arrive; an immediate
        // count of 0 would prove nothing.
        settle();
        QCOMPARE(m_alerts->count(), 0);
        QVERIFY(m_server->requests().isEmpty());
    }

    // An entry that is not a web address: "Invalid theme source:<entry>" in test mode; theme 2;
    // nothing fetched.
    void invalidThemeServer_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("words") << QStringLiteral("no theme here");
        // Well formed as a URL, so here the scheme has to be what gets it refused.
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/theme.json");
        QTest::newRow("empty") << QString(QLatin1String(""));
    }
    void invalidThemeServer()
    {
        QFETCH(QString, entry);
        QVERIFY(connectReceiver(entry));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 2);
        // Retried and not compared once, because the theme can be selected before the alert is
        // presented.
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Invalid theme source:") + entry);
        verifyDebugAlert(m_alerts->last());
        QVERIFY(m_server->requests().isEmpty());
    }

    // A "text/html" reply whose body is a JSON object is parsed like JSON: the images named
    // relative to the server download from it, and theme 3 is selected without an alert.
    void htmlReplyWithObjectSelectsTheme3()
    {
        serveImage(QStringLiteral("/img/audio.png"));
        serveImage(QStringLiteral("/img/logo.png"));
        // The second image has no leading slash. The request expected below is /img/logo.png and
        // not /fw/img/logo.png, so such names are taken from the root of the server and not from
        // the folder of the document.
        serveDocument(QStringLiteral("/fw/theme.html"), "text/html; charset=utf-8",
                      document(QStringLiteral("portaltheme1"), QStringLiteral("/img/audio.png"),
                               QStringLiteral("img/logo.png")));
        QVERIFY(connectReceiver(m_server->url(QStringLiteral("/fw/theme.html")).toString()));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 3);
        settle();
        QCOMPARE(m_alerts->count(), 0);

        const QList<HttpFixture::Request> documents = m_server->requests(QStringLiteral("/fw/theme.html"));
        QCOMPARE(documents.size(), 1);
        // The document is asked for plainly, with neither a body nor a query added to the address
        // the receiver gave.
        QCOMPARE(documents.first().method, QByteArray("GET"));
        QVERIFY(documents.first().body.isEmpty());
        QVERIFY(documents.first().query.isEmpty());
        QCOMPARE(m_server->requests(QStringLiteral("/img/audio.png")).size(), 1);
        QCOMPARE(m_server->requests(QStringLiteral("/img/logo.png")).size(), 1);
        // Success is more than the theme number: the document's md5 is now stored, and the top
        // left image can be loaded under the name the palette gives.
        QCOMPARE(ThemePelmoro::storedMd5(), QStringLiteral("portaltheme1"));
        QVERIFY(!Palettor::imageWithSouce(Palettor::sharedPalettor().LeftTopImageName()).isNull());
        QVERIFY(Palettor::checkValidity());
    }

    // Each fetch asks the server again, even when its reply allowed caching (the request
    // ignores any locally cached reply).
    void everyFetchAsksTheServer()
    {
        serveImage(QStringLiteral("/img/audio.png"));
        serveImage(QStringLiteral("/img/logo.png"));
        HttpFixture::Answer answer;
        answer.contentType = "application/json";
        answer.body = document(QStringLiteral("portaltheme2"), QStringLiteral("/img/audio.png"),
                               QStringLiteral("/img/logo.png"));
        // With max-age a caching client could answer the second fetch without any request, and
        // with the ETag it could send a conditional one. Two requests, neither with If-None-Match,
        // rule out both.
        answer.headers = {{"Cache-Control", "max-age=3600"}, {"ETag", "\"same\""}};
        m_server->setAnswer(QStringLiteral("/cached.json"), answer);
        QVERIFY(connectReceiver(m_server->url(QStringLiteral("/cached.json")).toString()));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 3);
        // fetch() resets the theme first, so the 3 checked next comes from this second run,
        // although the md5 is the one already stored.
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 3);
        QCOMPARE(m_server->requests(QStringLiteral("/cached.json")).size(), 2);
        for (const HttpFixture::Request &r : m_server->requests(QStringLiteral("/cached.json")))
            QVERIFY(!r.headers.contains("if-none-match"));
        settle();
        QCOMPARE(m_alerts->count(), 0);
    }

    // Replies that are empty or JSON but not an object: "Theme response error"; theme 2.
    void nonObjectReply_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        // The first three rows are valid JSON values of another kind than an object, under
        // different content types, so the kind of value is what fails and not the parsing.
        QTest::newRow("array") << QByteArray("application/json") << QByteArray("[1,2,3]");
        QTest::newRow("text plain number") << QByteArray("text/plain") << QByteArray("42");
        QTest::newRow("string") << QByteArray("text/html") << QByteArray("\"theme\"");
        QTest::newRow("empty") << QByteArray("application/json") << QByteArray();
    }
    void nonObjectReply()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        serveDocument(QStringLiteral("/odd.json"), contentType, body);
        QVERIFY(connectReceiver(m_server->url(QStringLiteral("/odd.json")).toString()));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 2);
        QTRY_COMPARE(m_alerts->count(), 1);
        // An exact match, with no colon or detail after it. This sets these replies apart from
        // failedRequest(), where an error text follows.
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Theme response error"));
        verifyDebugAlert(m_alerts->last());
        QCOMPARE(m_server->requests(QStringLiteral("/odd.json")).size(), 1);
    }

    // A failing request: "Theme response error:" with the error as the project prints it;
    // theme 2.
    void failedRequest_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // The body is a valid object, so the status alone makes this row fail.
        QTest::newRow("status 500") << QStringLiteral("/broken.json") << 500 << QByteArray("application/json")
                                    << QByteArray("{}") << QStringLiteral("HttpErrorDomain(4): HTTP status 500");
        // Status 0 means that failedRequest() registers no answer for the path, and the 404 of the
        // HTTP fixture is what the fetch sees.
        QTest::newRow("not found") << QStringLiteral("/unknown.json") << 0 << QByteArray() << QByteArray()
                                   << QStringLiteral("HttpErrorDomain(4): HTTP status 404");
        // The object is cut off after its first key, so parsing fails: error 5, where a bad status
        // gives 4.
        QTest::newRow("bad json") << QStringLiteral("/bad.json") << 200 << QByteArray("text/plain")
                                  << QByteArray("{\"md5\": ") << QStringLiteral("HttpErrorDomain(5)");
        // The body would parse as an object, so it is the image content type that is refused, with
        // the same code as broken JSON.
        QTest::newRow("picture") << QStringLiteral("/picture.png") << 200 << QByteArray("image/png")
                                 << QByteArray("{}") << QStringLiteral("HttpErrorDomain(5)");
    }
    void failedRequest()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        if (status)
            serveDocument(path, contentType, body, status);
        QVERIFY(connectReceiver(m_server->url(path).toString()));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 2);
        QTRY_COMPARE(m_alerts->count(), 1);
        const QString text = m_alerts->last().alert.messageText;
        // Only the start is compared, as the rows hold just the beginning of the error; any
        // further detail is allowed. It is printed on failure.
        QVERIFY2(text.startsWith(QStringLiteral("Theme response error:") + expected), qPrintable(text));
        verifyDebugAlert(m_alerts->last());
    }

    // A server that does not answer at all: the transport error, theme 2.
    void unreachableServer()
    {
        quint16 port = 0;
        {
            // Lives only to the end of this block. Its port was in use a moment ago and has no
            // listener once the fixture is destroyed.
            HttpFixture gone;
            port = gone.port();
        }
        QVERIFY(connectReceiver(QStringLiteral("http://127.0.0.1:%1/theme.json").arg(port)));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 2);
        QTRY_COMPARE(m_alerts->count(), 1);
        // Code 2 stands apart from the 4 of a bad status and the 5 of an unusable reply in
        // failedRequest().
        QVERIFY2(m_alerts->last().alert.messageText.startsWith(QStringLiteral("Theme response error:HttpErrorDomain(2)")),
                 qPrintable(m_alerts->last().alert.messageText));
    }

    // Two failed image downloads (a text/plain document): "Download Fail." directly followed by
    // each failure key and " , ", in the user info's order; theme 2; the downloads were tried.
    void failedDownloads()
    {
        // Nothing is served at the two image paths, so the document itself succeeds and only the
        // downloads fail.
        serveDocument(QStringLiteral("/plain/theme.txt"), "text/plain",
                      document(QStringLiteral("portaltheme3"), QStringLiteral("/img/gone1.png"),
                               QStringLiteral("/img/gone2.png")));
        // Taken before the fetch, so the check at the end holds whatever md5 earlier tests left
        // stored, or none.
        const QString before = ThemePelmoro::storedMd5();
        QVERIFY(connectReceiver(m_server->url(QStringLiteral("/plain/theme.txt")).toString()));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 2);
        QTRY_COMPARE(m_alerts->count(), 1);
        // A key joins the image's place in the theme with its file name: /img/gone1.png of the
        // audio function becomes function_audio_gone1.png. The top left image comes first although
        // it is the second argument of document().
        QCOMPARE(m_alerts->last().alert.messageText,
                 QStringLiteral("Download Fail.backgroundTopLeft_default_gone2.png , function_audio_gone1.png , "));
        verifyDebugAlert(m_alerts->last());
        QCOMPARE(m_server->requests(QStringLiteral("/img/gone1.png")).size(), 1);
        QCOMPARE(m_server->requests(QStringLiteral("/img/gone2.png")).size(), 1);
        // A theme with failed images replaces nothing: the one stored before stays stored.
        QVERIFY(ThemePelmoro::storedMd5() != QStringLiteral("portaltheme3"));
        QCOMPARE(ThemePelmoro::storedMd5(), before);
    }

    // Outside test mode the same failures end in theme 2 without any alert.
    void noAlertOutsideTestMode()
    {
        // Holds for the three failures below: an address that is no URL, a reply that is not an
        // object, and images that cannot be downloaded. The next init() switches test mode on
        // again.
        TavloSitesManager::setTestMode(false);
        QVERIFY(!TavloSitesManager::isTestMode());

        QVERIFY(connectReceiver(QStringLiteral("no theme here")));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 2);

        serveDocument(QStringLiteral("/quiet/array.json"), "application/json", "[]");
        QVERIFY(connectReceiver(m_server->url(QStringLiteral("/quiet/array.json")).toString()));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 2);

        serveDocument(QStringLiteral("/quiet/theme.json"), "application/json",
                      document(QStringLiteral("portaltheme4"), QStringLiteral("/img/gone3.png"),
                               QStringLiteral("/img/gone4.png")));
        QVERIFY(connectReceiver(m_server->url(QStringLiteral("/quiet/theme.json")).toString()));
        QVERIFY(fetch());
        QCOMPARE(Palettor::currentThemeID(), 2);
        // Shows that this fetch got as far as the downloads, so theme 2 came from their failure
        // and not from an earlier step.
        QCOMPARE(m_server->requests(QStringLiteral("/img/gone3.png")).size(), 1);

        // One wait at the end covers all three fetches, since the alert count is not cleared
        // between them.
        settle();
        QCOMPARE(m_alerts->count(), 0);
        // The getter was not called even once, so outside test mode the portal is not even asked
        // for its window.
        QCOMPARE(m_windowAsked.load(), 0);
    }

    // showDebugAlert on its own: a sheet on the given window in test mode (from any thread),
    // nothing outside it; a window gone meanwhile gives an application-modal alert.
    void showDebugAlert()
    {
        // The window is passed directly here, without the getter, and the call is made on a worker
        // thread that has ended before the alert is waited for.
        std::thread([this] { PortalFirmwareTheme::showDebugAlert(QStringLiteral("hello"), &m_window); }).join();
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("hello"));
        verifyDebugAlert(m_alerts->last());

        auto *transient = new QWidget;
        PortalFirmwareTheme::showDebugAlert(QStringLiteral("gone"), transient);
        // Deleted before control returns to the event loop, so the window is already gone when the
        // waiting below lets the alert arrive.
        delete transient;
        QTRY_COMPARE(m_alerts->count(), 2);
        // The record still says sheet; the null window is what tells this case from the first
        // alert.
        QVERIFY(m_alerts->last().isSheet);
        QVERIFY(!m_alerts->last().window);

        TavloSitesManager::setTestMode(false);
        PortalFirmwareTheme::showDebugAlert(QStringLiteral("quiet"), &m_window);
        settle();
        // Still the two alerts from above: the third call added none.
        QCOMPARE(m_alerts->count(), 2);
    }
};

// Comes after the class because it needs the full type. The moc output is included below it since
// a Q_OBJECT class defined in a .cpp file has no header for moc to process.
TAVLO_GUI_TEST_MAIN(TestPortalTheme)
#include "tst_portaltheme.moc"
