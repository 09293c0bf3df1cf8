// The application shell: indicator texts, ordered content switches, the automatic
// connection's choices, menu titles, the update feed and the launch in a portable build.
#include "Beamwright/KwDeviceController.h"
#include "Shell/AppEdition.h"
#include "Shell/KwAppDelegate.h"
#include "Shell/WebEngineSandbox.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloMainWindowController.h"
#include "Shell/KwValueTransformers.h"
#include "Shell/UpdateChecker.h"
#include "TestSupport.h"
#include "core/AppInfo.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "SolvaneUtility/KwGoogleTracker.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include <QDesktopServices>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <thread>

namespace {
// The id doubles as the name, and the class and wire flag default to a generic receiver without
// the wire, so a test states just the fields its case turns on.
KwDevicePtr device(const QString &id, const QString &address, const QString &cls = QStringLiteral("generic"),
                   bool wire = false)
{
    KwDeviceRecord r;
    r.deviceId = id;
    r.name = id;
    r.ipAddress = address;
    r.deviceClass = cls;
    r.lineWire = wire;
    return KwPrototypeDevice::make(r);
}
// Stands in for the desktop's URL opener.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices::setUrlHandler finds its receiver method by name, here "open", so this has
    // to stay an invokable slot taking one QUrl; a rename would break the connection at run time,
    // not at compile time.
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace

// The tests share one launched application: initTestCase starts the delegate and keeps its window,
// and the tests then act on that window, the alert presenter, the UserDefaults and the AppInfo
// overrides. QtTest runs the slots in the order of their declaration, so whatever a test leaves
// behind reaches the ones below it. Content switches and indicator changes go through the event
// loop, hence the many waits between a call and its check.
class TestShell : public QObject
{
    Q_OBJECT
    KwTavloMainWindowController *m_window = nullptr;
    // Shared with ui::AlertPresenter, which gets the same pointer, so alerts the application
    // raises can be counted, read and answered by the tests.
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;

private slots:
    // Runs once before the tests; if a check fails here, QtTest runs none of them, so they may
    // rely on m_window being set.
    void initTestCase()
    {
        // Installed before the launch so that an alert raised during it is already recorded; the
        // launch test counts on that when it expects zero.
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
        // A portable build: the launch removes the update item and makes no driver check.
        core::AppInfo::setOverride(QStringLiteral("GreenVersion"), true);
        core::AppInfo::setAbsent(QStringLiteral("CFBundleName"));
        // The two overrides above have to stand before this call, because the launch reads them
        // when it builds the menu and decides on the driver check.
        KwAppDelegate::init().applicationDidFinishLaunching();
        m_window = KwAppDelegate::sharedInstance().mainWindowController();
        QVERIFY(m_window);
        // The first page is also shown through the event loop, so the controller is still null
        // right after the launch; waitFor lets the loop run until it is there.
        QVERIFY(testsupport::waitFor([&] { return m_window->viewController() != nullptr; }));
        m_window->window()->resize(1000, 660);
    }

    // Has to stay the first test: it reads the page and the alert count as the launch left them,
    // and later tests switch pages and clear the alerts.
    void launchShowsPortalAndDropsUpdateItemInPortableBuild()
    {
        QCOMPARE(m_window->viewController()->objectName(), QStringLiteral("PortalViewController"));
        QVERIFY(m_window->window()->isVisible());
        KwAppDelegate &d = KwAppDelegate::sharedInstance();
        QVERIFY(d.menu());
        // The update item itself still exists and can be asked for; the launch just takes it out
        // of the menu.
        QVERIFY(!d.menu()->actions().contains(d.checkUpdateMenuItem()));
        // With no receiver chosen yet, the controller's connected device is a demo device rather
        // than null.
        QVERIFY(KwDeviceController::sharedDeviceController().connectedDevice()->isDemoDevice());
        QCOMPARE(m_alerts->count(), 0); // no driver warning in a portable build
        // The trackers are set up with identifiers of the analytics vendor's form.
        static const QRegularExpression form(QStringLiteral("^[A-Z]{2}-\\d{9}-\\d$"));
        QVERIFY(form.match(KwGoogleTracker::analyticsIdentifier()).hasMatch());
        QVERIFY(form.match(KwGoogleTracker::dongleAnalyticsIdentifier()).hasMatch());
        QVERIFY(KwGoogleTracker::analyticsIdentifier() != KwGoogleTracker::dongleAnalyticsIdentifier());
    }

