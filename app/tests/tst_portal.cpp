// The portal's mirroring controls: every stop path and what it leaves on the receiver, the
// pause toggle's one-second delay, the audio and quality switches, the demo receiver's
// refusal, the item gate, the sign-in strip and the tester chord.
#include "Beamwright/KwDeviceController.h"
#include "Palettor/Classes/Palettor.h"
#include "Palettor/Classes/ThemePelmoro.h"
#include "Portal/KwSegmentedControl.h"
#include "Portal/PortalViewController.h"
#include "PortalGrid/PortalServiceItems.h"
#include "Shell/KwTavloMainWindowController.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "KwColor/KwColor.h"
#include "Shell/PortalLook.h"
#include "TestSupport.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TavloSSOProxy/Classes/TavloAPISites.h"
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "core/AppInfo.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <mutex>
#include <thread>

namespace {

// A fake session that logs the calls which start, stop, pause or send something as strings, in
// order, so a test can compare a whole sequence at once. Its query methods answer from public
// fields or fixed numbers. The callbacks handed to it are kept, so a test can fire them itself and
// play the part of the wireless display.
class RecordingSession : public PortalMirroringSession
{
public:
    // Guards only `calls`, because some tests fire the start callback from a thread of their own
    // and the calls it causes are logged there. The other fields have no lock: a test using such a
    // thread must join it before it reads them.
    mutable std::mutex m;
    QStringList calls;
    bool displayOn = false;
    bool running = false;
    bool audioAllowed = true;
    QByteArray lastImage;
    // Both callbacks are empty until the portal sets them, and calling an empty std::function
    // throws. A test therefore first makes the portal arm them, by starting the display or
    // clicking the disconnect button.
    std::function<void(const core::OptionalError &)> startCallback;
    std::function<void()> disconnectCallback;
    AbstractCaptureDevice captured;

    void add(const QString &c)
    {
        std::lock_guard l(m);
        calls << c;
    }
    // Leaves the log as it is, so it suits the QTRY macros, which evaluate their expression again
    // and again. With take() in such a loop, a first try that came too early would throw away the
    // calls seen so far.
    QStringList peek()
    {
        std::lock_guard l(m);
        return calls;
    }
    // Copies and clears under one lock, so a call logged by another thread cannot fall between the
    // two steps and be lost. What was taken is gone: a second take() straight after gives an empty
    // list unless something new was called.
    QStringList take()
    {
        std::lock_guard l(m);
        QStringList c = calls;
        calls.clear();
        return c;
    }
    bool isRunning() override { return running; }
    // The entry carries the device's name and the quality, as in
    // "startCapture:CaptureDeviceMainDisplay:4". The device itself is kept in `captured`, since
    // its identifier is not part of the entry.
    void startCapture(const AbstractCaptureDevice &d, qint64 q) override
    {
        captured = d;
        add(QStringLiteral("startCapture:%1:%2").arg(d.captureName()).arg(q));
    }
    void stopCapture() override { add(QStringLiteral("stopCapture")); }
    bool shouldTurnOnAudio() override { return audioAllowed; }
    void startAudioSession() override { add(QStringLiteral("startAudio")); }
    void stopAudioSession() override { add(QStringLiteral("stopAudio")); }
    void pauseDisplay() override { add(QStringLiteral("pause")); }
    void resumeDisplay() override { add(QStringLiteral("resume")); }
    // This 4 is the number at the end of the expected startCapture entries, which shows that the
    // portal passes on the session's quality rather than one of its own.
    qint64 qualityForConnectedDevice() override { return 4; }
    bool isWIFIDisplayOn() override { return displayOn; }
    void setWifiDisplayStartCallback(std::function<void(const core::OptionalError &)> cb) override { startCallback = cb; }
    void setWifiDisplayDisconnectCallback(std::function<void()> cb) override { disconnectCallback = cb; }
    void startWifiDisplay(std::shared_ptr<PasscodeProtocol> prompt) override
    {
        // A missing passcode prompt gets an entry of its own, so a test that expects plain
        // "startWifiDisplay" also checks that the portal handed over a prompt.
        add(prompt ? QStringLiteral("startWifiDisplay") : QStringLiteral("startWifiDisplay:noprompt"));
    }
    // Runs the action at once, without any handshake, so what the portal puts off until then is
    // already in the log when its own call returns. That lets the disconnect test expect
    // "sendImage" directly after the click.
    void runAfterStreamHandshake(std::function<void()> action) override { action(); }
    void sendImageWithData(const QByteArray &jpeg) override
    {
        lastImage = jpeg;
        add(QStringLiteral("sendImage"));
    }
    // The mirror rows of startCallbackCaptures expect this number as the captured display's
    // identifier.
    quint32 mainDisplayID() override { return 77; }
    std::function<void(quint32)> framebufferBlock;
    // init() does not reset this field, so a test that sets it to false has to set it back itself.
    bool framebufferAvailable = true;
    // The attempt is logged even when it is refused. On success the block is kept and not run, so
    // a test can look at the state between turning the virtual display on and learning its
    // identifier, then call the block with a number of its choice. On refusal framebufferBlock
    // keeps whatever it held.
    bool enableFrameBuffer(std::function<void(quint32)> block) override
    {
        add(QStringLiteral("enableFrameBuffer"));
        if (!framebufferAvailable)
            return false;
        framebufferBlock = block;
        return true;
    }
    void disableFrameBuffer() override { add(QStringLiteral("disableFrameBuffer")); }
};

// Takes the portal's usage events.
class RecordingTracker : public KwUsageTracker
{
public:
    QList<QPair<QString, QVariantMap>> events;
    QString className() const override { return QStringLiteral("RecordingTracker"); }
    void trackEvent(const QString &name, const QVariantMap &parameters) override { events.append({name, parameters}); }
};

// A window controller as the portal sees it: records what it is asked to show.
class RecordingWindow : public QObject, public KwTavloWindowedCustomViewControllerDelegate
{
public:
    QStringList shown;
    QWidget *currentWindow() const override { return nullptr; }
    KwTavloWindowedSubViewController *currentViewController() const override { return nullptr; }
    QStringList indicators;
    // Only the text is kept. The portal's messages may arrive after the call that caused them, so
    // tests poll this list instead of reading it once.
    void windowWillShowInidcatorText(const QString &text, bool, QObject *) override { indicators << text; }
    void windowWillDismissIndicator(QObject *) override {}
    void showViewController(const QString &identifier, QObject *) override { shown << identifier; }
};

// A receiver theme (3) stored as its download would leave it: `document` (its md5 added) and
// pictures of one colour each in its folder; removed again with the object.
class StoredReceiverTheme
{
public:
    // The folder and the pictures are written before the user default, so whoever reads the stored
    // document finds its files in place. The folder's name comes from the md5, so tests with
    // different md5 strings do not share one. `document` is taken by value because the md5 is
    // added to it. The keys of `pictures` are file names whose suffix decides the image format.
    StoredReceiverTheme(const QString &md5, QVariantMap document, const QHash<QString, QColor> &pictures)
        : m_folder(ThemePelmoro::documentsPath() + QLatin1Char('/') + ThemePelmoro::themeDirPath(md5))
    {
        QDir().mkpath(m_folder);
        for (auto it = pictures.cbegin(); it != pictures.cend(); ++it) {
            QImage picture(64, 64, QImage::Format_ARGB32);
            picture.fill(it.value());
            picture.save(m_folder + QLatin1Char('/') + it.key());
        }
        document.insert(QStringLiteral("md5"), md5);
        core::UserDefaults::standard().setObject(kThemeKeyUserdefaultKey, document);
    }
    // Goes back to theme 2 first and removes the default and the folder afterwards, so theme 3 is
    // no longer selected when its data disappears. Being a destructor, it also runs when a failed
    // check leaves the test function early.
    ~StoredReceiverTheme()
    {
        Palettor::setThemeID(2);
        core::UserDefaults::standard().removeObject(kThemeKeyUserdefaultKey);
        QDir(m_folder).removeRecursively();
    }

private:
    QString m_folder;
};

} // namespace

