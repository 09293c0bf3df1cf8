// The portal's receiver links against a real receiver on loopback: connecting by a typed
// address, the receiver's messages (setting page, link lost), and its mouse and touch input
// moving this computer's pointer on the real X server.
#include "tests/RecordingWindowDelegate.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDeviceController.h"
#include "ReceiverLinks/PortalReceiverLinks.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "SolvaneUtility/KwVeltrinHelper.h"
#include "SolvaneUtility/KwWiremodeHelper.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <atomic>
#include <thread>

namespace {
using Host = apptest::RecordingWindowDelegate;

// Alerts as in the other cases, also noting whether each modal one ran on the GUI thread (an
// alert elsewhere would hold that thread until the user answered).
class ThreadNotingAlerts : public ui::ScriptedAlertPresenter
{
public:
    ui::AlertResult runModal(const ui::Alert &alert) override
    {
        offGuiThread += QThread::currentThread() != qApp->thread();
        return ui::ScriptedAlertPresenter::runModal(alert);
    }
    std::atomic<int> offGuiThread {0};
};

// The portal's part: the receiver's messages go to the links.
class Forward : public KwRemoteHostMessageListenerProtocol
{
public:
    PortalReceiverLinks *links = nullptr;
    void didReceiveMessage(const QString &message, const KwRemoteHost *) override { links->didReceiveMessage(message); }
};
} // namespace

class TestReceiverLinks : public QObject
{
    Q_OBJECT
    std::unique_ptr<ReceiverFixture> m_rx;
    std::shared_ptr<ThreadNotingAlerts> m_alerts;
    Host m_host;
    std::unique_ptr<KwTavloWindowedSubViewController> m_portal;
    PortalReceiverLinks *m_links = nullptr;
    Forward m_forward;
    int m_room = -1;
    int m_rebuilt = 0;

