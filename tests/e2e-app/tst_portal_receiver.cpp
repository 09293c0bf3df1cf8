// The portal and the receiver list against a real Summit receiver on loopback, for what only a
// connected receiver shows: the connected row's mark, the join-code gate of the receiver's
// services, the receiver's split-screen pause and resume, mirroring again while paused, and
// the start image that the advertising service names for this receiver (served by an HTTP
// fixture on 127.0.0.1), downloaded, kept across a failed update and shown after the
// disconnect button.
#include "AppTestSupport.h"
#include "Analytics/KwTrackerFilter.h"
#include "HostControl/KwHostControlController.h"
#include "PortalGrid/PortalServiceItems.h"
#include "Beamwright/KwDeviceController.h"
#include "DeviceList/KwTavloDeviceListViewController.h"
#include "Portal/PortalViewController.h"
#include "Shell/KwAppDelegate.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "StartImage/StartImageDataCoordinator.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/Http.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "ui/HUD.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include <QJsonArray>
#include <QLabel>
#include <QSignalSpy>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QUrlQuery>

class TestPortalReceiver : public QObject
{
    Q_OBJECT
    privateservers::PrivatePulseServer m_pulse; // the sound output switch moves only its sinks
    std::unique_ptr<ReceiverFixture> m_rx;
    std::unique_ptr<testsupport::HttpFixture> m_http;
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    int m_room = -1;
    KwTavloMainWindowController *m_main = nullptr;
    PortalViewController *m_portal = nullptr;
    QList<KwDongleEvent> m_dongleEvents;
    KwTavloDeviceListViewController *m_list = nullptr;

    qint64 decodedFrames() const { return apptest::mediaCounter(*m_rx, m_room, "framesDecoded"); }

    QString rowName(int row) const
    {
        QWidget *cell = m_list->deviceListTableView()->cellWidget(row, 0);
        auto *label = cell ? cell->findChild<QLabel *>(QStringLiteral("tag100")) : nullptr;
        return label ? label->text() : QString();
    }