// One portal, one fake session and one alert presenter serve the whole run. Qt Test calls the
// slots in the order they are declared, and init() resets only the session's flags, its log and
// the alerts. The portal's switches, its pause toggle, the theme and the user defaults carry over
// from one test to the next, so a test sets what it depends on or puts back what it changed.
class TestPortal : public QObject
{
    Q_OBJECT
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    std::unique_ptr<PortalViewController> m_portal;
    std::shared_ptr<RecordingSession> m_session;

private slots:
    void initTestCase()
    {
        // A secret-store entry of our own: the session's store is shared with every test
        // running beside this one, and the account test below signs in and out.
        core::AppInfo::setOverride(QStringLiteral("CFBundleIdentifier"),
                                   QStringLiteral("org.tavlo.test.portal.%1").arg(QCoreApplication::applicationPid()));
        // Made current before the portal exists, so the alerts it raises end up here, where the
        // tests read their count, text and sheet flag.
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        dc.registerScanner(KwScannerClass::KwDemoDeviceScanner, KwTransmitterClass::KwDemoDataTransmitter,
                           KwDeviceClass::KwDemoDevice);
        // The refusal and item gate tests need a connected receiver that is a demo one. Connecting
        // does not finish within this call, hence the polling check that follows.
        dc.connect(KwDemoDeviceScanner::offlineDevice());
        QTRY_VERIFY(dc.connectedDevice() && dc.connectedDevice()->isDemoDevice());
        // The main window's registration comes first, the portal's own replaces it.
        PortalViewController::registerCellDataStatusUserDefault();
        m_portal = std::make_unique<PortalViewController>(nullptr, nullptr);
        m_session = std::make_shared<RecordingSession>();
        // Set before the portal is shown and told that it appears, so what it does to its session
        // at that point already reaches the fake.
        m_portal->setMirroringSession(m_session);
        m_portal->resize(1000, 640);
        // The window has to be really shown: isVisible() is false for every child of a hidden
        // window, and the sign-in tests check it.
        m_portal->show();
        // Called by hand because no main window drives this portal. Later tests call it again
        // whenever the portal should read its stored settings, account or theme afresh.
        m_portal->viewWillAppear();
    }

    // Runs before each test and before each data row. Callbacks and blocks held by the session
    // stay as they were, so a test that checks whether one was set must clear it first.
    void init()
    {
        m_session->take();
        m_session->displayOn = false;
        m_session->running = false;
        m_session->audioAllowed = true;
        m_alerts->clear();
    }

    // Has to stay the first test, since later ones write the same user defaults and move the same
    // switches. Segment 1 stands for "on" and for high quality, segment 0 for "off" and low
    // quality. The name field reads "No device" although the demo receiver is connected.
    void firstLaunchSwitchesShowOnAndHigh()
    {
        QCOMPARE(core::UserDefaults::standard().stringForKey(kAudioSwitch), kAudioSwitchOn);
        QCOMPARE(m_portal->audioSwitch()->selectedSegment(), 1);
        QCOMPARE(m_portal->qualitySwitch()->selectedSegment(), 1);
        QCOMPARE(m_portal->connectedDeviceTextField()->text(), QStringLiteral("No device"));
        // The two parts are joined without a space: a short version 1.2 with bundle version 34
        // would read "1.2(34)".
        QCOMPARE(m_portal->appVersionTextField()->text(),
                 QStringLiteral("%1(%2)").arg(core::AppInfo::shortVersion(), core::AppInfo::bundleVersion()));
    }

    void demoReceiverRefusesMirrorAndExtend_data()
    {
        QTest::addColumn<QString>("button");
        // The rows hold object names, which the test looks up with findChild, so these names in
        // the portal must not change without the tests.
        QTest::newRow("mirror") << QStringLiteral("mirrorButton");
        QTest::newRow("extend") << QStringLiteral("extendButton");
    }
    void demoReceiverRefusesMirrorAndExtend()
    {
        QFETCH(QString, button);
        m_portal->findChild<QToolButton *>(button)->click();
        QCOMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Please connect to a device first"));
        // The empty log shows that the refusal comes before the session is touched: not even the
        // wireless display is asked to start.
        QCOMPARE(m_session->take(), QStringList());
    }

    void disconnectWithoutDisplayOnlyResets()
    {
        // Puts the toggle into its paused state, so the reset below has something to undo.
        m_portal->pauseResumeButton()->setChecked(true);
        m_portal->disconnectButton()->click();
        QVERIFY(!m_portal->pauseResumeButton()->isChecked());
        // With no display on, the reset ends here: no capture or sound is stopped and no image is
        // sent, unlike in the next test.
        QCOMPARE(m_session->take(), (QStringList{QStringLiteral("resume"), QStringLiteral("disableFrameBuffer")}));
        QVERIFY(m_session->disconnectCallback); // the stop actions are armed
    }

    void disconnectWithDisplayShowsStartImage()
    {
        m_session->displayOn = true;
        m_portal->disconnectButton()->click();
        // With the display on, resuming also brings the sound back, hence "startAudio" near the
        // front and "stopAudio" later. The image comes last, after capture and sound have been
        // stopped.
        QCOMPARE(m_session->take(), (QStringList{QStringLiteral("resume"), QStringLiteral("startAudio"),
                                                 QStringLiteral("disableFrameBuffer"), QStringLiteral("stopCapture"),
                                                 QStringLiteral("stopAudio"), QStringLiteral("sendImage")}));
        // Naming the format makes this a check of the encoding as well: bytes that are not a JPEG
        // give a null image, whose size is not 1280 by 720.
        const QImage shown = QImage::fromData(m_session->lastImage, "JPEG");
        QCOMPARE(shown.size(), QSize(1280, 720)); // the built-in start image
    }

    void displayDisconnectCallbackStopsOnlyRunningCapture()
    {
        // The click is only there to arm the disconnect callback, and the calls it causes itself
        // are dropped. The first callback then finds no capture running and must do nothing; the
        // second finds one and stops capture and sound.
        m_portal->disconnectButton()->click();
        m_session->take();
        m_session->disconnectCallback();
        QCOMPARE(m_session->take(), QStringList());
        // The fake does not change this flag on stopCapture(), so it stays true until init()
        // clears it for the next test.
        m_session->running = true;
        m_session->disconnectCallback();
        QCOMPARE(m_session->take(), (QStringList{QStringLiteral("stopCapture"), QStringLiteral("stopAudio")}));
    }