    KwDataTransmitterPtr transmitter() const { return KwDeviceController::sharedDeviceController().transmitter(); }
    bool connectedToRoom() const
    {
        const KwDevicePtr d = KwDeviceController::sharedDeviceController().connectedDevice();
        return d && !d->isDemoDevice() && d->displayName() == QLatin1String("Room L");
    }

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server (run inside scripts/with-test-services)");
        m_rx = std::make_unique<ReceiverFixture>();
        m_room = m_rx->start({{"name", "Room L"}});
        QVERIFY2(m_room >= 0, qPrintable(m_rx->lastError()));
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*m_rx), true);
        m_alerts = std::make_shared<ThreadNotingAlerts>();
        ui::AlertPresenter::setCurrent(m_alerts);
        m_portal = std::make_unique<KwTavloWindowedSubViewController>(QStringLiteral("portal"), &m_host, &m_host);
        m_links = new PortalReceiverLinks(m_portal.get());
        m_links->setRebuildGrids([this] { ++m_rebuilt; });
        m_forward.links = m_links;
    }

    void init() { m_alerts->clear(); m_host.shown.clear(); m_host.indicators.clear(); }

    // Input that is neither an address nor a code is refused; "Cancel" does nothing.
    void directLinkRefusals()
    {
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("not an address"));
        m_links->directLinkClicked();
        QCOMPARE(m_alerts->count(), 2);
        QCOMPARE(m_alerts->records().at(0).alert.messageText, QStringLiteral("Please enter IP-Address or Veltrin"));
        QCOMPARE(m_alerts->records().at(0).alert.buttons, (QStringList{QStringLiteral("OK"), QStringLiteral("Cancel")}));
        QCOMPARE(m_alerts->records().at(0).alert.accessoryTextField->placeholder, QStringLiteral("IP-Address or Veltrin"));
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Invalid input"));
        QVERIFY(m_links->veltrinHelper());
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertSecondButtonReturn, QStringLiteral("127.0.0.2"));
        m_links->directLinkClicked();
        QCOMPARE(m_alerts->count(), 1);
        QVERIFY(!m_links->veltrinHelper()->isSearching());
    }

    // A typed address of a receiver connects to it and the grids are rebuilt.
    void directLinkConnects()
    {
        KwDeviceController::sharedDeviceController().connect(KwDemoDeviceScanner::offlineDevice());
        core::UserDefaults::standard().setString(kKwPreviousConnectedDeviceIPAddress, QStringLiteral("127.0.0.99"));
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, m_rx->address(m_room));
        const int before = m_rebuilt;
        m_links->directLinkClicked();
        QTRY_VERIFY_WITH_TIMEOUT(connectedToRoom(), 10000);
        QTRY_COMPARE(m_rebuilt, before + 1);
        QVERIFY(!core::UserDefaults::standard().contains(kKwPreviousConnectedDeviceIPAddress));
        QCOMPARE(m_alerts->count(), 1);
    }

    // A typed address where nobody answers ends in "Timeout".
    void directLinkTimeout()
    {
        testsupport::ClockDriver clock;
        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("127.0.0.97"));
        m_links->directLinkClicked();
        QVERIFY(m_links->veltrinHelper()->isSearching());
        clock.advance(KwVeltrinHelper::kConnectionTimeout + std::chrono::milliseconds(100), std::chrono::milliseconds(50));
        QTRY_COMPARE(m_alerts->count(), 2);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Timeout"));
        // The search timed out on a thread of its own; the alert waits for the user on the GUI
        // thread only.
        QCOMPARE(m_alerts->offGuiThread.load(), 0);
    }

    // "SETTING_CHANGE_TO" (in any case) sends key 114 and shows the remote pad; other texts
    // are not obeyed.
    void settingMessage()
    {
        QVERIFY(connectedToRoom());
        transmitter()->keySender()->addMessageListener(&m_forward);
        m_rx->command(m_room, {{"cmd", "message"}, {"text", "setting_change_to"}});
        QVERIFY(!m_rx->waitForRecord(m_room, QStringLiteral("key.send"), [](const QJsonObject &r) {
                         return r["params"]["code"].toInt() == 114;
                     }).isEmpty());
        QTRY_COMPARE(m_host.shown, QStringList{kWindowedSubViewSetting});
        QVERIFY(!m_links->didReceiveMessage(QStringLiteral("SOMETHING_ELSE")));
        transmitter()->keySender()->removeMessageListener(&m_forward);
    }

    // The receiver's mouse moves the pointer by its deltas; its touch places the pointer at
    // the same place of the main screen.
    void remoteInputMovesThePointer()
    {
        QVERIFY(connectedToRoom());
        const KwDataTransmitterPtr t = transmitter();
        m_links->enableHID(t);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        m_rx->command(m_room, {{"cmd", "touch"}, {"phase", "down"}, {"x", 500}, {"y", 250}, {"baseWidth", 1000}, {"baseHeight", 1000}});
        m_rx->command(m_room, {{"cmd", "touch"}, {"phase", "up"}, {"x", 500}, {"y", 250}, {"baseWidth", 1000}, {"baseHeight", 1000}});
        const QPoint touched(screen.x() + screen.width() / 2, screen.y() + screen.height() / 4);
        QTRY_COMPARE(QCursor::pos(), touched);
        m_rx->command(m_room, {{"cmd", "mouse"}, {"event", "move"}, {"dx", 30}, {"dy", -20}});
        QTRY_COMPARE(QCursor::pos(), touched + QPoint(30, -20));
        // Off: the receiver's input no longer reaches the pointer.
        m_links->disableHID();
        QVERIFY(!t->hidEventController()->isHIDControlEnabled());
        m_rx->command(m_room, {{"cmd", "mouse"}, {"event", "move"}, {"dx", 40}, {"dy", 40}});
        QTest::qWait(300);
        QCOMPARE(QCursor::pos(), touched + QPoint(30, -20));
    }

    void scaling_data()
    {
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<QSizeF>("base");
        QTest::addColumn<QPointF>("fraction"); // of the main screen; negative: nothing
        QTest::newRow("centre") << QPointF(960, 540) << QSizeF(1920, 1080) << QPointF(0.5, 0.5);
        QTest::newRow("corner") << QPointF(0, 0) << QSizeF(800, 600) << QPointF(0, 0);
        QTest::newRow("empty base") << QPointF(1, 1) << QSizeF(0, 600) << QPointF(-1, -1);
    }
    void scaling()
    {
        QFETCH(QPointF, point);
        QFETCH(QSizeF, base);
        QFETCH(QPointF, fraction);
        const auto p = PortalReceiverLinks::scaledToMainScreen(point, base);
        QCOMPARE(p.has_value(), fraction.x() >= 0);
        if (p) {
            const QRect s = QGuiApplication::primaryScreen()->geometry();
            QCOMPARE(*p, QPointF(s.x() + fraction.x() * s.width(), s.y() + fraction.y() * s.height()));
        }
        // Touch input arrives on the kit's thread: the same point, from the GUI thread's reading.
        std::optional<QPointF> offThread;
        std::thread kit([&] { offThread = PortalReceiverLinks::scaledToMainScreen(point, base); });
        kit.join();
        QCOMPARE(offThread, p);
    }

    // Over the cable: "Connecting to device..." while searching; a receiver found connects and
    // the grids are rebuilt half a second later; none found shows the cable notice.
    void wiredConnection()
    {
        KwDeviceController::sharedDeviceController().connect(KwDemoDeviceScanner::offlineDevice());
        QTRY_VERIFY(!connectedToRoom());
        core::UserDefaults::standard().setString(kKwWiremodeDeviceAddress, m_rx->address(m_room));
        const int before = m_rebuilt;
        m_links->wireConnectClicked();
        QTRY_VERIFY(connectedToRoom());
        QTRY_COMPARE(m_rebuilt, before + 1);

        testsupport::ClockDriver clock;
        core::UserDefaults::standard().setString(kKwWiremodeDeviceAddress, QStringLiteral("127.0.0.96"));
        m_links->wireConnectClicked();
        QTRY_VERIFY(m_links->wiremodeHelper()->isSearching());
        clock.advance(KwWiremodeHelper::kConnectionTimeout + std::chrono::milliseconds(100), std::chrono::milliseconds(50));
        QTRY_COMPARE(m_host.shown, QStringList{kWindowedSubViewZyWireNotice});
    }

    // The link lost: the offline placeholder takes the receiver's place and the user is told.
    void linkLost()
    {
        QVERIFY(m_links->didReceiveMessage(kKwRemoteHostMessageTCPDisconnected.toLower()));
        QTRY_VERIFY(KwDeviceController::sharedDeviceController().connectedDevice()
                    && KwDeviceController::sharedDeviceController().connectedDevice()->isDemoDevice());
        QTRY_COMPARE(m_host.indicators, QStringList{QStringLiteral("Disconnected by device")});
        QCOMPARE(m_host.shown, QStringList{kWindowedSubViewPortalGrid});
    }
};

TAVLO_GUI_TEST_MAIN(TestReceiverLinks)
#include "tst_receiverlinks.moc"