    // The advertising service names the image at `imageURL`.
    void advertise(const QString &imageURL)
    {
        m_http->setJson(QStringLiteral("/adver.php"),
                        QJsonDocument(QJsonObject{{"iOS", QJsonObject{{"url", imageURL}}}}).toJson());
    }

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("DISPLAY"))
            QSKIP("needs an X server (run inside scripts/with-test-services)");
        if (!m_pulse.start())
            QSKIP("no PulseAudio server could be started");
        m_http = std::make_unique<testsupport::HttpFixture>();
        m_http->setAnswer(QStringLiteral("/start.png"),
                          {200, "image/png", testsupport::pngBytes(QSize(320, 180), Qt::darkCyan), {}, 0});
        advertise(m_http->url(QStringLiteral("/start.png")).toString());
        core::UserDefaults::standard().setString(QStringLiteral("TavloSSOProxy.HomeProductionHost"),
                                                 QStringLiteral("http://") + m_http->hostAndPort());
        m_rx = std::make_unique<ReceiverFixture>();
        m_room = m_rx->start({{"name", "Room 1"}, {"passcode", "1234"}, {"hostName", "room-1"},
                              {"analyticHostname", "room-1-analytics"},
                              {"audio", false},
                              {"services", QJsonObject{{kRemoteServiceMusic, kRemoteServiceEnable},
                                                       {kRemoteServiceTavlo, kRemoteServiceEnable},
                                                       {kRemoteServiceVideo, kRemoteServiceEnable},
                                                       {kRemoteServiceSplitScreen, kRemoteServiceEnable}}},
                              {"firmware", QJsonObject{{"version", "1.0.0"},
                                                       {"content", QJsonObject{{"vendor", "korvane"},
                                                                               {"region", "eu"}}}}}});
        QVERIFY2(m_room >= 0, qPrintable(m_rx->lastError()));
        KwDeviceController::sharedDeviceController().setDiscoverySettings(kitfixture::unicastDiscovery(*m_rx, m_room));
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        // A question nobody scripted is cancelled (a join code asked again never loops).
        m_alerts->setDefaultModalResponse(ui::AlertSecondButtonReturn);
        ui::AlertPresenter::setCurrent(m_alerts);
        setDongleEventSink([this](const KwDongleEvent &e) { m_dongleEvents << e; });
        KwAppDelegate::init().applicationDidFinishLaunching();
        m_main = KwAppDelegate::sharedInstance().mainWindowController();
        QVERIFY(m_main);
        QTRY_VERIFY(m_main->viewController());
        m_portal = qobject_cast<PortalViewController *>(m_main->viewControllerForIdentifier(kWindowedSubViewPortalGrid));
        m_list = qobject_cast<KwTavloDeviceListViewController *>(
            m_main->viewControllerForIdentifier(kWindowedSubViewDeviceList));
        QVERIFY(m_portal && m_list);
    }

    // Connecting from the list: the new receiver's start image is asked of the advertising
    // service with this receiver's details and firmware configuration, and kept.
    void connectFetchesTheReceiversStartImage()
    {
        m_portal->findChild<QPushButton *>(QStringLiteral("searchDongleButton"))->click();
        QTRY_COMPARE(m_main->viewController(), m_list);
        QTRY_VERIFY_WITH_TIMEOUT(m_list->numberOfRowsInTableView() == 1 && !rowName(0).isEmpty(), 10000);
        QCOMPARE(rowName(0), QStringLiteral("Room 1"));
        m_alerts->addAnswer(ui::AlertSecondButtonReturn); // not as the preferred receiver
        emit m_list->deviceListTableView()->cellClicked(0, 0);
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        QTRY_VERIFY_WITH_TIMEOUT(dc.connectedDevice() && !dc.connectedDevice()->isDemoDevice(), 10000);
        QTRY_COMPARE(m_main->viewController(), m_portal);

        QTRY_VERIFY_WITH_TIMEOUT(m_http->requests(QStringLiteral("/start.png")).size() == 1, 15000);
        const QUrlQuery query(m_http->requests(QStringLiteral("/adver.php")).first().query);
        QCOMPARE(query.queryItemValue(QStringLiteral("os")), QStringLiteral("mac"));
        QCOMPARE(query.queryItemValue(QStringLiteral("ac")), QStringLiteral("room-1-analytics"));
        QCOMPARE(query.queryItemValue(QStringLiteral("vendor")), QStringLiteral("korvane"));
        QCOMPARE(query.queryItemValue(QStringLiteral("region")), QStringLiteral("eu"));
        QCOMPARE(query.queryItemValue(QStringLiteral("family")), QStringLiteral("summit"));
        QTRY_COMPARE(StartImageDataCoordinator::sharedInstance().current().size(), QSize(320, 180));
    }

    // The connected receiver's services fill the portal's grids, the connection makes the
    // process's host-control controller the conference's delegate and sends the receiver
    // event, and the receiver-link buttons are there.
    void connectedReceiverFillsThePortal()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        const KwDataTransmitterPtr t = dc.transmitter();
        QVERIFY(t && t->conferenceController());
        QCOMPARE(t->conferenceController()->hostControlDelegate(),
                 static_cast<KwDataTransmitterHostControlDelegate *>(&KwHostControlController::sharedInstance()));
        QStringList bitmasks;
        QTRY_VERIFY(!m_portal->serviceItems()->centerGridData().isEmpty());
        for (const KwPortalCellDataPtr &item : m_portal->serviceItems()->centerGridData()
                                                  + m_portal->serviceItems()->leftPanelGridData())
            bitmasks << item->bitmask;
        QVERIFY2(bitmasks.contains(kRemoteServiceMusic), qPrintable(bitmasks.join(',')));
        QCOMPARE(m_portal->serviceItems()->gridDataSource()->centerGridView()->parentWidget()->objectName(),
                 QStringLiteral("centerBGImageView"));
        for (const char *name : {"directLinkButton", "wireConnectButton", "searchDongleButton"})
            QVERIFY2(m_portal->findChild<QPushButton *>(name)->isVisibleTo(m_portal), name);
        QTRY_VERIFY_WITH_TIMEOUT(!m_dongleEvents.isEmpty(), 10000);
        QCOMPARE(m_dongleEvents.last().otaVendor, QStringLiteral("korvane"));
        // The mirroring panel is there for a receiver that offers mirroring.
        QVERIFY(m_portal->findChild<QWidget *>(QStringLiteral("projectionPanel"))->isVisibleTo(m_portal));
        if (const QString dir = qEnvironmentVariable("TAVLO_SCREENSHOT_DIR"); !dir.isEmpty())
            m_main->window()->grab().save(dir + QStringLiteral("/portal-connected.png"));
    }

    // The connected receiver's row is marked and cannot be picked again, also on a later visit.
    void connectedRowIsMarked()
    {
        m_main->showViewController(kWindowedSubViewDeviceList, nullptr);
        QTRY_COMPARE(m_main->viewController(), m_list);
        QTRY_COMPARE(rowName(0), QStringLiteral("> Room 1"));
        QVERIFY(!m_list->tableViewShouldSelectRow(0));
        const int before = m_alerts->count();
        emit m_list->deviceListTableView()->cellClicked(0, 0);
        QTest::qWait(100);
        QCOMPARE(m_alerts->count(), before);
        // The kit's connected receiver is an object of its own; connecting to the listed one
        // again does nothing (the last address stays).
        const KwDevicePtr listed = m_list->devices()->first();
        QVERIFY(listed != KwDeviceController::sharedDeviceController().connectedDevice());
        m_list->connectToSelectedDevice(listed);
        KwAppDelegate::sharedInstance().connectToSelectedDevice(listed);
        QCOMPARE(core::UserDefaults::standard().stringForKey(kKwPreviousConnectedDeviceIPAddress), m_rx->address(m_room));
        m_list->backButtonClicked();
        QTRY_COMPARE(m_main->viewController(), m_portal);
    }

    // An image address that is not a web address is never fetched; a failed update keeps the
    // image of the earlier one.
    void failedUpdateKeepsTheImage_data()
    {
        QTest::addColumn<QString>("imageURL");
        QTest::newRow("local file") << QStringLiteral("file:///etc/hostname");
        QTest::newRow("not an image") << QStringLiteral("http://127.0.0.1:%1/adver.php");
        QTest::newRow("nowhere") << QStringLiteral("http://127.0.0.1:%1/missing.png");
    }
    void failedUpdateKeepsTheImage()
    {
        QFETCH(QString, imageURL);
        if (imageURL.contains(QLatin1String("%1")))
            imageURL = imageURL.arg(m_http->port());
        advertise(imageURL);
        m_http->clearRequests();
        bool answered = false;
        QImage got(1, 1, QImage::Format_RGB32);
        StartImageDataCoordinator::sharedInstance().update(
            KwDeviceController::sharedDeviceController().connectedDevice(), [&](const QImage &image) {
                got = image;
                answered = true;
            });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 15000);
        QVERIFY(got.isNull());
        QCOMPARE(m_http->requests(QStringLiteral("/adver.php")).size(), imageURL.endsWith(QLatin1String("/adver.php")) ? 2 : 1);
        QCOMPARE(StartImageDataCoordinator::sharedInstance().current().size(), QSize(320, 180));
        advertise(m_http->url(QStringLiteral("/start.png")).toString());
    }

    // A service of the receiver that plays media asks for the join code while nothing is
    // mirrored, and opens only once the receiver accepts it.
    void gatedServiceAsksJoinCodeFirst()
    {
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("0000"));
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("1234"));
        bool opened = false;
        m_portal->gridViewDidClickItem(kRemoteServiceMusic, [&] { opened = true; });
        QVERIFY(!opened);
        QTRY_VERIFY_WITH_TIMEOUT(opened, 15000);
        QCOMPARE(m_alerts->count(), 3);
        QCOMPARE(m_alerts->records().at(0).alert.messageText, QStringLiteral("Enter Joinmark"));
        QCOMPARE(m_alerts->records().at(1).alert.messageText, QStringLiteral("Wrong Joinmark"));
    }

    // Mirroring, the receiver's split-screen pause and resume, and mirror clicked while paused:
    // the toggle goes back and the picture flows again.
    void mirrorPauseAndMirrorAgain()
    {
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("1234"));
        m_portal->mirrorButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(KwAVSessionUtility::sharedInstance().isRunning(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(decodedFrames() > 3, 15000);
        // The receiver's mouse and touch now reach this computer.
        QTRY_VERIFY(KwDeviceController::sharedDeviceController().transmitter()->hidEventController()->isHIDControlEnabled());

        // While mirroring the gated service opens at once, with no question.
        m_alerts->clear();
        bool opened = false;
        m_portal->gridViewDidClickItem(kRemoteServiceMusic, [&] { opened = true; });
        QTRY_VERIFY(opened);
        QCOMPARE(m_alerts->count(), 0);

        // The receiver's split-screen control pauses and resumes this sender.
        QStringList posted;
        core::NotificationCenter &center = core::NotificationCenter::defaultCenter();
        const auto pause = center.addObserver(QStringLiteral("pauseDisplay"), m_portal, core::DispatchQueue::main(),
                                              [&](const core::Notification &) { posted << QStringLiteral("pause"); });
        const auto resume = center.addObserver(QStringLiteral("resumeDisplay"), m_portal, core::DispatchQueue::main(),
                                               [&](const core::Notification &) { posted << QStringLiteral("resume"); });
        m_rx->command(m_room, {{"cmd", "notify"}, {"method", "split.pause"}, {"params", QJsonObject()}});
        QTRY_COMPARE_WITH_TIMEOUT(posted, QStringList{QStringLiteral("pause")}, 10000);
        m_rx->command(m_room, {{"cmd", "notify"}, {"method", "split.resume"}, {"params", QJsonObject()}});
        QTRY_COMPARE_WITH_TIMEOUT(posted, (QStringList{QStringLiteral("pause"), QStringLiteral("resume")}), 10000);
        center.removeObserver(pause);
        center.removeObserver(resume);

        // Paused by the toggle: no new pictures.
        m_portal->pauseResumeButton()->click();
        QVERIFY(m_portal->pauseResumeButton()->isChecked());
        QTest::qWait(1500);
        const qint64 paused = decodedFrames();
        QTest::qWait(700);
        QVERIFY(decodedFrames() <= paused + 1);
        // Mirror while paused: the toggle goes back, the wireless display starts again.
        m_main->window()->showNormal();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("1234"));
        m_portal->mirrorButton()->click();
        QVERIFY(!m_portal->pauseResumeButton()->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(KwAVSessionUtility::sharedInstance().isRunning() && decodedFrames() > paused + 3,
                                 15000);
    }

    // The disconnect button leaves the wireless display on and shows the receiver's own start
    // image, the one the advertising service named.
    void disconnectShowsDownloadedStartImage()
    {
        m_portal->disconnectButton()->click();
        QVERIFY(!KwAVSessionUtility::sharedInstance().isRunning());
        QVERIFY(!m_rx->waitForRecord(m_room, "image.show", {}, 10000).isEmpty());
        QCOMPARE(apptest::receiverSnapshot(*m_rx, m_room).size(), QSize(320, 180));
    }

    // The receiver ends the link while this sender mirrors, paused, from the receiver list:
    // the user is told, the portal comes back and shows no receiver, nothing running and no
    // pause.
    void receiverEndingTheLinkLeavesNoStaleState()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("1234"));
        m_portal->mirrorButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(KwAVSessionUtility::sharedInstance().isRunning(), 15000);
        m_portal->pauseResumeButton()->click();
        QVERIFY(m_portal->pauseResumeButton()->isChecked());
        m_main->window()->showNormal();
        m_main->showViewController(kWindowedSubViewDeviceList, nullptr);
        QTRY_COMPARE(m_main->viewController(), m_list);
        QTRY_COMPARE(rowName(0), QStringLiteral("> Room 1"));

        QVERIFY(m_rx->command(m_room, {{"cmd", "drop"}}).value("ok").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(dc.connectedDevice()->isDemoDevice(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_main->viewController(), m_portal, 5000);
        QTRY_COMPARE(m_main->hud().text(), QStringLiteral("Disconnected by device"));
        QTRY_COMPARE(m_portal->connectedDeviceTextField()->text(), QStringLiteral("No device"));
        QCOMPARE(m_portal->firmwareVersionTextField()->text(), QString());
        QVERIFY(!m_portal->pauseResumeButton()->isChecked());
        QCOMPARE(m_portal->pauseResumeButton()->text(), QStringLiteral("Pause"));
        QTRY_VERIFY(!KwAVSessionUtility::sharedInstance().isRunning());
        auto *hint = m_portal->findChild<QLabel *>(QStringLiteral("statusHint"));
        QVERIFY(hint && hint->text().startsWith(QStringLiteral("Not connected.")));
        // The receiver's services need a receiver again.
        bool opened = false;
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_portal->gridViewDidClickItem(kRemoteServiceMusic, [&] { opened = true; });
        QCOMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->records().at(0).alert.messageText, QStringLiteral("Please connect to a device first"));
        QVERIFY(!opened);
    }

    // The automatic connection at start: half a second after scanning begins, the stored
    // preferred receiver, when it is found, is connected with "Connecting" over the window.
    void automaticConnectionTakesThePreferredReceiver()
    {
        using namespace std::chrono_literals;
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        core::UserDefaults &defaults = core::UserDefaults::standard();
        defaults.setData(kTavloPreferencePreferredDeviceSerialzationData, m_list->devices()->first()->archivedData());
        dc.connect(KwDemoDeviceScanner::offlineDevice());
        QTRY_VERIFY(dc.connectedDevice()->isDemoDevice());
        QTRY_VERIFY_WITH_TIMEOUT(KwAppDelegate::sharedInstance().selectPreferedDevice(), 10000);
        QSignalSpy shown(&ui::HUD::sharedInstance(), &ui::HUD::shown);
        {
            testsupport::ClockDriver clock;
            KwAppDelegate::sharedInstance().connectAutoSelectDevice();
            clock.advance(490ms, 10ms);
            QTest::qWait(50);
            QVERIFY(dc.connectedDevice()->isDemoDevice());
            QCOMPARE(shown.count(), 0);
            clock.advance(20ms, 10ms);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!dc.connectedDevice()->isDemoDevice(), 10000);
        QCOMPARE(dc.connectedDevice()->displayName(), QStringLiteral("Room 1"));
        QTRY_VERIFY(shown.count() >= 1);
        QCOMPARE(ui::HUD::sharedInstance().text(), QStringLiteral("Connecting"));
        QTRY_VERIFY(!ui::HUD::sharedInstance().isShowing());
        QTRY_COMPARE(defaults.stringForKey(kKwPreviousConnectedDeviceIPAddress), m_rx->address(m_room));
        defaults.removeObject(kTavloPreferencePreferredDeviceSerialzationData);
    }

    // A receiver of another class (another computer showing senders in a window) ending the
    // link: the portal no longer shows it as connected, nor its mirroring panel.
    void screenReceiverEndingTheLink()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        const int screen = m_rx->start({{"name", "Desk Screen"}, {"class", "screen"}, {"hostName", "desk"},
                                        {"services", QJsonObject{{kRemoteServiceTavlo, kRemoteServiceEnable}}}});
        QVERIFY2(screen >= 0, qPrintable(m_rx->lastError()));
        dc.setDiscoverySettings(kitfixture::unicastDiscovery(*m_rx, screen));
        const KwDevicePtr device = kitfixture::discover(QStringLiteral("Desk Screen"), 10000);
        QVERIFY(device && !dynamic_cast<KwGenericDevice *>(device.get()));
        QVERIFY(kitfixture::connectTo(device));
        QTRY_COMPARE(m_portal->connectedDeviceTextField()->text(), QStringLiteral("Desk Screen"));
        auto *panel = m_portal->findChild<QWidget *>(QStringLiteral("projectionPanel"));
        QTRY_VERIFY(!panel->isHidden());

        QVERIFY(m_rx->command(screen, {{"cmd", "drop"}}).value("ok").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(dc.connectedDevice()->isDemoDevice(), 10000);
        QTRY_COMPARE(m_portal->connectedDeviceTextField()->text(), QStringLiteral("No device"));
        QTRY_VERIFY(panel->isHidden());
    }
};

TAVLO_GUI_TEST_MAIN(TestPortalReceiver)
#include "tst_portal_receiver.moc"