    // The launch's driver check: a portable build checks nothing; otherwise an X server without
    // virtual monitors (none at all here) gets the warning sheet on the main window.
    void virtualDisplayDriverCheck_data()
    {
        QTest::addColumn<bool>("portable");
        QTest::addColumn<bool>("withDisplay");
        QTest::addColumn<bool>("warned");
        // The display is missing here as in the last row, so the silence can come from nothing but
        // the portable flag.
        QTest::newRow("portable, no display") << true << false << false;
        QTest::newRow("installed") << false << true << false;
        QTest::newRow("missing") << false << false << true;
    }
    // Calls the launch's check directly, since the launch itself ran as a portable build. The
    // environment and the override are changed for that one call and put back before the first
    // comparison.
    void virtualDisplayDriverCheck()
    {
        QFETCH(bool, portable);
        QFETCH(bool, withDisplay);
        QFETCH(bool, warned);
        // qgetenv gives an empty array both for an unset and for an empty DISPLAY, so both count
        // as having no X server.
        const QByteArray display = qgetenv("DISPLAY");
        if (withDisplay && display.isEmpty())
            QSKIP("needs an X server (run inside scripts/with-test-services)");
        // Drops what earlier rows recorded, so the count below belongs to this call alone.
        m_alerts->clear();
        core::AppInfo::setOverride(QStringLiteral("GreenVersion"), portable);
        if (!withDisplay)
            qunsetenv("DISPLAY");
        KwAppDelegate::sharedInstance().checkVirtualDisplayDriver();
        // Restored ahead of the comparisons because a failing QCOMPARE returns from the function
        // at once, which would leave the later tests without a display.
        if (!display.isEmpty())
            qputenv("DISPLAY", display);
        // Back to the portable state that initTestCase set up for the rest of the run.
        core::AppInfo::setOverride(QStringLiteral("GreenVersion"), true);
        QCOMPARE(m_alerts->count(), warned ? 1 : 0);
        if (!warned)
            return;
        const auto sheet = m_alerts->last();
        QVERIFY(sheet.isSheet);
        QCOMPARE(sheet.window.data(), static_cast<QWidget *>(m_window->window()));
        QCOMPARE(sheet.alert.messageText, QStringLiteral("Our virtual monitor driver is not installed properly, "
                                                         "please reinstall through our package file"));
        QCOMPARE(sheet.alert.style, ui::AlertStyle::Warning);
        QCOMPARE(sheet.alert.buttons, QStringList{QStringLiteral("OK")});
        // A sheet left open would stay on the shared main window during the following tests.
        for (ui::SheetId id : m_alerts->openSheets())
            m_alerts->answerSheet(id, ui::AlertFirstButtonReturn);
    }

    // Setting the items up twice on one delegate shows that each call reads the bundle name anew:
    // "About ", "Hide " and "Quit " stay, and the name after them changes.
    void menuTitlesFollowBundleName()
    {
        KwAppDelegate &d = KwAppDelegate::sharedInstance();
        // Without a bundle name the titles keep "Tavlo".
        d.setupMenuItems();
        QCOMPARE(d.aboutTavlo()->text(), QStringLiteral("About Tavlo"));
        QCOMPARE(d.quitTavlo()->text(), QStringLiteral("Quit Tavlo"));
        core::AppInfo::setOverride(QStringLiteral("CFBundleName"), QStringLiteral("Room Cast"));
        d.setupMenuItems();
        QCOMPARE(d.aboutTavlo()->text(), QStringLiteral("About Room Cast"));
        QCOMPARE(d.hideTavlo()->text(), QStringLiteral("Hide Room Cast"));
        QCOMPARE(d.quitTavlo()->text(), QStringLiteral("Quit Room Cast"));
        core::AppInfo::setOverride(QStringLiteral("CFBundleName"), QVariant());
    }

