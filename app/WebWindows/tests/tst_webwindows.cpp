// Web windows in real pages served on 127.0.0.1: set-up, the diversion of playlists, media
// links and application links, the address field, page dialogs, the board front end, the
// sign-in relay, the role message and leaving the window.
#include "Shell/KwSubViewIdentifiers.h"
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "WebWindows/KwDivertWebWindowController.h"
#include "WebWindows/KwDownloadWindowController.h"
#include "WebWindowsTestSupport.h"
#include "HostControl/KwHostControlController.h"
#include "WebWindows/PortalWebWindows.h"
#include <QMainWindow>
#include <QSet>
#include "core/AppInfo.h"
#include "core/NotificationCenter.h"
#include "ui/Alert.h"
#include <QJsonDocument>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QLabel>
#include <csignal>
#include <sys/types.h>
#include <QSignalSpy>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEngineHistory>

using wwtest::eval;
using wwtest::html;
using wwtest::players;

namespace {


// Percent-encoding keeps quotes, braces and spaces out of the link: {"a" becomes %7B%22a%22. It
// also encodes the single quote, which clickLink() needs because it puts the address between
// single quotes.
QString playlistCallback(const QByteArray &json)
{
    return QStringLiteral("kw-kv-callback:") + QString::fromLatin1(json.toPercentEncoding());
}

} // namespace

// Most tests open a window on a fixture page, act through page script or the controller, and then
// wait for the result, because page, bridge and network answers arrive through the event loop. A
// window that was not left by the test is deleted by it.
class TestWebWindows : public QObject
{
    Q_OBJECT

    testsupport::HttpFixture m_http;
    // Installed once for all tests and emptied by init(), so a count always refers to the running
    // test.
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    // Log of the host control hooks in call order, as "add" or "remove" with the controller's
    // address as a number. A number can still be compared after the controller is gone.
    QStringList m_hostControl;

    // A diverting window on `path`, its load finished.
    KwDivertWebWindowController *openWindow(const QString &path, int *dismissed = nullptr)
    {
        // The controller ends itself when its window is left, so callers keep it in a QPointer and
        // delete it only if it was not left.
        auto *window = KwDivertWebWindowController::newWebviewWindowController(
            m_http.url(path), false, [dismissed] {
                // The counter is optional. When given, it must outlive the window, because the
                // block writes through the pointer at the time of leaving.
                if (dismissed)
                    ++*dismissed;
            });
        // The spy is attached before the event loop runs again, because wait() reports only
        // signals that arrive while it is waiting.
        QSignalSpy finished(window, &KwWebWindowController::pageDidFinishLoad);
        window->window()->show();
        if (!finished.wait(15000))
            qWarning() << "page did not finish loading:" << path;
        // A load that takes over 15 seconds only warns, and the caller still gets the window; its
        // own checks then decide.
        return window;
    }

    // Evaluates the condition again and again for up to 10 seconds. It must be an expression, and
    // anything that does not convert to true, such as undefined, counts as not yet.
    static bool waitForPage(KwWebWindowController &window, const QString &condition)
    {
        return testsupport::waitFor([&] { return eval(window, condition).toBool(); }, 10000);
    }

    static void clickLink(KwWebWindowController &window, const QString &href)
    {
        // Clicks a real anchor, so the page navigates as it would for a link. The address goes
        // between single quotes in the script and so must hold no single quote or backslash. There
        // is a single arg() call, so escapes such as %22 in the address are inserted untouched.
        eval(window, QStringLiteral("(function(){var a=document.createElement('a');a.href=%1;"
                                    "document.body.appendChild(a);a.click();return true;})()")
                         .arg(QStringLiteral("'") + href + QStringLiteral("'")));
    }

private slots:
    void initTestCase()
    {
        wwtest::pointMakerHostsAt(m_http);
        m_http.setAnswer("/page.html", html(wwtest::kRecordingPage));
        // The body is no movie: the diversion goes by the answer's type and never has to decode
        // it.
        m_http.setAnswer("/media/clip.mp4", html("not really a movie", "video/mp4"));
        // Ends in .mp4 like the others but is answered as HTML, with a charset after the type, so
        // neither the ending nor a plain comparison with "text/html" is enough to judge it.
        m_http.setAnswer("/media/page.mp4", html("<html><body>a page</body></html>", "text/html; charset=utf-8"));
        m_http.setAnswer("/media/abcd.mp4", html("x", "video/mp4"));
        m_http.setAnswer("/media/sixteen_chars.mp4", html("x", "video/mp4"));
        m_http.setAnswer("/live/stream.m3u8", html("#EXTM3U", "application/vnd.apple.mpegurl"));
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
        // The hooks capture this test object, so cleanupTestCase() has to take them away again.
        KwWebWindowHostControl::setHooks(
            [this](KwWebWindowController *w) { m_hostControl << QStringLiteral("add %1").arg(quintptr(w)); },
            [this](KwWebWindowController *w) { m_hostControl << QStringLiteral("remove %1").arg(quintptr(w)); });
    }

    void init()
    {
        // A fresh fake player for each test and data row, so that the numbers made and destroyed
        // count from zero.
        wwtest::installFakePlayer();
        m_alerts->clear();
        m_hostControl.clear();
    }