    // The wireless display's start callback: mirroring turns the virtual display off and
    // captures the main display; extending turns it on and captures it only once the session
    // hands over its identifier; a failed start starts nothing.
    void startCallbackCaptures_data()
    {
        // `atStart` is the log once the start callback has returned, `onDisplay` what is added
        // when the virtual display hands over its identifier. `captured` is the display that
        // should then be captured: 77 is the fake's main display, 4242 a number this test hands
        // over itself, and 0 means that nothing was captured.
        QTest::addColumn<bool>("extend");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("audio");
        QTest::addColumn<QStringList>("atStart");
        QTest::addColumn<QStringList>("onDisplay");
        QTest::addColumn<quint32>("captured");
        QTest::newRow("mirror") << false << false << true
                                << QStringList{"disableFrameBuffer", "startCapture:CaptureDeviceMainDisplay:4", "startAudio"}
                                << QStringList{} << 77u;
        // When the session answers that sound is not wanted, only the last entry falls away;
        // capturing starts as in the row above.
        QTest::newRow("mirror without sound")
            << false << false << false << QStringList{"disableFrameBuffer", "startCapture:CaptureDeviceMainDisplay:4"}
            << QStringList{} << 77u;
        QTest::newRow("extend") << true << false << true << QStringList{"enableFrameBuffer"}
                                << QStringList{"startCapture:CaptureDeviceVirtualFramebuffer:4", "startAudio"} << 4242u;
        // The failed rows allow sound, so their empty lists can only come from the error.
        QTest::newRow("failed mirror") << false << true << true << QStringList{} << QStringList{} << 0u;
        QTest::newRow("failed extend") << true << true << true << QStringList{} << QStringList{} << 0u;
    }
    void startCallbackCaptures()
    {
        QFETCH(bool, extend);
        QFETCH(bool, failed);
        QFETCH(bool, audio);
        QFETCH(QStringList, atStart);
        QFETCH(QStringList, onDisplay);
        QFETCH(quint32, captured);
        m_session->audioAllowed = audio;
        // The session outlives the rows and init() leaves these two fields alone. Without clearing
        // them, a block or a device from an earlier row would be mistaken for one set by this row.
        m_session->framebufferBlock = nullptr;
        m_session->captured = AbstractCaptureDevice();
        m_portal->setupSendActionsAndStartWifiDisplayWithDesktopImageProvider(extend);
        // Until the start callback fires, the start request is the only entry: the virtual display
        // and the capture both wait for the outcome.
        QCOMPARE(m_session->take(), QStringList{QStringLiteral("startWifiDisplay")});
        QVERIFY(m_session->startCallback && m_session->disconnectCallback);
        // The kit calls back on a thread of its own.
        std::thread kit([&] {
            // An empty OptionalError reports success; one that holds an Error reports failure.
            m_session->startCallback(failed ? core::OptionalError(core::Error(QStringLiteral("test"), 1, {}))
                                            : core::OptionalError());
        });
        // Joining first means the callback has finished and the unguarded fields can be read. The
        // log is compared straight afterwards without polling, so the portal has to make these
        // calls inside the callback and not later on the main thread.
        kit.join();
        QCOMPARE(m_session->take(), atStart);
        if (extend && !failed) {
            QVERIFY(m_session->framebufferBlock);
            m_session->framebufferBlock(captured);
        } else {
            // Mirroring and failed starts must not have asked for a virtual display, so the block
            // cleared above is still empty.
            QVERIFY(!m_session->framebufferBlock);
        }
        QCOMPARE(m_session->take(), onDisplay);
        QCOMPARE(m_session->captured.captureDevice(), captured);
        // A device the portal filled in uses its name as unique identifier too. The failed rows
        // are left out, as their device is still the empty one set above.
        if (captured)
            QCOMPARE(m_session->captured.uniqueID(), m_session->captured.captureName());
    }

    // Extending where no virtual display can be turned on captures nothing and says so.
    void extendWithoutAVirtualDisplayIsTold()
    {
        RecordingWindow window;
        // The window lives on this function's stack, so the portal is given null delegates again
        // before the function ends; otherwise it would keep pointers to a destroyed object.
        m_portal->setDelegate(&window, &window);
        m_session->framebufferAvailable = false;
        m_session->framebufferBlock = nullptr;
        m_portal->setupSendActionsAndStartWifiDisplayWithDesktopImageProvider(true);
        std::thread kit([&] { m_session->startCallback(core::OptionalError()); });
        kit.join();
        // The start callback ran on another thread, so the message may need a turn of the main
        // event loop to arrive. The list compared here also requires that it is shown exactly
        // once.
        QTRY_COMPARE(window.indicators, QStringList{QStringLiteral("The virtual display could not be turned on")});
        QCOMPARE(m_session->take(), (QStringList{"startWifiDisplay", "enableFrameBuffer"}));
        // init() does not restore this, and later tests that extend need the virtual display to be
        // available.
        m_session->framebufferAvailable = true;
        m_portal->setDelegate(nullptr, nullptr);
    }

    // The status line and the tiles tell what runs: mirroring or extending while the session
    // captures, paused with the toggle, and nothing after the disconnect button.
    void statusTellsWhatRuns_data()
    {
        // `tile` is the object name of the tile that must be marked active, and `text` is only the
        // beginning of the status line, since the rest depends on the receiver.
        QTest::addColumn<bool>("extend");
        QTest::addColumn<QString>("tile");
        QTest::addColumn<QString>("text");
        QTest::newRow("mirror") << false << QStringLiteral("mirrorTouchView") << QStringLiteral("Mirroring your screen to");
        QTest::newRow("extend") << true << QStringLiteral("extendTouchView") << QStringLiteral("Extending your desktop onto");
    }
    void statusTellsWhatRuns()
    {
        QFETCH(bool, extend);
        QFETCH(QString, tile);
        QFETCH(QString, text);
        auto *hint = m_portal->findChild<QLabel *>(QStringLiteral("statusHint"));
        // The idle text is remembered rather than written out, so the check after disconnecting
        // holds whatever the wording is.
        const QString idle = hint->text();
        m_portal->setupSendActionsAndStartWifiDisplayWithDesktopImageProvider(extend);
        m_session->startCallback(core::OptionalError());
        // Extending starts to capture only when the identifier arrives, so this row needs one more
        // step than mirroring.
        if (extend)
            m_session->framebufferBlock(4242);
        // The fake does not work out its state from the calls it gets, so the test sets by hand
        // what a running session would answer. The status line follows a little later, hence the
        // polling.
        m_session->running = true;
        m_session->displayOn = true;
        QTRY_VERIFY(hint->text().startsWith(text));
        QVERIFY(m_portal->findChild<QFrame *>(tile)->property("active").toBool());
        // From here on the test moves the time itself, so the pause delay does not cost a real
        // second.
        testsupport::ClockDriver clock;
        m_portal->pauseResumeButton()->click();
        // The status line changes with the click itself, while the session is paused only after
        // the delay.
        QVERIFY(hint->text().startsWith(QStringLiteral("Paused.")));
        // Ten milliseconds past the one-second mark, so the delayed pause has fallen due.
        clock.advance(std::chrono::milliseconds(1010), std::chrono::milliseconds(10));
        QTRY_VERIFY(m_session->peek().contains(QStringLiteral("pause")));
        m_portal->disconnectButton()->click();
        QCOMPARE(hint->text(), idle);
        QVERIFY(!m_portal->findChild<QFrame *>(tile)->property("active").toBool());
    }

    void pauseTakesEffectOneSecondLater()
    {
        // Created before the click, so the delay the click starts is measured on the clock that
        // this test moves.
        testsupport::ClockDriver clock;
        m_session->displayOn = true;
        m_portal->pauseResumeButton()->click();
        QVERIFY(m_portal->pauseResumeButton()->isChecked());
        QCOMPARE(m_portal->pauseResumeButton()->text(), QStringLiteral("Resume"));
        // 99 steps of 10 ms bring the clock to 990 ms, just short of the delay, and nothing may
        // have reached the session yet. The two steps further down take it to 1010 ms, so the
        // delay has to end between these two points.
        clock.advance(std::chrono::milliseconds(990), std::chrono::milliseconds(10));
        QCOMPARE(m_session->take(), QStringList());
        clock.advance(std::chrono::milliseconds(20), std::chrono::milliseconds(10));
        // Polled with peek(), as the calls may still need the event loop after the clock has
        // moved. The explicit take() afterwards empties the log for the resume half.
        QTRY_COMPARE(m_session->peek(), (QStringList{QStringLiteral("pause"), QStringLiteral("stopAudio")}));
        m_session->take();
        // Toggling back resumes at once, with sound while the display is on.
        m_portal->pauseResumeButton()->click();
        QCOMPARE(m_session->take(), (QStringList{QStringLiteral("resume"), QStringLiteral("startAudio")}));
        QCOMPARE(m_portal->pauseResumeButton()->text(), QStringLiteral("Pause"));
    }