    void indicatorSize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("factor");
        QTest::addColumn<QString>("shown");
        // The two rows sit on either side of the limit: up to 24 characters take 33 percent of the
        // window's width, from 25 on it is 67 percent.
        QTest::newRow("24 characters") << QString(24, QLatin1Char('a')) << 0.33 << QString(24, QLatin1Char('a'));
        QTest::newRow("25 characters") << QString(25, QLatin1Char('b')) << 0.67 << QString(25, QLatin1Char('b'));
        // A null text is replaced by the standard one, which has 19 characters and therefore gets
        // the narrow width.
        QTest::newRow("nil text") << QString() << 0.33 << QStringLiteral("Waiting for service");
    }
    void indicatorSize()
    {
        QFETCH(QString, text);
        QFETCH(double, factor);
        QFETCH(QString, shown);
        // With false the test takes the indicator down itself; the three-second test below passes
        // true.
        m_window->windowWillShowInidcatorText(text, false, nullptr);
        // The call returns before the indicator is up. Waiting for the text as well as the
        // visibility makes sure the size is not read from an indicator of another row.
        QVERIFY(testsupport::waitFor([&] { return m_window->hud().isShowing() && m_window->hud().text() == shown; }));
        // The width is a share of the outer frame, cut to a whole number, and the height is fixed:
        // a frame 1000 wide gives 330 by 120 or 670 by 120.
        QCOMPARE(m_window->hud().size(),
                 QSize(int(m_window->window()->frameGeometry().width() * factor), 120));
        m_window->windowWillDismissIndicator(nullptr);
        // Waits until it is gone, so the next row starts without an indicator.
        QVERIFY(testsupport::waitFor([&] { return !m_window->hud().isShowing(); }));
    }

    void indicatorReplacesAndDismissesAfterThreeSeconds()
    {
        testsupport::ClockDriver clock;
        // The spy is set before the first show, so that it also sees the dismissal caused by the
        // second.
        QSignalSpy dismissed(&m_window->hud(), &ui::HUD::dismissed);
        m_window->windowWillShowInidcatorText(QStringLiteral("First"), true, nullptr);
        m_window->windowWillShowInidcatorText(QStringLiteral("Second"), true, nullptr);
        QVERIFY(testsupport::waitFor([&] { return m_window->hud().text() == QStringLiteral("Second"); }));
        QVERIFY(m_window->hud().isShowing());
        QCOMPARE(dismissed.count(), 1); // the first was dismissed, not stacked
        // 2990 ms stop 10 ms short of the three seconds, so the indicator must still be up; the
        // further 20 ms bring the clock to 3010 ms and past the limit.
        clock.advance(std::chrono::milliseconds(2990), std::chrono::milliseconds(10));
        QVERIFY(m_window->hud().isShowing());
        clock.advance(std::chrono::milliseconds(20), std::chrono::milliseconds(10));
        QVERIFY(testsupport::waitFor([&] { return !m_window->hud().isShowing(); }));
    }

    void contentSwitchesTakeEffectInCallOrder()
    {
        QList<QString> order;
        // Records the name of each page as it becomes current; the null controller is written down
        // as "nil" so that it keeps its place in the order.
        auto c = connect(m_window, &KwWindowController::viewControllerDidChange, this,
                         [&](KwTavloWindowedSubViewController *vc) { order << (vc ? vc->objectName() : QStringLiteral("nil")); });
        m_window->showViewController(kWindowedSubViewDeviceList, nullptr);
        m_window->showViewController(kWindowedSubViewZyWireNotice, nullptr);
        // An unknown identifier is not skipped: the change is still announced, with a null
        // controller, and the next switch starts from no page.
        m_window->showViewController(QStringLiteral("kWindowedSubViewNoSuchPage"), nullptr);
        // Ending on the portal leaves the window in the state it had after the launch.
        m_window->showViewController(kWindowedSubViewPortalGrid, nullptr);
        // Nothing changes before the main queue runs.
        QVERIFY(order.isEmpty());
        QVERIFY(testsupport::waitFor([&] { return order.size() == 4; }));
        // The lambda holds a reference to the local list while the window outlives this function,
        // so the connection must go before the list does.
        disconnect(c);
        QCOMPARE(order, (QList<QString>{QStringLiteral("KwTavloDeviceListViewController"),
                                        QStringLiteral("KwTavloWireNoticeViewController"), QStringLiteral("nil"),
                                        QStringLiteral("PortalViewController")}));
        auto *portal = m_window->viewController();
        QVERIFY(portal->isVisible());
        // The device list is hidden but still there, and asking for it by its identifier finds it.
        QVERIFY(!m_window->viewControllerForIdentifier(kWindowedSubViewDeviceList)->isVisible());
        // The layout may settle some events after the switch, so the page is given time to fill
        // the whole target view.
        QTRY_COMPARE(portal->geometry(), m_window->windowTargetView()->rect());
        // Switching never makes the sub-views again.
        QCOMPARE(m_window->viewControllerForIdentifier(kWindowedSubViewPortalGrid), portal);
        // A null identifier finds no page.
        QVERIFY(!m_window->viewControllerForIdentifier(QString()));
    }