    void setUpLoadsThePageWithBothBridgeUsers()
    {
        int dismissed = 0;
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html", &dismissed);
        QVERIFY(window->isWindowLoaded());
        QVERIFY(window->abathur());
        QVERIFY(window->ssoProxy());
        QCOMPARE(window->addressField()->text(), m_http.url("/page.html").toString());
        QCOMPARE(window->window()->objectName(), QStringLiteral("KwWebWindow"));
        QCOMPARE(window->window()->centralWidget(), window->windowTargetView());
        QCOMPARE(window->webview()->parentWidget(), window->windowTargetView());
        // Both limits have the height 22, which fixes it, while the width may range from 200 to
        // 1000.
        QCOMPARE(window->addressBarContainerView()->minimumSize(), QSize(200, 22));
        QCOMPARE(window->addressBarContainerView()->maximumSize(), QSize(1000, 22));
        QVERIFY(window->textFieldToolbarItem()->isVisible());
        // The whole log is compared: one add for this controller, and no remove while the window
        // is open.
        QCOMPARE(m_hostControl, QStringList{QStringLiteral("add %1").arg(quintptr(window.data()))});
        for (const char *id : {"mainWindow", "goBack", "goForward", "refreshStop", "addressTextField"})
            QVERIFY2(window->toolbarItem(id), qPrintable(id));
        QVERIFY(window->toolbarItem("mainWindow")->isEnabled());
        // The first page has nothing before it in the history, so only the way back to the main
        // window is enabled.
        QVERIFY(!window->toolbarItem("goBack")->isEnabled());
        QCOMPARE(window->toolbarItem("refreshStop")->property("imageName").toString(), QStringLiteral("refresh"));
        // The page scripts and the board front end went in after the load.
        QVERIFY(waitForPage(*window, "typeof window.ZyBoardApp === 'object' && ZyBoardAppProxyVersion.length > 0"));
        window->setIsAddressFieldHidden(true);
        QVERIFY(!window->textFieldToolbarItem()->isVisible());

        // Leaving: the page goes, the dismiss block runs once and the controller ends.
        const quintptr address = quintptr(window.data());
        // Collects the senders of resumeDisplay, which must stay empty here.
        QList<const void *> resumed;
        const auto token = core::NotificationCenter::defaultCenter().addObserver(
            "resumeDisplay", [&](const core::Notification &n) { resumed << n.object; });
        // Called twice on purpose: the second call must neither run the dismiss block again nor
        // touch a controller that is already ending.
        window->mainWindow(nullptr);
        window->mainWindow(nullptr);
        QCOMPARE(dismissed, 1);
        // The controller is deleted later from the event loop, not inside mainWindow(), which is
        // why the second call above still had an object to reach.
        QVERIFY(testsupport::waitFor([&] { return window.isNull(); }));
        core::NotificationCenter::defaultCenter().removeObserver(token);
        QVERIFY(resumed.isEmpty()); // nothing was being captured
        // The QPointer is null by now, so the address noted before leaving identifies the
        // controller in the log.
        QCOMPARE(m_hostControl.last(), QStringLiteral("remove %1").arg(address));
    }

    void closeButtonLeavesTheWindow()
    {
        int dismissed = 0;
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html", &dismissed);
        // close() returns false because the close event is refused, yet the dismiss block has
        // already run by the time it returns. The controller itself follows later.
        QVERIFY(!window->window()->close()); // refused: the window is left instead
        QCOMPARE(dismissed, 1);
        QVERIFY(testsupport::waitFor([&] { return window.isNull(); }));
    }

    void boardEndLeavesTheWindowAndAPageBoardIsKept()
    {
        int dismissed = 0;
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html", &dismissed);
        // The board object and the bridge come up at their own times after the load; both are
        // awaited before the page script uses the board.
        QVERIFY(waitForPage(*window, "typeof window.ZyBoardApp === 'object' && window.bridgeUp === true"));
        // The trailing "true" gives the script a simple value to return in place of whatever the
        // call returns.
        eval(*window, "window.ZyBoardApp.endZyBoard(); true");
        QVERIFY(testsupport::waitFor([&] { return dismissed == 1; }, 10000));
        QVERIFY(testsupport::waitFor([&] { return window.isNull(); }));

        // A page with a board of its own gets none of ours.
        m_http.setAnswer("/ownboard.html", html("<html><head><script>var ZyBoardAppProxyVersion = 'page-9';"
                                                "</script></head><body></body></html>"));
        QPointer<KwDivertWebWindowController> own = openWindow("/ownboard.html");
        // That something does not appear cannot be waited for as a condition, so a late board gets
        // a fixed time to show up.
        QTest::qWait(300);
        // The page's own ZyBoardAppProxyVersion is what keeps the board away; without it the
        // object would be there, as in the first half of this test.
        QCOMPARE(eval(*own, "typeof window.ZyBoardApp").toString(), QStringLiteral("undefined"));
        delete own.data();
    }

