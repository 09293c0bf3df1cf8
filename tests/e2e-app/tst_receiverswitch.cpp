// Changing receivers while mirroring, against two real receivers on loopback: whichever way the
// user picks the other receiver (Direct Link, Wired Connection, the receiver list), the one
// left gets nothing more, this computer's sound is back on the user's own output until the
// next Mirror, the portal shows the new receiver, and Mirror then sends it picture and sound.
// The sound server is the test's own.
#include "AppTestSupport.h"
#include "Beamwright/KwDeviceController.h"
#include "DeviceList/KwTavloDeviceListViewController.h"
#include "Portal/PortalViewController.h"
#include "ReceiverLinks/PortalReceiverLinks.h"
#include "Shell/KwAppDelegate.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloMainWindowController.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "ui/Alert.h"
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>

using privateservers::defaultSink;

class TestReceiverSwitch : public QObject
{
    Q_OBJECT
    privateservers::PrivatePulseServer m_pulse;
    std::unique_ptr<ReceiverFixture> m_rx;
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    KwTavloMainWindowController *m_main = nullptr;
    PortalViewController *m_portal = nullptr;
    KwTavloDeviceListViewController *m_list = nullptr;
    QStringList m_names {QStringLiteral("Room A"), QStringLiteral("Room B")};

    KwAVSessionUtility &session() { return KwAVSessionUtility::sharedInstance(); }
    qint64 frames(int index) const { return apptest::mediaCounter(*m_rx, index, "framesDecoded"); }
    qint64 sound(int index) const { return apptest::mediaCounter(*m_rx, index, "audioPackets"); }
    QString connectedName() const
    {
        const KwDevicePtr d = KwDeviceController::sharedDeviceController().connectedDevice();
        return d && !d->isDemoDevice() ? d->displayName() : QString();
    }
    QString status() const { return m_portal->findChild<QLabel *>(QStringLiteral("statusHint"))->text(); }