    // The chosen value is stored in each row, but the session is called only when there is
    // something to do: turning the sound on without a display changes the default and starts
    // nothing.
    void audioSwitch_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<bool>("displayOn");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("stored");
        QTest::newRow("off") << 0 << true << QStringList{"stopAudio"} << kAudioSwitchOff;
        QTest::newRow("on while displaying") << 1 << true << QStringList{"startAudio"} << kAudioSwitchOn;
        QTest::newRow("on without display") << 1 << false << QStringList{} << kAudioSwitchOn;
    }
    void audioSwitch()
    {
        QFETCH(int, segment);
        QFETCH(bool, displayOn);
        QFETCH(QStringList, calls);
        QFETCH(QString, stored);
        m_session->displayOn = displayOn;
        // Puts the switch on the other side first, so the click is a real change: for segment 0 it
        // is set to 1 - 0 = 1 and then clicked to 0. Setting the segment from code must not call
        // the session, or the compared log would hold an extra entry.
        m_portal->audioSwitch()->setSelectedSegment(1 - segment);
        m_portal->audioSwitch()->clickSegment(segment);
        QCOMPARE(m_session->take(), calls);
        QCOMPARE(core::UserDefaults::standard().stringForKey(kAudioSwitch), stored);
    }

    void audioSwitchShowsStoredValueOnAppearing()
    {
        core::UserDefaults::standard().setString(kAudioSwitch, kAudioSwitchOff);
        // Sets the switch against the stored "off", so reading 0 afterwards proves that appearing
        // took the value from the user defaults.
        m_portal->audioSwitch()->setSelectedSegment(1);
        m_portal->viewWillAppear();
        QCOMPARE(m_portal->audioSwitch()->selectedSegment(), 0);
        // The second half covers the other direction and leaves the default at "on", as it was at
        // first launch.
        core::UserDefaults::standard().setString(kAudioSwitch, kAudioSwitchOn);
        m_portal->viewWillAppear();
        QCOMPARE(m_portal->audioSwitch()->selectedSegment(), 1);
    }

    void qualitySwitchWritesDefault()
    {
        QList<QVariant> seen;
        // Collects each new value in order, so the comparison at the end also catches a click that
        // writes twice or not at all.
        const auto token = core::UserDefaults::standard().observe(
            kFramerateSwitch, [&](const QVariant &, const QVariant &v) { seen << v; });
        m_portal->qualitySwitch()->clickSegment(0);
        QCOMPARE(core::UserDefaults::standard().stringForKey(kFramerateSwitch), kFramerateSwitchLowQuality);
        m_portal->qualitySwitch()->clickSegment(1);
        QCOMPARE(core::UserDefaults::standard().stringForKey(kFramerateSwitch), kFramerateSwitchHighQuality);
        // The observer refers to the local list `seen`, so it has to be removed before that list
        // goes out of scope.
        core::UserDefaults::standard().removeObserver(token);
        QCOMPARE(seen, (QList<QVariant>{kFramerateSwitchLowQuality, kFramerateSwitchHighQuality}));
        // The quality switch works through the user default alone; the session gets no call from
        // the click.
        QCOMPARE(m_session->take(), QStringList());
    }

    // On the demo receiver, items that need a real display are refused, while the firmware item is
    // let through.
    void gatedItemsOnDemoReceiver_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("runs");
        QTest::newRow("music") << kRemoteServiceMusic << false;
        QTest::newRow("video") << kRemoteServiceVideo << false;
        QTest::newRow("split screen") << kRemoteServiceSplitScreen << false;
        QTest::newRow("firmware") << kRemoteServiceFirmwareOTA << true;
    }
    void gatedItemsOnDemoReceiver()
    {
        QFETCH(QString, key);
        QFETCH(bool, runs);
        bool ran = false;
        // The lambda is the item's own action. It runs, if at all, before the call returns, so the
        // flag can be read at once. Either the action runs or a single alert appears, never both.
        m_portal->gridViewDidClickItem(key, [&] { ran = true; });
        QCOMPARE(ran, runs);
        QCOMPARE(m_alerts->count(), runs ? 0 : 1);
    }

    void gateRunsAtOnceWhileDisplaying()
    {
        m_session->displayOn = true;
        bool answer = false;
        // With the display already on, the answer comes before validatePassCode() returns, which
        // is why it is checked without waiting.
        m_portal->validatePassCode([&](bool ok) { answer = ok; });
        QVERIFY(answer);
    }

    void signInHiddenWhenDisabled()
    {
        core::AppInfo::setOverride(QStringLiteral("TavloSSOEnable"), false);
        m_portal->viewWillAppear();
        QVERIFY(!m_portal->loginButton()->isVisible());
        QVERIFY(!m_portal->avatarImageView()->isVisible());
        // An empty QVariant takes the override away, and the next appearance brings the strip
        // back. The title is "Sign in" because no account is signed in at this point.
        core::AppInfo::setOverride(QStringLiteral("TavloSSOEnable"), QVariant());
        m_portal->viewWillAppear();
        QVERIFY(m_portal->loginButton()->isVisible());
        QCOMPARE(m_portal->loginButton()->text(), QStringLiteral("Sign in"));
    }

    // Every control reports its click to the usage tracker, before anything else happens
    // (the demo receiver's refusal included).
    void usageEvents_data()
    {
        // A small notation: "item:" and a key click a grid item, "name:n" clicks segment n of the
        // switch with that object name, and a bare name is a button.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QVariantMap>("parameters");
        QTest::newRow("mirror") << QStringLiteral("mirrorButton") << QStringLiteral("Click-desktop_mirror") << QVariantMap();
        QTest::newRow("extend") << QStringLiteral("extendButton") << QStringLiteral("Click-desktop_extension")
                                << QVariantMap();
        QTest::newRow("disconnect") << QStringLiteral("disconnectButton") << QStringLiteral("Click-desktop_mirror_off")
                                    << QVariantMap();
        QTest::newRow("pause") << QStringLiteral("pauseResumeButton") << QStringLiteral("Click-Pause-Resume")
                               << QVariantMap();
        QTest::newRow("audio off") << QStringLiteral("audioSwitch:0") << QStringLiteral("Click-Audio")
                                   << QVariantMap{{"Enable", "Off"}};
        QTest::newRow("audio on") << QStringLiteral("audioSwitch:1") << QStringLiteral("Click-Audio")
                                  << QVariantMap{{"Enable", "On"}};
        QTest::newRow("quality low") << QStringLiteral("qualitySwitch:0") << QStringLiteral("Click-Quality")
                                     << QVariantMap{{"Quality", "SD"}};
        QTest::newRow("quality high") << QStringLiteral("qualitySwitch:1") << QStringLiteral("Click-Quality")
                                      << QVariantMap{{"Quality", "HD"}};
        QTest::newRow("search") << QStringLiteral("searchDongleButton") << QStringLiteral("Click-SearchPage")
                                << QVariantMap();
        QTest::newRow("music item") << QStringLiteral("item:") + kRemoteServiceMusic << QStringLiteral("Click-music")
                                    << QVariantMap();
    }
    void usageEvents()
    {
        QFETCH(QString, control);
        QFETCH(QString, event);
        QFETCH(QVariantMap, parameters);
        auto tracker = std::make_shared<RecordingTracker>();
        // The tracker belongs to the class, not to one portal. It is removed again before the
        // checks below, so a failing row cannot leave it in place for later tests.
        PortalViewController::setEventTracker(tracker);
        if (control.startsWith(QLatin1String("item:"))) {
            // mid(5) drops the five characters of "item:", which leaves the service key.
            m_portal->gridViewDidClickItem(control.mid(5), [] {});
        } else if (control.contains(QLatin1Char(':'))) {
            // "audioSwitch:0" splits into the name "audioSwitch" and segment 0. The switch is
            // first set to 1 so that the click changes it.
            const int segment = control.section(QLatin1Char(':'), 1).toInt();
            auto *sw = m_portal->findChild<KwSegmentedControl *>(control.section(QLatin1Char(':'), 0, 0));
            sw->setSelectedSegment(1 - segment);
            sw->clickSegment(segment);
        } else if (auto *tool = m_portal->findChild<QToolButton *>(control)) {
            tool->click();
        } else {
            m_portal->findChild<QPushButton *>(control)->click();
        }
        PortalViewController::setEventTracker(nullptr);
        // Exactly one event also means that setting the segment from code reports nothing.
        QCOMPARE(tracker->events.size(), 1);
        QCOMPARE(tracker->events.first().first, event);
        QCOMPARE(tracker->events.first().second, parameters);
        // Without a tracker nothing is reported, and the control still works.
        m_portal->pauseResumeButton()->setChecked(false);
        m_portal->qualitySwitch()->clickSegment(1);
        QCOMPARE(tracker->events.size(), 1);
    }

    // The host-control controller's calls: the host ending the session shows the receiver list,
    // a role change redraws the receiver's name on the main queue, sheets open on the portal.
    void hostControlListener()
    {
        RecordingWindow window;
        m_portal->setDelegate(&window, &window);
        // Both calls come from a foreign thread, while the window and the text field belong to the
        // main thread, so their effects are polled for after the join.
        std::thread kit([&] {
            m_portal->hostControlDidDisconnect();
            m_portal->hostControlRoleDidChange();
        });
        kit.join();
        QTRY_COMPARE(window.shown, QStringList{kWindowedSubViewDeviceList});
        // A marker text makes the delay visible. Directly after the call it still stands, even
        // though the call was made on the main thread; the name is redrawn only when the event
        // loop runs.
        m_portal->connectedDeviceTextField()->setText(QStringLiteral("stale"));
        m_portal->hostControlRoleDidChange();
        QCOMPARE(m_portal->connectedDeviceTextField()->text(), QStringLiteral("stale"));
        QTRY_COMPARE(m_portal->connectedDeviceTextField()->text(), QStringLiteral("No device"));
        QCOMPARE(m_portal->windowForDisplaySheet(), m_portal->window());
        m_portal->setDelegate(nullptr, nullptr);
    }

    // A stored receiver theme whose image file is gone: the portal says so when it appears.
    void corruptThemeIsTold()
    {
        // The path leads nowhere, which is how a stored theme looks once its picture has been
        // deleted.
        core::UserDefaults::standard().setObject(QStringLiteral("theme_fw_customization"),
                                                 QVariantMap{{"image_file_path", "/nonexistent/theme/image.png"}});
        m_portal->viewWillAppear();
        // Removed as soon as the portal has looked at it, so the second appearance further down
        // finds no stored theme and must not raise another alert.
        core::UserDefaults::standard().removeObject(QStringLiteral("theme_fw_customization"));
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText,
                 QStringLiteral("Custom theme data currpoted! falling back to default theme"));
        QVERIFY(!m_alerts->last().isSheet);
        m_portal->viewWillAppear();
        // An alert that was raised late would escape an immediate check, so the event loop gets 50
        // ms before the count is compared again.
        QTest::qWait(50);
        QCOMPARE(m_alerts->count(), 1);
    }

    // Signed in: the button offers to sign out and the avatar becomes the account's picture
    // once the profile arrives; signed out: "Sign in" and the built-in picture again.
    void signInStripFollowsTheAccount()
    {
        testsupport::HttpFixture cloud;
        // A handler rather than a fixed answer, because the profile has to name the picture by the
        // fixture's own address.
        cloud.setHandler(QStringLiteral("/ugc/api/auth/profile"), [&](const testsupport::HttpFixture::Request &) {
            const QByteArray avatar = cloud.url(QStringLiteral("/avatar.png")).toString().toUtf8();
            return testsupport::HttpFixture::Answer{
                200, "application/json",
                R"({"status":true,"data":{"username":"Ann","last_image":")" + avatar + R"("}})", {}, 0};
        });
        cloud.setAnswer(QStringLiteral("/avatar.png"), {200, "image/png", testsupport::pngBytes(QSize(64, 64), Qt::red), {}, 0});
        // Points the cloud service at the local fixture. It is set before the account object is
        // made and before the token, so the profile request goes to the fixture.
        core::UserDefaults::standard().setString(tavlo::sso::kCloudProductionHostKey,
                                                 QStringLiteral("http://") + cloud.hostAndPort());
        TavloSSOSharedData account(TavloSitesManager::CloudAPINode());
        account.setUgcToken(QStringLiteral("token-1"));
        // Reads the token back: where no secret store is running it is not kept, and the rest of
        // the test would have nothing to show.
        if (account.ugcToken() != std::optional<QString>(QStringLiteral("token-1")))
            QSKIP("no secret store (run inside scripts/with-test-services)");
        // Looks at the pixel in the middle, which lies inside the round avatar at any size, and
        // allows some tolerance for the picture having been scaled. With no picture at all the
        // answer is false.
        auto avatarRed = [&] {
            const QImage shown = m_portal->avatarImageView()->pixmap().toImage();
            if (shown.isNull())
                return false;
            const QColor c = shown.pixelColor(shown.width() / 2, shown.height() / 2);
            return c.red() > 200 && c.green() < 60 && c.blue() < 60;
        };
        // Waits until the account itself holds the picture and only then lets the portal appear,
        // so the portal finds it in the cache.
        QTRY_VERIFY(!account.cacheUserImage().isNull());
        m_portal->viewWillAppear();
        QCOMPARE(m_portal->loginButton()->text(), QStringLiteral("Sign out"));
        QTRY_VERIFY(avatarRed());
        account.setUgcToken(std::nullopt);
        m_portal->viewWillAppear();
        QCOMPARE(m_portal->loginButton()->text(), QStringLiteral("Sign in"));
        QVERIFY(!avatarRed());
        core::UserDefaults::standard().removeObject(tavlo::sso::kCloudProductionHostKey);
    }

    // In the main window at its smallest size every control of the mirroring panel is whole:
    // the tiles lie apart inside the portal with their captions in full, and each switch's
    // segments inside their tile at no less than the width their captions need.
    void mirroringPanelFitsTheSmallestWindow()
    {
        // Builds a main window with a portal of its own, separate from m_portal, because the
        // layout at the window's minimum size is what counts here.
        KwTavloMainWindowController main;
        QMainWindow *window = main.window();
        window->show();
        window->resize(window->minimumSize());
        QTRY_VERIFY(main.viewController());
        auto *portal = qobject_cast<PortalViewController *>(main.viewController());
        QVERIFY(portal);
        // A window takes a new size with some delay; measuring earlier would test the layout of
        // the old size.
        QTRY_COMPARE(window->size(), window->minimumSize());
        // A receiver that offers mirroring shows the whole panel.
        portal->serviceItems()->newBitmask({{kRemoteServiceTavlo, kRemoteServiceEnable}});
        QTRY_VERIFY(portal->findChild<QWidget *>(QStringLiteral("projectionPanel"))->isVisible());
        // Showing the panel leaves layout work pending, and the positions read below are right
        // only after it has been done.
        QCoreApplication::processEvents();
        const QRect inside = portal->rect();
        QRect previous;
        // The names are listed from left to right, as each tile is compared with the one before
        // it.
        for (const char *name : {"mirrorTouchView", "extendTouchView", "pauseResumeTouchView", "disconnectTouchView",
                                 "audioTouchView", "qualityTouchView"}) {
            auto *tile = portal->findChild<QFrame *>(QLatin1String(name));
            QVERIFY(tile);
            const QRect r(tile->mapTo(portal, QPoint(0, 0)), tile->size());
            QVERIFY2(inside.contains(r), name);
            // right() of a QRect is left + width - 1, so this asks for at least one free pixel.
            // After a tile at 0 with width 100, whose right() is 99, the next may start at 101; at
            // 100 the two would touch and the check fails. The first tile has no neighbour, so
            // `previous` is still null.
            QVERIFY2(previous.isNull() || r.left() > previous.right() + 1, name);
            previous = r;
            // A tile's caption is not shortened.
            if (auto *button = tile->findChild<QToolButton *>())
                QVERIFY2(button->width() >= button->sizeHint().width(), name);
        }
        for (KwSegmentedControl *control : {portal->audioSwitch(), portal->qualitySwitch()}) {
            auto *tile = qobject_cast<QWidget *>(control->parent());
            for (int segment : {0, 1}) {
                QAbstractButton *b = control->segmentButton(segment);
                // The switch's parent is its tile, so the segment is measured in the tile's
                // coordinates and compared with the tile's own rectangle.
                const QRect r(b->mapTo(tile, QPoint(0, 0)), b->size());
                QVERIFY2(tile->rect().contains(r), qPrintable(control->objectName()));
                // The smaller minimumSizeHint() is used here, not sizeHint() as for the tile
                // buttons: a segment may be narrower than it would like, but not narrower than it
                // needs.
                QVERIFY2(b->width() >= b->minimumSizeHint().width(), qPrintable(control->objectName()));
            }
        }
    }

    // A receiver's name or version too long for the header ends in "…" rather than being cut
    // off mid-letter; the label's text stays whole, and the sign-in strip keeps its place.
    void longReceiverTextsAreElided()
    {
        QLabel *name = m_portal->connectedDeviceTextField();
        QLabel *version = m_portal->firmwareVersionTextField();
        name->setText(QStringLiteral("Conference Room 4B East Wing Building C Third Floor Next To The Kitchen "
                                     "And The Printer Area (Main Display)"));
        version->setText(QStringLiteral("2.3.4-build.20261217.1234567890-release-candidate-with-a-very-long-"
                                        "version-suffix-that-goes-on-and-on-and-on-and-on-beyond-the-window"));
        // Lets the header lay itself out with the new texts before any width is read.
        QCoreApplication::processEvents();
        const int avatarLeft = m_portal->avatarImageView()->mapTo(m_portal.get(), QPoint(0, 0)).x();
        for (QLabel *label : {name, version}) {
            const QString whole = label->text();
            // Makes sure that the text really is too wide; with a text that fits, the comparison
            // below would show nothing about shortening.
            QVERIFY(label->fontMetrics().horizontalAdvance(whole) > label->contentsRect().width());
            QVERIFY(label->mapTo(m_portal.get(), QPoint(label->width(), 0)).x() <= avatarLeft);
            // What shows is what a label of the shortened text shows.
            QLabel expected(label->parentWidget());
            // The reference label has to be drawn exactly like the real one, since the two are
            // compared pixel by pixel. It therefore shares the parent, the object name, by which
            // style rules can select it, the alignment and the geometry.
            expected.setObjectName(label->objectName());
            expected.setTextFormat(Qt::PlainText);
            expected.setAlignment(label->alignment());
            expected.setText(label->fontMetrics().elidedText(whole, Qt::ElideRight, label->contentsRect().width()));
            // 0x2026 is the "…" character. Its presence confirms that the reference itself was
            // shortened.
            QVERIFY(expected.text().endsWith(QChar(0x2026)));
            expected.setGeometry(label->geometry());
            expected.show();
            QCOMPARE(label->grab().toImage(), expected.grab().toImage());
            QCOMPARE(label->text(), whole);
        }
        // Appearing again writes the real name, which clears the long text for the tests that
        // follow.
        m_portal->viewWillAppear();
        QCOMPARE(name->text(), QStringLiteral("No device"));
    }

    // The receiver's own theme leaves the left panel's colours transparent and names a
    // picture for it: the picture shows behind the panel, so that its white texts (the
    // version) are not left on the window's light face.
    void receiverThemePictureBehindTheLeftPanel()
    {
        const QString folder = ThemePelmoro::documentsPath() + QLatin1Char('/') + ThemePelmoro::themeDirPath(QStringLiteral("portaltest"));
        QVERIFY(QDir().mkpath(folder));
        QImage picture(60, 200, QImage::Format_RGB32);
        picture.fill(QColor(11, 110, 79));
        QVERIFY(picture.save(folder + QStringLiteral("/default_left.png")));
        // Only "default_left.png" exists in the folder, so the picture has to be found through
        // `default_file_path` and not through the "/left.png" named beside it. The default is
        // written after the file and before the theme is selected.
        core::UserDefaults::standard().setObject(
            kThemeKeyUserdefaultKey,
            QVariantMap{{"md5", "portaltest"},
                        {"left_background", QVariantMap{{"image", QVariantMap{{"default", "/left.png"},
                                                                              {"default_file_path", "default_left.png"}}}}}});
        Palettor::setThemeID(3);
        auto *panel = m_portal->findChild<QFrame *>(QStringLiteral("leftBGImageView"));
        QVERIFY(panel);
        auto shown = [&] {
            const QImage shot = panel->grab().toImage();
            return shot.pixelColor(6, shot.height() / 2);
        };
        QTRY_COMPARE(shown(), QColor(11, 110, 79));
        // An alert here would mean that the portal took the stored theme for a damaged one.
        QVERIFY(!m_alerts->count());
        // Back to the edition's theme: its colours again, no picture.
        Palettor::setThemeID(2);
        // Waits until the portal has let go of the picture, and only then are the default and the
        // folder removed.
        QTRY_VERIFY(shown() != QColor(11, 110, 79));
        core::UserDefaults::standard().removeObject(kThemeKeyUserdefaultKey);
        QDir(folder).removeRecursively();
    }

    // The receiver's theme gives its own mirror button picture (fitted into 32 by 32); the
    // buttons it gives none for keep the application's.
    void receiverThemeButtonPictures()
    {
        const QString folder = ThemePelmoro::documentsPath() + QLatin1Char('/') + ThemePelmoro::themeDirPath(QStringLiteral("portalbuttons"));
        QVERIFY(QDir().mkpath(folder));
        QImage picture(64, 64, QImage::Format_ARGB32);
        picture.fill(QColor(200, 30, 160));
        QVERIFY(picture.save(folder + QStringLiteral("/mirror_big.png")));
        // Taken before the theme changes: the theme below has no entry for extending, so this
        // button must look the same afterwards.
        const QImage extendBefore = m_portal->extendButton()->icon().pixmap(40, 40).toImage();
        core::UserDefaults::standard().setObject(
            kThemeKeyUserdefaultKey,
            QVariantMap{{"md5", "portalbuttons"},
                        {"app_functions", QVariantMap{{"tavlo_mirror", QVariantMap{{"image", "/mirror_big.png"},
                                                                                   {"image_file_path", "mirror_big.png"}}},
                                                      {"audio", QVariantMap{{"image", "/mirror_big.png"},
                                                                            {"image_file_path", "mirror_big.png"}}}}}});
        Palettor::setThemeID(3);
        // Reads the icon at the first size it really holds instead of asking for one, so the size
        // check below sees what the portal stored: the 64 by 64 file reduced to 32 by 32.
        auto mirrorColour = [&] {
            const QList<QSize> sizes = m_portal->mirrorButton()->icon().availableSizes();
            if (sizes.isEmpty())
                return QColor();
            const QImage shown = m_portal->mirrorButton()->icon().pixmap(sizes.first()).toImage();
            return QColor(shown.pixelColor(shown.width() / 2, shown.height() / 2));
        };
        QTRY_COMPARE(mirrorColour(), QColor(200, 30, 160));
        QCOMPARE(m_portal->mirrorButton()->icon().availableSizes().first(), QSize(32, 32));
        QCOMPARE(m_portal->extendButton()->icon().pixmap(40, 40).toImage(), extendBefore);
        // The audio switch shows the theme's icon beside its caption; the quality switch has none.
        auto *audioIcon = m_portal->audioSwitch()->parentWidget()->findChild<QLabel *>(QStringLiteral("tag100"));
        // isHidden() asks about the label itself, whereas isVisible() would also be false because
        // of a hidden parent. The label exists in both switches' tiles and is merely hidden where
        // the theme has no icon.
        QVERIFY(audioIcon && !audioIcon->isHidden());
        QCOMPARE(QColor(audioIcon->pixmap().toImage().pixelColor(5, 5)), QColor(200, 30, 160));
        QVERIFY(m_portal->qualitySwitch()->parentWidget()->findChild<QLabel *>(QStringLiteral("tag100"))->isHidden());
        Palettor::setThemeID(2);
        QTRY_VERIFY(mirrorColour() != QColor(200, 30, 160));
        core::UserDefaults::standard().removeObject(kThemeKeyUserdefaultKey);
        QDir(folder).removeRecursively();
    }

    // An account picture that is not square fills the round avatar centred, keeping its
    // shape: of a wide picture the sides are left out, not squeezed in.
    void wideAvatarKeepsItsShape()
    {
        QImage wide(192, 64, QImage::Format_RGB32);
        wide.fill(Qt::blue);
        // Gives three squares of 64 pixels: blue, green, blue. Cropping the middle square leaves
        // pure green, while squeezing the whole picture in would leave blue on both sides. The
        // painter is a temporary, so it has finished before the image is saved.
        QPainter(&wide).fillRect(QRect(64, 0, 64, 64), Qt::green);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        wide.save(&buffer, "PNG");
        testsupport::HttpFixture cloud;
        cloud.setHandler(QStringLiteral("/ugc/api/auth/profile"), [&](const testsupport::HttpFixture::Request &) {
            const QByteArray avatar = cloud.url(QStringLiteral("/wide.png")).toString().toUtf8();
            return testsupport::HttpFixture::Answer{
                200, "application/json",
                R"({"status":true,"data":{"username":"Ann","last_image":")" + avatar + R"("}})", {}, 0};
        });
        cloud.setAnswer(QStringLiteral("/wide.png"), {200, "image/png", png, {}, 0});
        core::UserDefaults::standard().setString(tavlo::sso::kCloudProductionHostKey,
                                                 QStringLiteral("http://") + cloud.hostAndPort());
        TavloSSOSharedData account(TavloSitesManager::CloudAPINode());
        account.setUgcToken(QStringLiteral("token-wide"));
        if (account.ugcToken() != std::optional<QString>(QStringLiteral("token-wide")))
            QSKIP("no secret store (run inside scripts/with-test-services)");
        // The account keeps the picture at its full 192 by 64, so the cropping is the portal's
        // work. Waiting for this size also makes sure that it is not a picture from an earlier
        // account.
        QTRY_COMPARE(account.cacheUserImage().size(), QSize(192, 64));
        m_portal->viewWillAppear();
        // Takes a fraction of the width. Were the whole picture squeezed in, 0.12 and 0.88 would
        // fall into the outer, blue thirds, so green there proves the cropping.
        auto shownAt = [&](qreal x) {
            const QImage shown = m_portal->avatarImageView()->pixmap().toImage();
            return shown.isNull() ? QColor() : shown.pixelColor(int(shown.width() * x), shown.height() / 2);
        };
        // Near the circle's left and right edges and in its middle: the picture's green middle.
        QTRY_COMPARE(shownAt(0.5), QColor(Qt::green));
        QCOMPARE(shownAt(0.12), QColor(Qt::green));
        QCOMPARE(shownAt(0.88), QColor(Qt::green));
        // Signs out and lets the portal appear once more, so the tests that follow start from the
        // signed-out strip.
        account.setUgcToken(std::nullopt);
        m_portal->viewWillAppear();
        core::UserDefaults::standard().removeObject(tavlo::sso::kCloudProductionHostKey);
    }

    // Signing in and out while the portal stays on screen (from a web window or the tester
    // pane) shows at once: the button's title and the account's picture follow.
    void signInStripFollowsWhileShown()
    {
        testsupport::HttpFixture cloud;
        cloud.setHandler(QStringLiteral("/ugc/api/auth/profile"), [&](const testsupport::HttpFixture::Request &) {
            const QByteArray avatar = cloud.url(QStringLiteral("/avatar.png")).toString().toUtf8();
            return testsupport::HttpFixture::Answer{
                200, "application/json",
                R"({"status":true,"data":{"username":"Ann","last_image":")" + avatar + R"("}})", {}, 0};
        });
        cloud.setAnswer(QStringLiteral("/avatar.png"), {200, "image/png", testsupport::pngBytes(QSize(64, 64), Qt::red), {}, 0});
        core::UserDefaults::standard().setString(tavlo::sso::kCloudProductionHostKey,
                                                 QStringLiteral("http://") + cloud.hostAndPort());
        auto avatarRed = [&] {
            const QImage shown = m_portal->avatarImageView()->pixmap().toImage();
            if (shown.isNull())
                return false;
            const QColor c = shown.pixelColor(shown.width() / 2, shown.height() / 2);
            return c.red() > 200 && c.green() < 60 && c.blue() < 60;
        };
        TavloSSOSharedData account(TavloSitesManager::CloudAPINode());
        account.setUgcToken(std::nullopt);
        m_portal->viewWillAppear();
        QCOMPARE(m_portal->loginButton()->text(), QStringLiteral("Sign in"));
        // From here on viewWillAppear() is not called any more, so the title and the picture can
        // change only because the portal notices the account's change by itself.
        account.setUgcToken(QStringLiteral("token-2"));
        if (account.ugcToken() != std::optional<QString>(QStringLiteral("token-2")))
            QSKIP("no secret store (run inside scripts/with-test-services)");
        QTRY_COMPARE(m_portal->loginButton()->text(), QStringLiteral("Sign out"));
        QTRY_VERIFY(avatarRed());
        account.setUgcToken(std::nullopt);
        QTRY_COMPARE(m_portal->loginButton()->text(), QStringLiteral("Sign in"));
        QVERIFY(!avatarRed());
        core::UserDefaults::standard().removeObject(tavlo::sso::kCloudProductionHostKey);
    }


    // What the portal shows at a point (in its own coordinates) of one of its views.
    QColor shownAt(const QString &viewName, const QPoint &point)
    {
        auto *view = m_portal->findChild<QWidget *>(viewName);
        if (!view)
            return QColor();
        // Grabs the whole portal instead of the single view, so whatever shows through a
        // transparent view from behind is part of the colour that is read.
        const QImage shot = m_portal->grab().toImage();
        return shot.pixelColor(view->mapTo(m_portal.get(), point));
    }

    // The picture at the first size the icon holds, or a null image for an icon without any, so
    // two states of a button can be compared exactly.
    static QImage iconImage(QAbstractButton *button)
    {
        const QList<QSize> sizes = button->icon().availableSizes();
        return sizes.isEmpty() ? QImage() : button->icon().pixmap(sizes.first()).toImage();
    }

    // Theme 1 lacks the newer interface: the logo is cleared and the pause button keeps the
    // pictures it had; its centre picture shows.
    void themeOneClearsTheLogoAndKeepsThePausePictures()
    {
        Palettor::setThemeID(2);
        auto *logo = m_portal->findChild<QLabel *>(QStringLiteral("mainWindowLeftTopImageView"));
        QTRY_VERIFY(!logo->pixmap().isNull());
        // The pause picture under theme 2 is the yardstick for theme 1, which must leave it as it
        // is.
        const QImage pause = iconImage(m_portal->pauseResumeButton());
        QVERIFY(!pause.isNull());
        const QPoint corner(6, 6);
        QTRY_COMPARE(shownAt(QStringLiteral("centerBGImageView"), corner), portallook::surfaceColor());
        Palettor::setThemeID(1);
        QTRY_VERIFY(logo->pixmap().isNull());
        QCOMPARE(iconImage(m_portal->pauseResumeButton()), pause);
        // Its centre picture (PortalBackgroundImage) is drawn.
        QTRY_VERIFY(shownAt(QStringLiteral("centerBGImageView"), corner) != portallook::surfaceColor());
        // Going back shows that the logo was cleared only for theme 1, and leaves theme 2 for the
        // tests that follow.
        Palettor::setThemeID(2);
        QTRY_VERIFY(!logo->pixmap().isNull());
    }

    // The left panel and its grid: the theme's left colour, plain (no gradient); a theme that
    // leaves it transparent shows the portal's own dark surface, not the window's light face.
    void leftPanelColourOrNone()
    {
        Palettor::setThemeID(2);
        auto *panel = m_portal->findChild<QWidget *>(QStringLiteral("leftBGImageView"));
        auto *grid = m_portal->findChild<QWidget *>(QStringLiteral("leftPanelGridView"));
        const QColor left = KwColor::colorWithCSS(QStringLiteral("3753c7"));
        QTRY_COMPARE(shownAt(QStringLiteral("leftBGImageView"), QPoint(4, 4)), left);
        // The same colour near the bottom as near the top is what rules out a gradient.
        QCOMPARE(shownAt(QStringLiteral("leftBGImageView"), QPoint(4, panel->height() - 4)), left);
        QCOMPARE(shownAt(QStringLiteral("leftPanelGridView"), QPoint(grid->width() - 3, grid->height() - 3)), left);

        // The stored document holds nothing but its md5, so this theme names no colour for the
        // left panel. When the object goes out of scope it selects theme 2 again.
        StoredReceiverTheme theme(QStringLiteral("portalleft"), {}, {});
        Palettor::setThemeID(3);
        QTRY_COMPARE(shownAt(QStringLiteral("leftBGImageView"), QPoint(4, 4)), portallook::surfaceColor());
        QCOMPARE(shownAt(QStringLiteral("leftPanelGridView"), QPoint(grid->width() - 3, grid->height() - 3)),
                 portallook::surfaceColor());
    }

    // Each mirroring tile takes its own hover colour from the theme's key for it.
    void eachTileHasItsOwnHoverColour()
    {
        // The tiles' object names and the colours expected for them. All six differ, so a tile
        // that used another tile's key would be noticed. The colours are repeated under the
        // service keys below, and both lists have to agree.
        const QHash<QString, QColor> hover = {
            {QStringLiteral("mirrorTouchView"), QColor(0xff, 0x00, 0x00)},
            {QStringLiteral("extendTouchView"), QColor(0x00, 0xff, 0x00)},
            {QStringLiteral("disconnectTouchView"), QColor(0x00, 0x00, 0xff)},
            {QStringLiteral("pauseResumeTouchView"), QColor(0xff, 0xff, 0x00)},
            {QStringLiteral("audioTouchView"), QColor(0x00, 0xff, 0xff)},
            {QStringLiteral("qualityTouchView"), QColor(0xff, 0x00, 0xff)},
        };
        auto entry = [](const QString &colour) { return QVariantMap{{QStringLiteral("hoverColor"), colour}}; };
        StoredReceiverTheme theme(QStringLiteral("portalhover"),
                                  {{QStringLiteral("app_functions"),
                                    QVariantMap{{kRemoteServiceDesktopMirror, entry(QStringLiteral("ff0000"))},
                                                {kRemoteServiceDesktopExtension, entry(QStringLiteral("00ff00"))},
                                                {kRemoteServiceDesktopMirrorOff, entry(QStringLiteral("0000ff"))},
                                                {kRemoteServiceDesktopMirrorPause, entry(QStringLiteral("ffff00"))},
                                                {kRemoteServiceDesktopAudio, entry(QStringLiteral("00ffff"))},
                                                {kRemoteServiceDesktopQuality, entry(QStringLiteral("ff00ff"))}}}},
                                  {});
        Palettor::setThemeID(3);
        for (auto it = hover.cbegin(); it != hover.cend(); ++it) {
            auto *tile = m_portal->findChild<QWidget *>(it.key());
            QVERIFY(tile);
            // Sets the under-mouse attribute by hand so that the tile paints itself as hovered
            // without a pointer being moved, and clears it again after the grab. The pixel is
            // taken two rows below the top edge, halfway across.
            auto shown = [&] {
                tile->setAttribute(Qt::WA_UnderMouse, true);
                const QColor c = tile->grab().toImage().pixelColor(tile->width() / 2, 2);
                tile->setAttribute(Qt::WA_UnderMouse, false);
                return c;
            };
            QTRY_COMPARE_WITH_TIMEOUT(shown(), it.value(), 2000);
        }
    }

    // The theme's pause and resume pictures go through the theme's image look-up and are fitted
    // into 32 by 32 like the other buttons' pictures; a theme without them (theme 1) keeps them.
    void pausePicturesFromTheTheme()
    {
        // Pause and resume get different colours, so the check below also tells which of the two
        // the button shows while it is not toggled.
        StoredReceiverTheme theme(
            QStringLiteral("portalpause"),
            {{QStringLiteral("app_functions"),
              QVariantMap{{QStringLiteral("tavlo_pause"), QVariantMap{{QStringLiteral("image_file_path"), QStringLiteral("pause_big.png")}}},
                          {QStringLiteral("tavlo_resume"), QVariantMap{{QStringLiteral("image_file_path"), QStringLiteral("resume_big.png")}}}}}},
            {{QStringLiteral("pause_big.png"), QColor(200, 30, 160)}, {QStringLiteral("resume_big.png"), QColor(30, 200, 60)}});
        Palettor::setThemeID(3);
        QToolButton *pause = m_portal->pauseResumeButton();
        auto centre = [&] {
            const QImage image = iconImage(pause);
            return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
        };
        QTRY_COMPARE(centre(), QColor(200, 30, 160));
        // The stored pictures are 64 by 64, so 32 by 32 shows that they were fitted.
        QCOMPARE(pause->icon().availableSizes().first(), QSize(32, 32));
        Palettor::setThemeID(1);
        // A polling check would pass at once on the old picture, so a fixed wait is needed where
        // nothing is expected to change.
        QTest::qWait(200); // the theme change has been applied
        QCOMPARE(centre(), QColor(200, 30, 160));
    }

    void testerChord()
    {
        QSignalSpy opened(m_portal.get(), &PortalViewController::testerPreferencesRequested);
        // Ctrl and Alt alone must not be enough; only the portal's full set of modifiers opens the
        // tester preferences.
        QTest::keyClick(m_portal.get(), Qt::Key_T, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(opened.count(), 0);
        QTest::keyClick(m_portal.get(), Qt::Key_T, PortalViewController::kTesterChordModifiers);
        QCOMPARE(opened.count(), 1);
    }
};

// The test class is declared in this source file, so the code moc generates for its Q_OBJECT has
// to be included here, after the class.
TAVLO_GUI_TEST_MAIN(TestPortal)
#include "tst_portal.moc"