    void playlistCallbacksPlayInTheEmbeddedPlayer()
    {
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html");
        // Four entries of which three are usable: the bare string is dropped. start_index 2 counts
        // in the filtered list, where A, B and C are 0, 1 and 2, so it selects C, although C is at
        // 3 in the array sent.
        const QByteArray first = "{\"playlist\":[{\"src\":\"http://127.0.0.1:1/a.mp4\",\"page\":\"http://127.0.0.1:1/a\",\"title\":\"A\"},"
                                 "{\"src\":\"http://127.0.0.1:1/b.mp4\",\"title\":\"B\"},\"not an item\","
                                 "{\"page\":\"http://127.0.0.1:1/c\",\"title\":\"C\"}],\"start_index\":2}";
        clickLink(*window, playlistCallback(first));
        QVERIFY(testsupport::waitFor([&] { return players().made == 1 && window->viewController(); }));
        // The order matters as well as the values: the list has to be handed over before the index
        // that points into it.
        QCOMPARE(players().calls, (QStringList{"video:1", "local:0", "playlist:3", "index:2"}));
        QCOMPARE(players().index, 2);
        QCOMPARE(players().playlist[2].title, QStringLiteral("C"));
        // C came with a page but no src, so it is kept with an empty media address and the page to
        // play it from.
        QVERIFY(players().playlist[2].mediaURL.isEmpty());
        QCOMPARE(players().playlist[2].webPageURL, QUrl("http://127.0.0.1:1/c"));
        // The item also carries the dictionary it was made from, not just the fields read out of
        // it.
        QCOMPARE(players().playlist[0].userInfo.value("title").toString(), QStringLiteral("A"));
        QCOMPARE(window->viewController(), players().lastView.data());
        // The web view is only hidden, so the page survives and can return as it was. Its
        // navigation buttons are off meanwhile, and the way to the main window stays open.
        QVERIFY(window->webview()->isHidden());
        QVERIFY(!window->toolbarItem("refreshStop")->isEnabled());
        QVERIFY(!window->toolbarItem("goBack")->isEnabled());
        QVERIFY(window->toolbarItem("mainWindow")->isEnabled());
        // The page that asked is still the one shown in the address field's history: no load.
        QCOMPARE(window->webPage()->url(), m_http.url("/page.html"));

        // A second playlist while the player shows replaces its list and plays at once.
        players().calls.clear();
        // Goes straight to playMedia() with parsed data, without a link. No start_index is given,
        // so the index below is 0.
        window->playMedia(QJsonDocument::fromJson("{\"playlist\":[{\"src\":\"http://127.0.0.1:1/z.mp4\"}]}").toVariant());
        QVERIFY(testsupport::waitFor([&] { return players().calls.contains("play"); }));
        // The player is reused, so it gets no "video" or "local" set-up again, but it does get an
        // explicit "play", which the first playlist did not need.
        QCOMPARE(players().calls, (QStringList{"playlist:1", "index:0", "play"}));
        QCOMPARE(players().made, 1);

        // The player going back drops it and shows the page again.
        window->showViewController(kWindowedSubViewPortalGrid, players().lastView);
        // Both are awaited, because the window must let go of the view and the player must really
        // be destroyed, not just put out of sight.
        QVERIFY(testsupport::waitFor([&] { return players().destroyed == 1 && !window->viewController(); }));
        QVERIFY(!window->playerViewController());
        QVERIFY(!window->webview()->isHidden());
        // The button is awaited rather than read at once, since its state may follow a moment
        // after the page is shown.
        QVERIFY(testsupport::waitFor([&] { return window->toolbarItem("refreshStop")->isEnabled(); }));
        delete window.data();
    }