    // Picks the receiver called `name` in the receiver list (not as the preferred one).
    bool pickInList(const QString &name)
    {
        m_portal->findChild<QPushButton *>(QStringLiteral("searchDongleButton"))->click();
        if (!QTest::qWaitFor([&] { return m_main->viewController() == m_list; }, 5000))
            return false;
        int row = -1;
        const bool found = QTest::qWaitFor([&] {
            for (int r = 0; r < m_list->deviceListTableView()->rowCount(); ++r) {
                QWidget *cell = m_list->deviceListTableView()->cellWidget(r, 0);
                auto *label = cell ? cell->findChild<QLabel *>(QStringLiteral("tag100")) : nullptr;
                if (label && label->text() == name)
                    row = r;
            }
            return row >= 0;
        }, 10000);
        if (!found)
            return false;
        m_alerts->addAnswer(ui::AlertSecondButtonReturn);
        emit m_list->deviceListTableView()->cellClicked(row, 0);
        return true;
    }

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("DISPLAY"))
            QSKIP("needs an X server (run inside scripts/with-test-services)");
        if (!m_pulse.start())
            QSKIP("no PulseAudio server could be started");
        m_rx = std::make_unique<ReceiverFixture>();
        // The receivers play into the test server's sink, never into the casting output.
        qputenv("PULSE_SINK", "tavlo_test_out");
        for (const QString &name : m_names)
            QVERIFY2(m_rx->start({{"name", name}}) >= 0, qPrintable(m_rx->lastError()));
        qunsetenv("PULSE_SINK");
        KwDeviceController::sharedDeviceController().setDiscoverySettings(kitfixture::quickLoopbackDiscovery(*m_rx));
        m_alerts = apptest::launchApplication();
        m_main = KwAppDelegate::sharedInstance().mainWindowController();
        QVERIFY(m_main);
        QTRY_VERIFY(m_main->viewController());
        m_portal = qobject_cast<PortalViewController *>(
            m_main->viewControllerForIdentifier(kWindowedSubViewPortalGrid));
        m_list = qobject_cast<KwTavloDeviceListViewController *>(
            m_main->viewControllerForIdentifier(kWindowedSubViewDeviceList));
        QVERIFY(m_portal && m_list);
        QVERIFY(pickInList(m_names.at(0)));
        QTRY_COMPARE_WITH_TIMEOUT(connectedName(), m_names.at(0), 10000);
        QTRY_COMPARE(m_main->viewController(), m_portal);
    }

    void switchWhileMirroring_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::newRow("Direct Link") << QStringLiteral("direct") << 0 << 1;
        QTest::newRow("Wired Connection") << QStringLiteral("wired") << 1 << 0;
        QTest::newRow("receiver list") << QStringLiteral("list") << 0 << 1;
    }

    void switchWhileMirroring()
    {
        QFETCH(QString, way);
        QFETCH(int, from);
        QFETCH(int, to);
        QCOMPARE(connectedName(), m_names.at(from));
        QCOMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));

        // Mirror, with sound (the switch is on at first launch).
        qint64 before = frames(from), soundBefore = sound(from);
        m_portal->mirrorButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(session().isRunning(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(frames(from) > before + 3, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(sound(from) > soundBefore + 10, 15000);
        QCOMPARE(defaultSink(), QStringLiteral("ZySound"));
        QTRY_COMPARE(status(), QStringLiteral("Mirroring your screen to %1.").arg(m_names.at(from)));

        // The other receiver.
        m_alerts->clear();
        if (way == QLatin1String("direct")) {
            m_alerts->addAnswer(ui::AlertFirstButtonReturn, m_rx->address(to));
            m_portal->findChild<QPushButton *>(QStringLiteral("directLinkButton"))->click();
        } else if (way == QLatin1String("wired")) {
            core::UserDefaults::standard().setString(kKwWiremodeDeviceAddress, m_rx->address(to));
            m_portal->receiverLinks()->wireConnectClicked();
        } else {
            QVERIFY(pickInList(m_names.at(to)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(connectedName(), m_names.at(to), 10000);
        QTRY_COMPARE(m_main->viewController(), m_portal);

        // In between: nothing is captured or sent, the sound plays on the user's own output, and
        // the portal offers the new receiver. No one says a device disconnected.
        QTRY_VERIFY(!session().isRunning());
        QVERIFY(!session().isAudioCaptureRunning());
        QTRY_COMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
        QTRY_COMPARE(status(),
                     QStringLiteral("Mirror your screen or extend your desktop onto %1.").arg(m_names.at(to)));
        QVERIFY(!m_portal->pauseResumeButton()->isChecked());
        for (const auto &record : m_alerts->records())
            QVERIFY2(!record.alert.messageText.contains(QLatin1String("Disconnected")),
                     qPrintable(record.alert.messageText));
        QTest::qWait(500); // what was on its way arrives
        const qint64 fromFrames = frames(from), fromSound = sound(from);

        // Mirror again: the new receiver gets picture and sound, the one left nothing more.
        before = frames(to);
        soundBefore = sound(to);
        m_portal->mirrorButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(session().isRunning(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(frames(to) > before + 3, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(sound(to) > soundBefore + 10, 15000);
        QCOMPARE(defaultSink(), QStringLiteral("ZySound"));
        QTRY_COMPARE(status(), QStringLiteral("Mirroring your screen to %1.").arg(m_names.at(to)));
        QCOMPARE(frames(from), fromFrames);
        QCOMPARE(sound(from), fromSound);

        // Leave it stopped for the next way.
        m_portal->disconnectButton()->click();
        QTRY_VERIFY(!session().isRunning());
        QTRY_COMPARE(defaultSink(), QStringLiteral("tavlo_test_out"));
    }
};

TAVLO_GUI_TEST_MAIN(TestReceiverSwitch)
#include "tst_receiverswitch.moc"
