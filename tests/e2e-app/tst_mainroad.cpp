// The main road against a real receiver on loopback: launch, find the receiver in the list,
// connect (the portal learns that the receiver's firmware is older than the published one),
// mirror the X display with sound after typing the join code (a wrong one first), see decoded
// frames and sound at the receiver, switch the sound off, stop with the disconnect button and
// find the start image on the receiver's snapshot endpoint and in its window. The sound server is
// the test's own.
#include "AppTestSupport.h"
#include "Beamwright/KwDeviceController.h"
#include "DeviceList/KwTavloDeviceListViewController.h"
#include "Portal/PortalViewController.h"
#include "Shell/KwAppDelegate.h"
#include "Portal/KwSegmentedControl.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/Http.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>

using apptest::screenshot;
using privateservers::defaultSink;

class TestMainRoad : public QObject
{
    Q_OBJECT
    privateservers::PrivatePulseServer m_pulse;
    std::unique_ptr<ReceiverFixture> m_rx;
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    int m_room = -1;
    QTemporaryDir m_dir;

    qint64 media(const char *counter) { return apptest::mediaCounter(*m_rx, m_room, counter); }
    qint64 decodedFrames() { return media("framesDecoded"); }
    // What the receiver's window shows now (null when it shows nothing).
    QImage windowPicture()
    {
        const QString path = m_dir.filePath(QStringLiteral("shown.png"));
        QFile::remove(path);
        if (!m_rx->command(m_room, {{"cmd", "saveShown"}, {"path", path}}).value("ok").toBool())
            return {};
        return QImage(path);
    }

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("DISPLAY"))
            QSKIP("needs an X server (run inside scripts/with-test-services)");
        if (!m_pulse.start())
            QSKIP("no PulseAudio server could be started");
        m_rx = std::make_unique<ReceiverFixture>();
        // The receiver shows what it gets in a window of its own, as a user sees it.
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        qputenv("QT_QPA_PLATFORM", "xcb");
        m_room = m_rx->start({{"name", "Room 1"}, {"passcode", "1234"}, {"hostName", "room-1"},
                              {"srcvers", "1.0.0"},
                              {"services", QJsonObject{{kRemoteServiceFirmwareOTA, kRemoteServiceEnable}}},
                              {"firmware", QJsonObject{{"version", "1.2.0"}}}});
        qputenv("QT_QPA_PLATFORM", platform);
        QVERIFY2(m_room >= 0, qPrintable(m_rx->lastError()));
        KwDeviceController::sharedDeviceController().setDiscoverySettings(kitfixture::unicastDiscovery(*m_rx, m_room));
        m_alerts = apptest::launchApplication();
    }

    void mainRoad()
    {
        KwTavloMainWindowController *main = KwAppDelegate::sharedInstance().mainWindowController();
        QVERIFY(main);
        QTRY_VERIFY(main->viewController());
        auto *portal = qobject_cast<PortalViewController *>(main->viewControllerForIdentifier(kWindowedSubViewPortalGrid));
        auto *list = qobject_cast<KwTavloDeviceListViewController *>(
            main->viewControllerForIdentifier(kWindowedSubViewDeviceList));

        // Search: the receiver shows up in the list.
        portal->findChild<QPushButton *>(QStringLiteral("searchDongleButton"))->click();
        QTRY_COMPARE(main->viewController(), list);
        QTRY_VERIFY_WITH_TIMEOUT(list->numberOfRowsInTableView() == 1, 10000);
        QTRY_VERIFY(list->deviceListTableView()->cellWidget(0, 0));
        QCOMPARE(list->deviceListTableView()->cellWidget(0, 0)->findChild<QLabel *>(QStringLiteral("tag100"))->text(),
                 QStringLiteral("Room 1"));

        QTest::qWait(200);
        screenshot(main->window(), QStringLiteral("receiver-list"));
        // Pick it; not as the preferred receiver.
        m_alerts->addAnswer(ui::AlertSecondButtonReturn);
        emit list->deviceListTableView()->cellClicked(0, 0);
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        QTRY_VERIFY_WITH_TIMEOUT(dc.connectedDevice() && !dc.connectedDevice()->isDemoDevice(), 10000);
        QTRY_COMPARE(main->viewController(), portal);
        QCOMPARE(core::UserDefaults::standard().stringForKey(kKwPreviousConnectedDeviceIPAddress), m_rx->address(m_room));
        QTRY_COMPARE(portal->connectedDeviceTextField()->text(), QStringLiteral("Room 1"));
        // The published firmware (1.2.0) is newer than the receiver's.
        QTRY_VERIFY_WITH_TIMEOUT(portal->shouldFirmwareUpdate(), 15000);
        // The new receiver is told to go back and home.
        QVERIFY(!m_rx->waitForRecord(m_room, "key.send", [](const QJsonObject &r) {
                          return r["params"].toObject()["code"].toInt() == 112;
                      }, 5000).isEmpty());

        // Mirror: a wrong join code, "OK" on the retry, then the right one.
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("0000"));
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("1234"));
        portal->mirrorButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(KwAVSessionUtility::sharedInstance().isRunning(), 15000);
        QCOMPARE(m_alerts->records().at(1).alert.messageText, QStringLiteral("Wrong Joinmark"));
        QTRY_VERIFY_WITH_TIMEOUT(decodedFrames() > 3, 15000);
        screenshot(main->window(), QStringLiteral("portal-mirroring"));

        // With sound (the switch is on at first launch), until the switch goes off.
        QCOMPARE(portal->audioSwitch()->selectedSegment(), 1);
        QCOMPARE(defaultSink(), QStringLiteral("ZySound"));
        QTRY_VERIFY_WITH_TIMEOUT(media("audioDecoded") > 10, 15000);
        portal->audioSwitch()->clickSegment(0);
        QCOMPARE(core::UserDefaults::standard().stringForKey(kAudioSwitch), kAudioSwitchOff);
        QCOMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
        QTest::qWait(300);
        const qint64 audioAfterOff = media("audioPackets");
        const qint64 framesAfterOff = decodedFrames();
        QTest::qWait(700);
        QCOMPARE(media("audioPackets"), audioAfterOff);
        QTRY_VERIFY(decodedFrames() > framesAfterOff + 3); // the picture goes on

        // Disconnect: capture stops, the display stays, the start image is shown.
        portal->disconnectButton()->click();
        QVERIFY(!KwAVSessionUtility::sharedInstance().isRunning());
        QVERIFY(!m_rx->waitForRecord(m_room, "image.show", {}, 10000).isEmpty());
        const QImage shown = apptest::receiverSnapshot(*m_rx, m_room);
        QCOMPARE(shown.size(), QSize(1280, 720));
        // The receiver's window shows it as well, not the last mirrored picture.
        QTRY_COMPARE_WITH_TIMEOUT(windowPicture().convertToFormat(QImage::Format_RGB32),
                                  shown.convertToFormat(QImage::Format_RGB32), 5000);
    }
};

TAVLO_GUI_TEST_MAIN(TestMainRoad)
#include "tst_mainroad.moc"