    void noticeBackReturnsToPortal()
    {
        m_window->showViewController(kWindowedSubViewCaptureResGuide, nullptr);
        // The switch is queued, so the notice has to be the current page before its button is
        // looked up; otherwise the search would run in the page shown before.
        QTRY_COMPARE(m_window->viewController()->objectName(), QStringLiteral("KwCaptureResNoticeViewController"));
        auto *back = m_window->viewController()->findChild<QPushButton *>(QStringLiteral("backButton"));
        QVERIFY(back);
        back->click();
        QTRY_COMPARE(m_window->viewController()->objectName(), QStringLiteral("PortalViewController"));
    }

    // The wired notice's learn-more button opens the page address of the setting, and only a
    // web address.
    void wireNoticeLearnMoreOpensWebAddressOnly_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("opened");
        // A null setting stands for no setting at all: the test removes the key, and the built-in
        // address must be opened.
        QTest::newRow("default") << QString() << QStringLiteral("https://www.korvane.com/tavlo-wire");
        QTest::newRow("own page") << QStringLiteral("http://127.0.0.1:9/wire") << QStringLiteral("http://127.0.0.1:9/wire");
        // An empty expected address means that nothing may reach the catcher.
        QTest::newRow("local file") << QStringLiteral("file:///etc/passwd") << QString();
        QTest::newRow("program") << QStringLiteral("/usr/bin/xterm") << QString();
    }
    void wireNoticeLearnMoreOpensWebAddressOnly()
    {
        QFETCH(QString, setting);
        QFETCH(QString, opened);
        if (setting.isNull())
            core::UserDefaults::standard().removeObject(kKwWireNoticeLearnMoreURL);
        else
            core::UserDefaults::standard().setString(kKwWireNoticeLearnMoreURL, setting);
        UrlCatcher catcher;
        // The file scheme is caught as well, so that a local file opened by mistake would be
        // counted here instead of being handed to the desktop.
        for (const char *scheme : {"http", "https", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
        m_window->showViewController(kWindowedSubViewZyWireNotice, nullptr);
        QTRY_COMPARE(m_window->viewController()->objectName(), QStringLiteral("KwTavloWireNoticeViewController"));
        m_window->viewController()->findChild<QPushButton *>(QStringLiteral("learnMoreButton"))->click();
        // The catcher is local to the function, so the desktop services are given back their own
        // handling before the comparisons, which may return early.
        for (const char *scheme : {"http", "https", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        core::UserDefaults::standard().removeObject(kKwWireNoticeLearnMoreURL);
        QCOMPARE(catcher.opened.size(), opened.isEmpty() ? 0 : 1);
        // The size check above has already made sure there is a first entry.
        if (!opened.isEmpty())
            QCOMPARE(catcher.opened.first(), QUrl(opened));
        // Leaves the portal as the current page, as the other page tests do.
        m_window->showViewController(kWindowedSubViewPortalGrid, nullptr);
        QTRY_COMPARE(m_window->viewController()->objectName(), QStringLiteral("PortalViewController"));
    }

    void automaticConnectionChoices()
    {
        core::UserDefaults &defaults = core::UserDefaults::standard();
        const KwDevicePtr room = device(QStringLiteral("room"), QStringLiteral("127.0.0.20"));
        // The next three receivers share the direct-mode address and differ in the wire flag or
        // the class, so the choice between them rests on those and on their order in the list.
        const KwDevicePtr direct = device(QStringLiteral("direct"), KwAppDelegate::kDirectModeAddress);
        const KwDevicePtr wire = device(QStringLiteral("wire"), KwAppDelegate::kDirectModeAddress,
                                        QStringLiteral("generic"), true);
        const KwDevicePtr demo = device(QStringLiteral("demo"), KwAppDelegate::kDirectModeAddress, QStringLiteral("demo"));

        // A stored preferred receiver that is found is the one.
        defaults.setData(kTavloPreferencePreferredDeviceSerialzationData, room->archivedData());
        QCOMPARE(KwAppDelegate::selectPreferedDevice({direct, room}), room);
        // Not found: no preferred candidate, the direct-mode address decides.
        QVERIFY(!KwAppDelegate::selectPreferedDevice({direct}));
        // The receiver called room comes first but has another address, so it is passed over.
        QCOMPARE(KwAppDelegate::selectDongleFromIPAddress(KwAppDelegate::kDirectModeAddress, true, false, {room, direct}),
                 direct);
        // The first device at the address decides: a wired receiver refuses, a later one is not seen.
        QVERIFY(!KwAppDelegate::selectDongleFromIPAddress(KwAppDelegate::kDirectModeAddress, true, false, {wire, direct}));
        QCOMPARE(KwAppDelegate::selectDongleFromIPAddress(KwAppDelegate::kDirectModeAddress, true, false, {demo, direct}),
                 demo);
        // The demo receiver accepted just above is refused once the second argument is false.
        QVERIFY(!KwAppDelegate::selectDongleFromIPAddress(KwAppDelegate::kDirectModeAddress, false, false, {demo}));
        // A null address matches nothing, even with a receiver in the list.
        QVERIFY(!KwAppDelegate::selectDongleFromIPAddress(QString(), true, false, {direct}));
        // The preference is stored in the shared defaults, so it is removed before other tests can
        // meet it.
        defaults.removeObject(kTavloPreferencePreferredDeviceSerialzationData);
    }

    // Asking for the receiver that is already connected must leave the stored address alone,
    // whereas connecting to another one, as in the next test, removes it.
    void connectingToConnectedReceiverTouchesNothing()
    {
        core::UserDefaults &defaults = core::UserDefaults::standard();
        defaults.setString(kKwPreviousConnectedDeviceIPAddress, QStringLiteral("127.0.0.42"));
        KwAppDelegate::sharedInstance().connectToSelectedDevice(
            KwDeviceController::sharedDeviceController().connectedDevice());
        QCOMPARE(defaults.stringForKey(kKwPreviousConnectedDeviceIPAddress), QStringLiteral("127.0.0.42"));
    }

    void failedConnectionLeavesAddressRemoved()
    {
        core::UserDefaults &defaults = core::UserDefaults::standard();
        defaults.setString(kKwPreviousConnectedDeviceIPAddress, QStringLiteral("127.0.0.42"));
        KwDeviceRecord r;
        r.deviceId = QStringLiteral("nobody");
        r.name = QStringLiteral("Nobody");
        r.ipAddress = QStringLiteral("127.0.0.61");
        r.controlPort = 9; // nothing listens there
        KwAppDelegate::sharedInstance().connectToSelectedDevice(KwPrototypeDevice::make(r));
        // Checked straight after the call: the old address goes when the attempt begins, not when
        // its result is known.
        QVERIFY(!defaults.contains(kKwPreviousConnectedDeviceIPAddress));
        // Gives the refused connection time to be reported; the failure must not bring the old
        // address back.
        QTest::qWait(300);
        QVERIFY(!defaults.contains(kKwPreviousConnectedDeviceIPAddress));
    }

    void sleepKeepsTheWindow()
    {
        KwAppDelegate::sharedInstance().receiveSleepNote();
        // The very same controller must still be there, not a new one made after the sleep.
        QCOMPARE(KwAppDelegate::sharedInstance().mainWindowController(), m_window);
    }

    // The web engine's sandbox: turned off (with one warning line) only for root, where the
    // engine would refuse to start; any other user keeps what the environment says.
    void webEngineSandboxFollowsTheUser()
    {
        const QByteArray kept = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
        // Kept apart from the value because qgetenv returns the same empty array for an unset and
        // an empty variable, and the two are restored differently.
        const bool wasSet = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
        qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
        // The user id is passed in, so both cases can be tried without running the test as root.
        // The result says whether the sandbox was turned off.
        QVERIFY(!webenginesandbox::decide(uid_t(1000)));
        QVERIFY(!qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"));
        // Has to come before the call that logs the line. It also makes the warning compulsory:
        // QtTest fails the test if the message never arrives.
        QTest::ignoreMessage(QtWarningMsg, "Running as root: the web engine's sandbox is turned off for web windows.");
        QVERIFY(webenginesandbox::decide(uid_t(0)));
        QCOMPARE(qgetenv("QTWEBENGINE_DISABLE_SANDBOX"), QByteArray("1"));
        if (wasSet)
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", kept);
        else
            qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    }

    // The program as the web engine's check: it starts the engine, loads about:blank and says
    // whether it could; an engine that cannot find its helper process ends it.
    void programAsTheWebEngineCheck_data()
    {
        QTest::addColumn<QString>("processPath");
        QTest::addColumn<bool>("starts");
        QTest::newRow("engine starts") << QString() << true;
        QTest::newRow("helper missing") << QStringLiteral("/nonexistent/QtWebEngineProcess") << false;
    }
    // The check runs in a process of its own, since an engine that cannot start ends the process
    // it lives in and would take the test program with it.
    void programAsTheWebEngineCheck()
    {
        QFETCH(QString, processPath);
        QFETCH(bool, starts);
        QProcess check;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // What the application sets before it starts the check when it runs as root.
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
        // QtWebEngine takes the place of its helper program from this variable; without it the
        // engine searches its usual places.
        if (!processPath.isEmpty())
            env.insert(QStringLiteral("QTWEBENGINEPROCESS_PATH"), processPath);
        check.setProcessEnvironment(env);
        check.start(testsupport::builtProgram(QStringLiteral("tavlo-summit")), {QStringLiteral("--tavlo-web-engine-check")});
        QVERIFY(check.waitForFinished(60000));
        // A crash and a non-zero exit code both count as an engine that did not start, so the row
        // holds whichever way the program ends.
        QCOMPARE(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, starts);
    }

    // The application whose web engine cannot start: it says so once and runs on (the first web
    // window used to end it).
    void applicationLivesWithAWebEngineThatCannotStart()
    {
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QTWEBENGINEPROCESS_PATH"), QStringLiteral("/nonexistent/QtWebEngineProcess"));
        env.insert(QStringLiteral("TAVLO_DISCOVERY_PORT"), QStringLiteral("48818"));
        app.setProcessEnvironment(env);
        // Merges error output into standard output, so readAll finds the message whichever of the
        // two it is written to.
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(testsupport::builtProgram(QStringLiteral("tavlo-summit")), {});
        QVERIFY(app.waitForStarted(10000));
        QByteArray output;
        QVERIFY(testsupport::waitFor([&] {
            // Collected over several reads, because the message may arrive in pieces.
            output += app.readAll();
            return output.contains("The web engine cannot start, web pages are not shown");
        }, 30000));
        // The message alone does not prove survival, so the program gets another half second in
        // which it could still end.
        QTest::qWait(500);
        QCOMPARE(app.state(), QProcess::Running);
        app.terminate();
        QVERIFY(app.waitForFinished(10000));
    }

    // Each window flips back from itself: a second window opened while the first shows
    // replaces it; closing the first (hidden) one leaves the second where it is, and the
    // second then returns to the main window, so nothing stays hidden but alive.
    void eachWindowFlipsBackFromItself()
    {
        KwTavloWindowedSubViewController sub(QStringLiteral("sub"));
        // Plain widgets are enough here, since flipping is judged by nothing more than which
        // window is visible.
        QWidget main, first, second;
        main.show();
        sub.flipFromWindow(&main, &first);
        QVERIFY(first.isVisible() && !main.isVisible());
        // The first window is the one on screen, so it, and not the main window named in the call,
        // becomes the place the second returns to.
        sub.flipFromWindow(&main, &second); // asked from the main window, which is hidden
        QVERIFY(second.isVisible());
        QVERIFY(!first.isVisible());
        QVERIFY(!main.isVisible());
        // The second one goes: back to the first.
        sub.flipBack(&second);
        QVERIFY(first.isVisible() && !second.isVisible() && !main.isVisible());
        sub.flipBack(&first);
        QVERIFY(main.isVisible() && !first.isVisible());
        // Both flips have been undone, so no return may still be recorded.
        QVERIFY(!sub.isFlipPending());

        // The first one goes while the second shows: the second stays; closing it then
        // brings the main window back.
        sub.flipFromWindow(&main, &first);
        sub.flipFromWindow(&main, &second);
        // The first window is hidden at this point and drops out of the chain; the second takes
        // over its way back, which leads to the main window.
        sub.flipBack(&first);
        QVERIFY(second.isVisible() && !main.isVisible());
        sub.flipBack(&second);
        QVERIFY(main.isVisible() && !second.isVisible() && !first.isVisible());
        QVERIFY(!sub.isFlipPending());
    }

    void flipBackOnlyAfterAFlip()
    {
        KwTavloWindowedSubViewController sub(QStringLiteral("sub"));
        QWidget a, b;
        a.show();
        sub.flipBack(); // nothing recorded: nothing happens
        QVERIFY(a.isVisible());
        sub.flipFromWindow(&a, &b);
        QVERIFY(b.isVisible());
        QVERIFY(!a.isVisible());
        // Without an argument the return starts from the window of the recorded flip, here b.
        sub.flipBack();
        QVERIFY(a.isVisible());
        QVERIFY(!b.isVisible());
        sub.flipBack(); // a second one does nothing
        QVERIFY(a.isVisible());
    }

    void updateFeed_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QString>("newest");
        // Versions are compared number by number: 1.10.1 is newer than 1.2.0 because 10 is greater
        // than 2, although as plain text it would sort first. The prefix u is bound to an
        // arbitrary namespace, so the attribute is found without a particular one.
        QTest::newRow("attributes") << QByteArray("<rss xmlns:u=\"x\"><channel><item><enclosure u:shortVersionString=\"1.2.0\"/>"
                                                  "</item><item><enclosure u:shortVersionString=\"1.10.1\"/></item></channel></rss>")
                                    << QStringLiteral("1.10.1");
        QTest::newRow("elements") << QByteArray("<rss><channel><item><version>2.0</version></item></channel></rss>")
                                  << QStringLiteral("2.0");
        // The version stands in the channel and not in an item, so it does not count.
        QTest::newRow("no items") << QByteArray("<rss><channel><version>9.0</version></channel></rss>") << QString();
        QTest::newRow("not xml") << QByteArray("<<<") << QString();
    }
    void updateFeed()
    {
        QFETCH(QByteArray, feed);
        QFETCH(QString, newest);
        // A feed without a version gives an empty optional, turned into an empty string here so
        // that the rows can expect it as QString().
        QCOMPARE(UpdateChecker::newestVersionInFeed(feed).value_or(QString()), newest);
    }

    void updateCheckTellsOfNewerVersionOnly()
    {
        testsupport::HttpFixture http;
        http.setAnswer(QStringLiteral("/feed.xml"),
                       {200, "application/rss+xml",
                        "<rss><channel><item><enclosure version=\"99.0\"/></item></channel></rss>", {}, 0});
        UpdateChecker &checker = UpdateChecker::sharedInstance();
        checker.setFeedURL(http.url(QStringLiteral("/feed.xml")));
        QSignalSpy done(&checker, &UpdateChecker::checkFinished);
        // The presenter still holds alerts from earlier tests, so the checks count from here.
        const int before = m_alerts->count();
        checker.checkForUpdates(false);
        QVERIFY(done.wait(5000));
        // The second argument of the signal tells whether a newer version was found.
        QCOMPARE(done.last().at(1).toBool(), true);
        // The alert may follow the signal a little later, hence the retrying comparison.
        QTRY_COMPARE(m_alerts->count(), before + 1);
        QVERIFY(m_alerts->last().alert.informativeText.contains(QStringLiteral("99.0")));
        // The same version as this one: nothing is said unless asked.
        http.setAnswer(QStringLiteral("/feed.xml"),
                       {200, "application/rss+xml",
                        "<rss><channel><item><enclosure version=\"" + core::AppInfo::shortVersion().toUtf8()
                            + "\"/></item></channel></rss>", {}, 0});
        checker.checkForUpdates(false);
        QVERIFY(done.wait(5000));
        QCOMPARE(done.last().at(1).toBool(), false);
        // Leaves time for a late alert, since its absence cannot be waited for.
        QTest::qWait(50);
        QCOMPARE(m_alerts->count(), before + 1);
    }

    void officialBuildPointsFeedAtHomeSite()
    {
        core::UserDefaults::standard().setString(QStringLiteral("TavloSSOProxy.HomeProductionHost"),
                                                 QStringLiteral("http://127.0.0.1:1"));
        // The result tells whether the feed address was set; it is true here and false further
        // down, under another bundle identifier.
        QVERIFY(AppEdition::refreshUpdateFeedURL());
        QCOMPARE(UpdateChecker::sharedInstance().feedURL().path(), AppEdition::kUpdateFeedPath);
        core::AppInfo::setOverride(QStringLiteral("CFBundleIdentifier"), QStringLiteral("org.example.other"));
        const QUrl before = UpdateChecker::sharedInstance().feedURL();
        // An address that the refresh would not produce: if it is still there afterwards, the
        // refused refresh has left the feed untouched.
        UpdateChecker::sharedInstance().setFeedURL(QUrl(QStringLiteral("http://127.0.0.1:2/x.xml")));
        QVERIFY(!AppEdition::refreshUpdateFeedURL());
        QCOMPARE(UpdateChecker::sharedInstance().feedURL(), QUrl(QStringLiteral("http://127.0.0.1:2/x.xml")));
        core::AppInfo::setOverride(QStringLiteral("CFBundleIdentifier"), QVariant());
        Q_UNUSED(before);
    }

    // The receiver ended the wireless display: asked from any thread, the alert runs on the
    // GUI thread; from the GUI thread it runs at once.
    void disconnectAlertRunsOnGuiThread()
    {
        m_alerts->clear();
        std::thread kit([] { KwAppDelegate::sharedInstance().showWifiDisplayDisconnectModalAlert(); });
        // The call must return without waiting for the alert: the GUI thread is blocked in this
        // join, so a wait for it would never end.
        kit.join();
        // The request is queued but the event loop has not run since, so nothing is shown yet; the
        // retrying comparison below runs the loop and lets it through.
        QCOMPARE(m_alerts->count(), 0);
        QTRY_COMPARE(m_alerts->count(), 1);
        const auto alert = m_alerts->last();
        QVERIFY(!alert.isSheet);
        QCOMPARE(alert.alert.messageText, QStringLiteral("Disconnected by device(WifiDisplay)"));
        QCOMPARE(alert.alert.buttons, QStringList{QStringLiteral("OK")});
        QCOMPARE(alert.alert.style, ui::AlertStyle::Warning);
        KwAppDelegate::sharedInstance().showWifiDisplayDisconnectModalAlert();
        // Compared without running the event loop, which shows that a call from the GUI thread is
        // not queued.
        QCOMPARE(m_alerts->count(), 2);
    }

    // The progress indicator draws nothing until there is progress.
    void progressIndicatorDrawsOnlyAboveZero()
    {
        KwProgressIndicator indicator;
        indicator.resize(120, 16);
        // Paints the indicator onto a fully transparent image and looks for a single pixel that is
        // no longer transparent.
        auto drawn = [&](double value) {
            indicator.setDoubleValue(value);
            QImage image(indicator.size(), QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            // The empty flags matter: the default ones also paint the window background, which
            // would fill the image even when the indicator draws nothing.
            indicator.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (qAlpha(image.pixel(x, y)) != 0)
                        return true;
            return false;
        };
        QVERIFY(!drawn(0));
        QVERIFY(!drawn(-0.5));
        QVERIFY(drawn(0.5));
        QCOMPARE(indicator.doubleValue(), 0.5);
    }

    void valueTransformers()
    {
        // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds, each part padded to two
        // digits.
        QCOMPARE(KwTimeValueTransformer::transformedValue(3725), QStringLiteral("01:02:05"));
        QCOMPARE(KwTimeValueTransformer::transformedValue(59), QStringLiteral("00:00:59"));
        // An invalid value stays invalid instead of turning into zero, while text holding a number
        // becomes that number.
        QVERIFY(!KwEnumToNSNumberTransformer::transformedValue(QVariant()).isValid());
        QCOMPARE(KwEnumToNSNumberTransformer::transformedValue(QStringLiteral("7")), QVariant(7));
    }
};

// The classes with Q_OBJECT are defined in a source file, so their generated code has to be
// included below, after the definitions.
TAVLO_GUI_TEST_MAIN(TestShell)
#include "tst_shell.moc"