    void invalidPlaylistCallbacksPlayNothing_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("bad JSON") << QByteArray("{\"playlist\":[");
        QTest::newRow("no array") << QByteArray("{\"playlist\":{\"src\":\"http://127.0.0.1:1/a.mp4\"}}");
        // The array is valid but none of its entries is a dictionary, so the filtered list is
        // empty and no player is made.
        QTest::newRow("no items") << QByteArray("{\"playlist\":[\"a\", 1, null]}");
        // The item itself would do, but the outermost value has to be a dictionary with a
        // "playlist" key.
        QTest::newRow("not a dictionary") << QByteArray("[{\"src\":\"http://127.0.0.1:1/a.mp4\"}]");
    }

    void invalidPlaylistCallbacksPlayNothing()
    {
        QFETCH(QByteArray, json);
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html");
        clickLink(*window, playlistCallback(json));
        // Nothing is expected to happen, so the test gives a wrong reaction half a second to
        // appear before it checks.
        QTest::qWait(500);
        QCOMPARE(players().made, 0);
        QCOMPARE(window->webPage()->url(), m_http.url("/page.html")); // still ignored as a navigation
        delete window.data();
    }

    void mediaLinksAreDivertedUnlessThePageIsHtml_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("diverted");
        QTest::addColumn<QString>("title");
        // clip.mp4 has 8 characters, like abcd.mp4 in the next row, and gets an empty title. The
        // longer names below, from the 11 characters of stream.m3u8 on, are used as titles
        // themselves.
        QTest::newRow("movie") << "/media/clip.mp4" << true << QString();
        QTest::newRow("8-character name: no title") << "/media/abcd.mp4" << true << QString();
        QTest::newRow("16-character name: its title") << "/media/sixteen_chars.mp4" << true << "sixteen_chars.mp4";
        QTest::newRow("playlist") << "/live/stream.m3u8" << true << "stream.m3u8";
        // The one row that is not diverted: the type in the answer outweighs the .mp4 ending.
        QTest::newRow("HTML with a charset") << "/media/page.mp4" << false << QString();
        // Without an answer the type stays unknown, and the link's ending is enough to play it.
        QTest::newRow("HEAD fails") << "/media/missing-host.mp4" << true << "missing-host.mp4";
    }

    void mediaLinksAreDivertedUnlessThePageIsHtml()
    {
        QFETCH(QString, path);
        QFETCH(bool, diverted);
        QFETCH(QString, title);
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html");
        QUrl target = m_http.url(path);
        if (path.contains("missing-host"))
            target.setPort(1); // nothing listens: the HEAD request fails
        // Drops what the fixture recorded while the window was opened, so the method check below
        // sees this link's requests.
        m_http.clearRequests();
        clickLink(*window, target.toString());
        if (diverted) {
            QVERIFY(testsupport::waitFor([&] { return players().made == 1; }, 10000));
            QCOMPARE(players().playlist.size(), 1);
            const KwWebWindowPlaylistItem item = players().playlist.first();
            QCOMPARE(item.mediaURL, target);
            QCOMPARE(item.title, title);
            // The main-frame link showed itself in the address field first.
            QCOMPARE(item.webPageURL, target);
            // The link was turned into playback and the page's own navigation was refused, so the
            // page is still the one that was opened.
            QCOMPARE(window->webPage()->url(), m_http.url("/page.html"));
        } else {
            // An HTML answer lets the link load as an ordinary page, and no player is made for it.
            QVERIFY(testsupport::waitFor([&] { return window->webPage()->url() == target; }, 10000));
            QCOMPARE(players().made, 0);
        }
        // That row's request goes to port 1 and never reaches the fixture, so there is nothing
        // recorded to look at.
        if (!path.contains("missing-host")) {
            QVERIFY(!m_http.requests(path).isEmpty());
            // The first request must be the HEAD: the type is asked for before anything is loaded
            // or played.
            QCOMPARE(m_http.requests(path).first().method, QByteArray("HEAD"));
        }
        delete window.data();
    }

    // A media link's HEAD request runs in the background: the page stays usable meanwhile.
    // Going elsewhere (another page, back) or leaving the window cancels it: nothing is played
    // or loaded when its answer would have come; a left window goes at once.
    void mediaLinkQuestionRunsInTheBackground_data()
    {
        QTest::addColumn<QString>("then");
        QTest::newRow("another page") << "page";
        QTest::newRow("back") << "back";
        QTest::newRow("left") << "leave";
    }

    void mediaLinkQuestionRunsInTheBackground()
    {
        QFETCH(QString, then);
        testsupport::HttpFixture::Answer slow = html("x", "video/mp4");
        // The three times in this test hang together: 2500 ms of delay is more than the 2000 ms
        // allowed for the checks before the answer and less than the 3000 ms waited at the end.
        // Change one and the others have to follow.
        slow.delayMs = 2500;
        m_http.setAnswer("/media/slow-answer.mp4", slow);
        m_http.setAnswer("/other.html", html(wwtest::kRecordingPage));
        int dismissed = 0;
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html", &dismissed);
        // Going back needs an earlier entry in the history, so this case loads a second page first
        // and returns to /page.html.
        if (then == QLatin1String("back")) {
            // Loaded as the address field does (a link clicked by a script without a user's
            // gesture would leave a history entry that going back skips).
            window->webPage()->load(m_http.url("/other.html"));
            QVERIFY(testsupport::waitFor([&] { return window->webPage()->url() == m_http.url("/other.html"); }, 10000));
            // The address changes when the new page is taken on, before it has finished loading,
            // so the ready state is awaited too.
            QVERIFY(waitForPage(*window, QStringLiteral("document.readyState === 'complete'")));
        }
        m_http.clearRequests();
        QElapsedTimer clock;
        clock.start();
        clickLink(*window, m_http.url("/media/slow-answer.mp4").toString());
        QVERIFY(testsupport::waitFor([&] { return window->isCheckingMediaLink(); }, 5000));
        // The request has reached the fixture, so from here on there really is an answer on its
        // way that must be ignored later.
        QVERIFY(testsupport::waitFor([&] { return m_http.requests("/media/slow-answer.mp4").size() == 1; }, 5000));
        // The page answers while the question runs.
        QCOMPARE(eval(*window, QStringLiteral("1 + 1")).toInt(), 2);
        // A window that waited for the answer would hold the script for the full 2500 ms, so less
        // than 2000 ms shows that it did not.
        QVERIFY2(clock.elapsed() < 2000, "the page was held while the link was asked about");
        if (then == QLatin1String("page")) {
            clickLink(*window, m_http.url("/other.html").toString());
            QVERIFY(testsupport::waitFor([&] { return window->webPage()->url() == m_http.url("/other.html"); }, 10000));
            // Navigating elsewhere has already ended the check, well before the answer could have
            // done so.
            QVERIFY(!window->isCheckingMediaLink());
        } else if (then == QLatin1String("back")) {
            window->goBack(nullptr);
            QVERIFY(testsupport::waitFor([&] { return window->webPage()->url() == m_http.url("/page.html"); }, 10000));
            QVERIFY(!window->isCheckingMediaLink());
        } else {
            // Guarded separately, because the controller can no longer be asked for its view once
            // it is gone. Both must disappear within 2 seconds, so an outstanding request may not
            // keep them alive.
            QPointer<QWebEngineView> view = window->webview();
            window->mainWindow(nullptr);
            QVERIFY(testsupport::waitFor([&] { return window.isNull() && view.isNull(); }, 2000));
            QCOMPARE(dismissed, 1);
        }
        // The wait starts after the request was sent and is longer than the delay, so the answer's
        // moment has passed in every case.
        QTest::qWait(3000); // past the time the answer comes
        QCOMPARE(players().made, 0);
        // In the "leave" case the window is null here, and the delete below then does nothing.
        if (window)
            QVERIFY(window->webPage()->url() != m_http.url("/media/slow-answer.mp4"));
        delete window.data();
    }

    // The page's process ends (it failed to start, or died): the window says it cannot show the
    // page, and the application goes on.
    void pageProcessEndingIsTold()
    {
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html");
        // Pages run in a process of their own, so it can be ended without harming the test. The
        // pid must be checked first: kill() with 0 would address the test's own process group.
        const qint64 pid = window->webPage()->renderProcessPid();
        QVERIFY(pid > 0);
        // SIGKILL cannot be caught or ignored, so the process is certain to end. The 0 says only
        // that the signal was sent; its effect is awaited below.
        QVERIFY(::kill(pid_t(pid), SIGKILL) == 0);
        // The label does not exist until a failure occurs, so the pointer is tested before its
        // visibility.
        QVERIFY(testsupport::waitFor([&] { return window->pageFailedLabel() && window->pageFailedLabel()->isVisible(); },
                                     10000));
        QCOMPARE(window->pageFailedLabel()->text(), QStringLiteral("This page cannot be shown."));
        QVERIFY(window->webview()->isHidden());
        delete window.data();
    }

    // A web engine that cannot start ends the process it starts in. Shown in child runs of this
    // program whose engine cannot find its helper process, which makes it abort as it starts
    // (as refusing its sandbox as root ends it): the application lives on and each web window
    // says it cannot show the page. With an engine that starts, a window opened while the
    // check runs gets its page once the check answered.
    void webEngineThatCannotStart_data()
    {
        QTest::addColumn<QString>("child");
        QTest::addColumn<QString>("processPath");
        // Each row names a test function of this class, which the child process runs on its own,
        // and the helper path for it.
        QTest::newRow("engine fails") << QStringLiteral("engineFailsChild")
                                      << QStringLiteral("/nonexistent/QtWebEngineProcess");
        // An empty path means that the variable is left unset and the engine finds its helper as
        // usual.
        QTest::newRow("engine starts") << QStringLiteral("engineStartsChild") << QString();
    }
    void webEngineThatCannotStart()
    {
        QFETCH(QString, child);
        QFETCH(QString, processPath);
        // The variable marks the child run; without it the two child functions skip themselves.
        QHash<QString, QString> env { { QStringLiteral("TAVLO_WEB_ENGINE_CHECK_CHILD"), QStringLiteral("1") } };
        if (!processPath.isEmpty())
            env.insert(QStringLiteral("QTWEBENGINEPROCESS_PATH"), processPath);
        QString output;
        // The child's output becomes the failure message, as its checks cannot be seen from here
        // otherwise.
        QVERIFY2(testsupport::passesInChild(child, env, &output), qPrintable(output));
    }

    void engineFailsChild()
    {
        // QtTest runs every private slot, so this one is also called in an ordinary run. There it
        // must step aside, because its expectations hold only with the broken helper path set by
        // the parent.
        if (!qEnvironmentVariableIsSet("TAVLO_WEB_ENGINE_CHECK_CHILD"))
            QSKIP("run by webEngineThatCannotStart in a child process");
        webview::EngineCheck &check = webview::EngineCheck::instance();
        check.start();
        // The check answers through the event loop; the macro keeps it running and allows 30
        // seconds.
        QTRY_VERIFY_WITH_TIMEOUT(check.state() != webview::EngineCheck::State::Checking, 30000);
        QCOMPARE(check.state(), webview::EngineCheck::State::Failed);
        int dismissed = 0;
        // Two windows one after the other, since the failure must hold for each window and not
        // just the first. The dismiss counter goes from 1 to 2.
        for (int i = 0; i < 2; ++i) {
            QPointer<KwDivertWebWindowController> window = KwDivertWebWindowController::newWebviewWindowController(
                m_http.url("/page.html"), false, [&dismissed] { ++dismissed; });
            window->window()->show();
            // No view or page is ever made, so code that uses the controller must be ready for
            // null from both.
            QVERIFY(!window->webview());
            QVERIFY(!window->webPage());
            QVERIFY(window->pageFailedLabel());
            QVERIFY(window->pageFailedLabel()->isVisible());
            QCOMPARE(window->pageFailedLabel()->text(), QStringLiteral("This page cannot be shown."));
            QVERIFY(window->toolbarItem("mainWindow")->isEnabled());
            // Leaving works without a page too: the dismiss block runs at once and the controller
            // goes a little later.
            window->mainWindow(nullptr);
            QCOMPARE(dismissed, i + 1);
            QTRY_VERIFY(!window);
        }
    }

    void engineStartsChild()
    {
        if (!qEnvironmentVariableIsSet("TAVLO_WEB_ENGINE_CHECK_CHILD"))
            QSKIP("run by webEngineThatCannotStart in a child process");
        webview::EngineCheck &check = webview::EngineCheck::instance();
        check.start();
        QPointer<KwDivertWebWindowController> window = KwDivertWebWindowController::newWebviewWindowController(
            m_http.url("/page.html"), false, {});
        // The spy has to exist before the event loop turns, because the page load begins once the
        // check has answered.
        QSignalSpy finished(window.data(), &KwWebWindowController::pageDidFinishLoad);
        window->window()->show();
        // Nothing has run the event loop since start(), so the check cannot have answered yet.
        // This and the next two lines must stay ahead of the wait below.
        QCOMPARE(check.state(), webview::EngineCheck::State::Checking);
        QVERIFY(!window->webview());
        QVERIFY(!window->abathur());
        // This one wait covers both the check and the page load that follows it.
        QVERIFY(finished.wait(30000));
        QCOMPARE(check.state(), webview::EngineCheck::State::Usable);
        // The signal's first argument tells whether the load succeeded; a failed load would also
        // have ended the wait.
        QCOMPARE(finished.first().first().toBool(), true);
        QVERIFY(window->webview() && window->webview()->isVisible());
        QVERIFY(window->abathur());
        // The address was given before a view existed, so it must have been kept until the page
        // could be loaded.
        QCOMPARE(window->addressField()->text(), m_http.url("/page.html").toString());
        QVERIFY(!window->pageFailedLabel());
        delete window.data();
    }

    void applicationLinks()
    {
        int dismissed = 0;
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html", &dismissed);
        // Under an authority other than "summit" even a known command such as "back" has no
        // effect.
        clickLink(*window, "tavlo://elsewhere/back");
        QTest::qWait(400);
        QCOMPARE(dismissed, 0);
        QVERIFY(!window.isNull());

        // A download link without a usable address shows the sheet idle until it is cancelled.
        clickLink(*window, "tavlo://summit/download?url=");
        QVERIFY(testsupport::waitFor([&] { return window->downloadWindowController() != nullptr; }));
        // Kept to tell this sheet from the one that replaces it further down.
        KwDownloadWindowController *sheet = window->downloadWindowController();
        QVERIFY(sheet->isSheetBegun());
        QVERIFY(!sheet->hasEnded());
        QVERIFY(!sheet->isDownloading());
        QVERIFY(sheet->window()->isVisible());
        sheet->cancel();
        // Cancelling gives 0, and as it is no failure, no alert appears.
        QCOMPARE(sheet->returnCode(), std::optional<int>(0));
        QCOMPARE(m_alerts->count(), 0);

        // A download link: its decoded "url" value, corrected (here: no scheme), is saved in the
        // Downloads folder; the same link under another authority does nothing.
        testsupport::HttpFixture::Answer file = html("file body", "application/octet-stream");
        m_http.setAnswer("/files/linked.bin", file);
        const QString address = m_http.hostAndPort() + QStringLiteral("/files/linked.bin");
        // Encoding turns the colon and slashes of the address into %3A and %2F, so it stays one
        // value of the "url" parameter.
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(address));
        m_http.clearRequests();
        clickLink(*window, "tavlo://elsewhere/download?url=" + encoded);
        QTest::qWait(400);
        // The same pointer means that no new sheet was made for the other authority.
        QCOMPARE(window->downloadWindowController(), sheet);
        clickLink(*window, "tavlo://summit/download?url=" + encoded);
        // The pointer is compared first because the earlier sheet has ended too, and hasEnded()
        // alone would be satisfied by it. From here on the old pointer serves only as an address
        // to compare.
        QVERIFY(testsupport::waitFor([&] {
            return window->downloadWindowController() != sheet && window->downloadWindowController()->hasEnded();
        }, 10000));
        KwDownloadWindowController *saved = window->downloadWindowController();
        // The missing scheme was filled in as http before the download began.
        QCOMPARE(saved->URL(), QUrl("http://" + address));
        QCOMPARE(saved->returnCode(), std::optional<int>(KwDownloadWindowController::kSheetReturnSaved));
        QFile savedFile(saved->destinationPath());
        QVERIFY(savedFile.open(QIODevice::ReadOnly));
        QCOMPARE(savedFile.readAll(), QByteArray("file body"));
        QCOMPARE(QFileInfo(savedFile).dir().absolutePath(),
                 QDir(KwDownloadWindowController::downloadFolder().toLocalFile()).absolutePath());
        // The folder is not cleared between the tests of this class, so the file is removed here;
        // a leftover would make a later download take a numbered name.
        savedFile.remove();
        QCOMPARE(m_alerts->count(), 0);

        clickLink(*window, "tavlo://summit/back");
        QVERIFY(testsupport::waitFor([&] { return dismissed == 1; }));
        QVERIFY(testsupport::waitFor([&] { return window.isNull(); }));
    }

    // Links that open a new window go through the same diversion as any other.
    void newWindowLinksAreDiverted()
    {
        int dismissed = 0;
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html", &dismissed);
        // Does the same as clickLink() except for target='_blank', which makes the engine ask for
        // a new window instead of navigating this one.
        const auto clickNewWindowLink = [&](const QString &href) {
            eval(*window, QStringLiteral("(function(){var a=document.createElement('a');a.href=%1;a.target='_blank';"
                                         "document.body.appendChild(a);a.click();return true;})()")
                              .arg(QStringLiteral("'") + href + QStringLiteral("'")));
        };
        clickNewWindowLink(playlistCallback("{\"playlist\":[{\"src\":\"http://127.0.0.1:1/n.mp4\",\"title\":\"N\"}]}"));
        QVERIFY(testsupport::waitFor([&] { return players().made == 1; }, 10000));
        // value(0) gives an empty item when the list is empty, so the comparison fails cleanly
        // instead of reading past the end.
        QCOMPARE(players().playlist.value(0).title, QStringLiteral("N"));
        QCOMPARE(window->webPage()->url(), m_http.url("/page.html"));
        clickNewWindowLink(QStringLiteral("tavlo://summit/back"));
        QVERIFY(testsupport::waitFor([&] { return dismissed == 1; }, 10000));
        QVERIFY(testsupport::waitFor([&] { return window.isNull(); }));
    }

    void addressFieldTurnsTextIntoAddresses_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("china");
        QTest::addColumn<QString>("loaded");
        // Text with a space is a search, and the space is sent as %20. The second column picks the
        // search service, whose query key is "q" or "wd".
        QTest::newRow("two words, global") << "two words" << false << "http://www.google.com/m?q=two%20words";
        QTest::newRow("two words, China") << "two words" << true << "http://www.baidu.com/s?wd=two%20words";
        // A dot and no space are enough here for an address, which only gets the missing scheme.
        QTest::newRow("bare domain") << "example.com/path" << false << "http://example.com/path";
        QTest::newRow("https kept") << "https://example.com/" << false << "https://example.com/";
        // A bare "&" would end the value, and the search would be for "AT" alone; as %26 it stays
        // part of the text.
        QTest::newRow("ampersand searched") << "AT&T" << false << "http://www.google.com/m?q=AT%26T";
        // A bare "#" would start a fragment and cut the rest off the query; it goes as %23.
        QTest::newRow("hash searched") << "c# tips" << false << "http://www.google.com/m?q=c%23%20tips";
    }

    void addressFieldTurnsTextIntoAddresses()
    {
        QFETCH(QString, typed);
        QFETCH(bool, china);
        QFETCH(QString, loaded);
        const QUrl url = KwWebWindowController::urlForEnteredText(typed, china);
        // Fully encoded, because the default form of toString() may show some escapes decoded and
        // hide the difference being tested.
        QCOMPARE(url.toString(QUrl::FullyEncoded), loaded);
        // Decoding the value again must give back exactly what was typed; of the rows above, this
        // applies to "AT&T".
        if (typed.contains('&'))
            QCOMPARE(QUrlQuery(url).queryItemValue("q", QUrl::FullyDecoded), typed);
    }

    void addressFieldLoadsTheSearch()
    {
        // Both search hosts point at the fixture, since which of them is used depends on a region
        // that this test does not set. The two paths /m and /s are likewise both accepted.
        core::UserDefaults::standard().setObject(KwWebWindowController::kSearchHostGlobalKey, m_http.hostAndPort());
        core::UserDefaults::standard().setObject(KwWebWindowController::kSearchHostChinaKey, m_http.hostAndPort());
        m_http.setAnswer("/m", html("<html><body>results</body></html>"));
        m_http.setAnswer("/s", html("<html><body>results</body></html>"));
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html");
        m_http.clearRequests();
        window->addressField()->setText("two words");
        window->didEnterURL();
        QVERIFY(testsupport::waitFor([&] {
            return !m_http.requests("/m").isEmpty() || !m_http.requests("/s").isEmpty();
        }, 10000));
        // Whichever service was asked, its request comes first in the joined list; the wait above
        // made sure that it is not empty.
        const auto requests = m_http.requests("/m") + m_http.requests("/s");
        // Checked from the equals sign on, so that both "q=two%20words" and "wd=two%20words" pass.
        QVERIFY(requests.first().query.endsWith("=two%20words"));
        QVERIFY(window->addressField()->text().startsWith("http://" + m_http.hostAndPort()));
        delete window.data();
        // An empty QVariant takes the test's hosts out again, so later tests do not search on the
        // fixture.
        core::UserDefaults::standard().setObject(KwWebWindowController::kSearchHostGlobalKey, QVariant());
        core::UserDefaults::standard().setObject(KwWebWindowController::kSearchHostChinaKey, QVariant());
    }

    void pageDialogs()
    {
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html");
        // The answer is queued beforehand, because confirm() holds the page script until it is
        // answered and eval() cannot return before that.
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        // The first button, OK, becomes true in the page, and the second, Cancel, becomes false.
        QCOMPARE(eval(*window, "confirm('Really?')").toBool(), true);
        m_alerts->addAnswer(ui::AlertSecondButtonReturn);
        QCOMPARE(eval(*window, "confirm('Really?')").toBool(), false);
        QCOMPARE(m_alerts->count(), 2);
        const ui::Alert confirm = m_alerts->last().alert;
        QCOMPARE(confirm.messageText, QStringLiteral("Warning"));
        QCOMPARE(confirm.informativeText, QStringLiteral("Really?"));
        QCOMPARE(confirm.buttons, (QStringList{"OK", "Cancel"}));
        QCOMPARE(confirm.style, ui::AlertStyle::Informational);

        // An alert has nothing to decide, so no answer is queued. Its text is the message itself,
        // whereas a confirm puts its text below the heading "Warning".
        eval(*window, "alert('Hello'); true");
        QCOMPARE(m_alerts->count(), 3);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Hello"));
        QCOMPARE(m_alerts->last().alert.buttons, QStringList{"OK"});

        // A page opening a window loads in place.
        m_http.setAnswer("/opened.html", html("<html><body>opened</body></html>"));
        eval(*window, QStringLiteral("window.open('%1'); true").arg(m_http.url("/opened.html").toString()));
        QVERIFY(testsupport::waitFor([&] { return window->webPage()->url() == m_http.url("/opened.html"); }, 10000));
        // ... after the page that opened it, which Back returns to; so does a link for a new tab.
        QVERIFY(testsupport::waitFor([&] { return window->toolbarItem("goBack")->isEnabled(); }, 10000));
        // The page must be back at the first address before the second way of opening is tried,
        // otherwise the wait after it would pass at once on the old address.
        window->goBack();
        QVERIFY(testsupport::waitFor([&] { return window->webPage()->url() == m_http.url("/page.html"); }, 10000));
        eval(*window, QStringLiteral("(function(){var a=document.createElement('a');a.href='%1';a.target='_blank';"
                                     "document.body.appendChild(a);a.click();return true;})()")
                          .arg(m_http.url("/opened.html").toString()));
        QVERIFY(testsupport::waitFor([&] { return window->webPage()->url() == m_http.url("/opened.html"); }, 10000));
        QVERIFY(window->webview()->history()->canGoBack());
        // The link for a new tab added its page after the one it was clicked on and did not
        // replace that entry.
        QCOMPARE(window->webview()->history()->backItem().url(), m_http.url("/page.html"));
        delete window.data();
    }

    void roleChangesReachThePage()
    {
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html");
        // The role message travels over the bridge, so the page's end of it has to be up first.
        QVERIFY(waitForPage(*window, "window.bridgeUp === true"));
        // The call goes through the listener interface, the way a role change is announced, and
        // needs no real conference.
        static_cast<KwHostControlListener *>(window.data())->hostControlRoleDidChange(&KwHostControlController::sharedInstance());
        // Without a conference this sender is no host.
        QVERIFY(waitForPage(*window, "window.roles.length === 1 && window.roles[0] === 'guest'"));
        delete window.data();
    }

    void signInRelay()
    {
        core::AppInfo::setOverride("TavloSSOEnable", true);
        // If the override has no effect, the sign-in parts cannot be tested, and the test is
        // skipped rather than failed.
        if (!core::AppInfo::isTavloSSOEnable())
            QSKIP("the sign-in switch cannot be set here");
        // The handler reads this by reference at each request, so changing it switches between
        // refused and accepted exchanges.
        int statusTrue = 1;
        // The reply repeats the token it was asked with, so "s2" gives "ugc-for-s2" and each
        // stored value can be traced to its sign-in.
        m_http.setHandler("/ugc/api/auth/login", [&statusTrue](const testsupport::HttpFixture::Request &r) {
            testsupport::HttpFixture::Answer a;
            const QString token = QUrlQuery(r.query).queryItemValue("token");
            a.body = QStringLiteral("{\"status\":%1,\"token\":\"ugc-for-%2\"}")
                         .arg(statusTrue ? "true" : "false", token)
                         .toUtf8();
            return a;
        });
        m_http.setJson("/ugc/api/user/profile", "{\"status\":false}");
        TavloSSOSharedData data(TavloSitesManager::CloudAPINode());
        // Starts signed out, whatever an earlier run has stored.
        data.setUgcToken(std::nullopt);

        int dismissed = 0;
        QPointer<KwDivertWebWindowController> window = openWindow("/page.html", &dismissed);
        // A refused exchange changes nothing.
        statusTrue = 0;
        // closeCurrentTab is set, yet the window must stay, because closing depends on the
        // exchange being accepted.
        window->tavloSSOUserSignIn(nullptr, QVariantMap{{"ssoToken", "s1"}, {"closeCurrentTab", true}});
        QVERIFY(testsupport::waitFor([&] { return m_http.requests("/ugc/api/auth/login").size() == 1; }));
        // The fixture has seen the request, but the reply still has to travel back and be handled;
        // only then does an unchanged token mean anything.
        QTest::qWait(300);
        QCOMPARE(data.ugcToken(), std::nullopt);
        QCOMPARE(dismissed, 0);

        // An accepted one stores the token; the page's data that is no dictionary counts as empty.
        statusTrue = 1;
        window->tavloSSOUserSignIn(nullptr, QVariantMap{{"ssoToken", "s2"}});
        QVERIFY(testsupport::waitFor([&] { return data.ugcToken() == std::optional<QString>("ugc-for-s2"); }));
        QCOMPARE(dismissed, 0);

        // A sign-out reply with an error keeps the token; closeCurrentTab still leaves.
        window->tavloSSOUserSignOut(nullptr, QVariantMap{{"error", "nope"}});
        QCOMPARE(data.ugcToken(), std::optional<QString>("ugc-for-s2"));
        // A plain string counts as an empty dictionary: it has no "error" key, so the sign-out
        // goes ahead, and without closeCurrentTab the window stays.
        window->tavloSSOUserSignOut(nullptr, QVariant(QStringLiteral("not a dictionary")));
        QCOMPARE(data.ugcToken(), std::nullopt);

        // Through the page: the maker's sign-in page reports a sign-in and closes its tab.
        QVERIFY(waitForPage(*window, "window.bridgeUp === true"));
        eval(*window, "window.WebViewJavascriptBridge.callHandler('ssoManager.onUserSignIn',"
                      " {ssoToken: 's3', closeCurrentTab: true}); true");
        QVERIFY(testsupport::waitFor([&] { return dismissed == 1; }, 10000));
        // The token is stored by the time the window is left, so no further wait is needed here.
        QCOMPARE(data.ugcToken(), std::optional<QString>("ugc-for-s3"));
        QVERIFY(testsupport::waitFor([&] { return window.isNull(); }));
        // Token and overrides would outlast this test, so both are put back for the ones after it.
        data.setUgcToken(std::nullopt);
        core::AppInfo::clearOverrides();
    }

    // A web window opened from a window of its own (the note window's sign-in) takes that
    // window's place and gives it back when it is closed.
    void openedFromAWindowOfItsOwn()
    {
        QWidget note;
        note.resize(400, 300);
        note.show();
        QVERIFY(QTest::qWaitForWindowExposed(&note));
        const QWidgetList existing = QApplication::topLevelWidgets();
        // openURLFromWindow() is not asked for the window it makes; the set of windows that
        // existed before lets the loop below find the new one.
        const QSet<QWidget *> before(existing.cbegin(), existing.cend());
        PortalWebWindows::openURLFromWindow(m_http.url("/page.html"), &note, true);
        QWidget *web = nullptr;
        // Only a QMainWindow that was not there before counts, so other new top-level widgets are
        // passed over.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (!before.contains(w) && qobject_cast<QMainWindow *>(w))
                web = w;
        QVERIFY(web);
        // Closing may delete the window, so it is followed through a guarded pointer from here on.
        QPointer<QWidget> webWindow(web);
        QTRY_VERIFY(web->isVisible());
        QVERIFY(note.isHidden());
        // Closes it as a user would; the note window's return below depends on the leaving that
        // this sets off.
        web->close();
        QTRY_VERIFY(note.isVisible());
        // Deleted or merely hidden are both accepted; what matters is that the web window no
        // longer shows.
        QTRY_VERIFY(!webWindow || !webWindow->isVisible());
    }

    void cleanupTestCase()
    {
        // The hooks hold a pointer to this object and must not be called after it is gone. The
        // player factory and alert presenter are taken back as well, since they too are set for
        // the whole process.
        KwWebWindowHostControl::setHooks({}, {});
        KwWebWindowPlayer::setFactory({});
        ui::AlertPresenter::setCurrent(nullptr);
    }
};

TAVLO_WEB_TEST_MAIN(TestWebWindows)
#include "tst_webwindows.moc"
