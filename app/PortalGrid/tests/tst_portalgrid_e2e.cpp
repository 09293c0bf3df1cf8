// The portal's service items against real receivers on loopback: the firmware item's notice,
// its dialog and the upgrade's progress, the receiver's pages, the keys the items send, and
// the note window's live snapshots.
#include "tests/RecordingWindowDelegate.h"
#include "Beamwright/KwDeviceController.h"
#include "PortalGrid/PortalServiceItems.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "ui/Alert.h"
#include "ui/HUD.h"
#include <QSysInfo>
#include <QUrlQuery>
#include <QtTest>

namespace {

using FakeMainWindow = apptest::RecordingWindowDelegate;

// Builds a receiver that runs firmware 1.2.0 and publishes the given version, so the second
// argument alone decides whether an upgrade is on offer. The host name is derived from the display
// name: "Room 2" becomes "room-2", which liveSnapshots later expects in the receiver's record. The
// firmware content must not be empty for a transfer to run.
QJsonObject receiverConfig(const QString &name, const QString &published)
{
    return {{"name", name},
            {"hostName", name.toLower().replace(QLatin1Char(' '), QLatin1Char('-'))},
            {"srcvers", "1.2.0"},
            {"audio", false},
            {"services", QJsonObject{{kRemoteServiceFirmwareOTA, kRemoteServiceEnable},
                                     {kRemoteServiceTavlo, kRemoteServiceEnable},
                                     {kRemoteServiceZyNote, kRemoteServiceEnable},
                                     {kRemoteServiceZyAir, kRemoteServiceEnable},
                                     {kRemoteServiceComment, kRemoteServiceEnable},
                                     {kRemoteServiceOrvex, kRemoteServiceEnable},
                                     {kRemoteServicePravo, kRemoteServiceEnable},
                                     {kRemoteServiceDrennel, kRemoteServiceEnable},
                                     {kRemoteServiceAdvanced, kRemoteServiceEnable},
                                     {kRemoteServiceZyBoard, kRemoteServiceEnable}}},
            {"firmware", QJsonObject{{"version", published},
                                     {"totalBytes", 200},
                                     {"content", QJsonObject{{"vendor", "korvane"}}}}}};
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and these tests depend on it.
// They share one receiver fixture, one set of items and the current connection: receiverPages and
// liveSnapshots start no receiver themselves but use the one sameFirmware leaves connected. Moving
// a test, or running one of those two alone, changes what is connected when it starts.
class TestPortalGridE2E : public QObject
{
    Q_OBJECT

    std::unique_ptr<ReceiverFixture> m_rx;
    // Also installed as the current alert presenter. The test keeps its own pointer to queue
    // answers before a click and to read afterwards what was asked.
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    FakeMainWindow m_main;
    std::unique_ptr<KwTavloWindowedSubViewController> m_portal;
    // Built on the raw pointer of m_portal, so it has to go before the portal does.
    std::unique_ptr<PortalServiceItems> m_items;

    // Searches the left panel only and returns null when the item is absent, so callers verify the
    // result. It is looked up again after each validateCollectionViewCellData instead of being
    // kept between tests.
    KwPortalCellDataPtr firmwareItem() const
    {
        for (const KwPortalCellDataPtr &i : m_items->leftPanelGridData())
            if (i->bitmask == kRemoteServiceFirmwareOTA)
                return i;
        return nullptr;
    }

    // Takes the index that start() returned and points discovery at that one receiver before
    // searching by name, so the other receivers started by this fixture stay out of the way. A
    // device that is not found gives false without a connection attempt.
    bool connectTo(int index, const QString &name)
    {
        kitfixture::useDiscovery(kitfixture::unicastDiscovery(*m_rx, index));
        const KwDevicePtr device = kitfixture::discover(name, 10000);
        return device && kitfixture::connectTo(device);
    }

private slots:
    void initTestCase()
    {
        m_rx = std::make_unique<ReceiverFixture>();
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
        m_portal = std::make_unique<KwTavloWindowedSubViewController>(QStringLiteral("PortalViewController"), &m_main,
                                                                      &m_main);
        m_items = std::make_unique<PortalServiceItems>(m_portal.get());
    }
    void cleanupTestCase()
    {
        // Taken down from the user to the used: the items hold the portal's pointer, and the
        // device controller is reset while the receivers still exist. The alert presenter is
        // uninstalled last, so an alert raised during the teardown still meets the scripted one.
        m_items.reset();
        m_portal.reset();
        KwDeviceController::sharedDeviceController().resetForTesting();
        m_rx.reset();
        ui::AlertPresenter::setCurrent(nullptr);
    }

    // A newer published firmware: the item shows its notice, the dialog offers the upgrade
    // with both versions, and the upgrade's progress runs in the HUD until it closes.
    void newerFirmware()
    {
        // A negative index means the receiver did not start; the fixture's last error then becomes
        // the failure message.
        const int room = m_rx->start(receiverConfig(QStringLiteral("Room 1"), QStringLiteral("1.3.0")));
        QVERIFY2(room >= 0, qPrintable(m_rx->lastError()));
        QVERIFY(connectTo(room, QStringLiteral("Room 1")));
        m_items->validateCollectionViewCellData(KwDeviceController::sharedDeviceController().connectedDevice());
        const KwPortalCellDataPtr item = firmwareItem();
        QVERIFY(item);
        // The notice appears some time after the items are validated, so the state is polled for
        // up to 10 s.
        QTRY_COMPARE_WITH_TIMEOUT(item->state, int(KwPortalCellData::KwPortalCellStateNoticed), 10000);
        QCOMPARE(item->iconName(), QStringLiteral("firmware_ota_new"));

        // Queued before the click so that the answer is ready when the dialog comes up. The first
        // button is OK, as the button list checked below shows, so this accepts the upgrade.
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_items->gridViewDidClickItem(item, m_items->gridDataSource()->leftPanelGridView());
        QTRY_COMPARE(m_alerts->count(), 1);
        const ui::Alert alert = m_alerts->last().alert;
        // The question ends in the full-width question mark U+FF1F; an ASCII one would not compare
        // equal.
        QCOMPARE(alert.messageText, QStringLiteral("Do you want to upgrade\uFF1F"));
        QCOMPARE(alert.informativeText, QStringLiteral("Local Version: 1.2.0\nServer Version: 1.3.0"));
        QCOMPARE(alert.buttons, (QStringList{"OK", "Cancel"}));
        QVERIFY(m_alerts->last().isSheet);

        // The HUD belongs to the accepted upgrade and may not exist yet when the alert is counted,
        // so the pointer is awaited before it is stored and used.
        QTRY_VERIFY(m_items->firmwareHUD());
        ui::HUD *hud = m_items->firmwareHUD();
        QTRY_VERIFY_WITH_TIMEOUT(hud->isShowing(), 5000);
        // The upgrade HUD is as high as the shared one and 200 wider.
        QCOMPARE(hud->size(), ui::HUD::sharedInstance().size() + QSize(200, 0));
        // Polling may miss percentages in between, so the test relies on the last one alone, which
        // stays readable until the HUD closes.
        QTRY_COMPARE_WITH_TIMEOUT(hud->text(), QStringLiteral("UPGRADING: 100.00%"), 5000);
        // Closed 3 s after the receiver reports the end.
        QTRY_VERIFY_WITH_TIMEOUT(!hud->isShowing(), 8000);
    }

    // A receiver that publishes a newer firmware but refuses the upgrade: the HUD says the
    // upgrade failed before it closes, instead of closing as after a transfer.
    void refusedUpgradeSaysSo()
    {
        QJsonObject config = receiverConfig(QStringLiteral("Room 4"), QStringLiteral("1.3.0"));
        // toObject() returns a copy, so the changed firmware object has to be inserted into the
        // config again to take effect.
        QJsonObject firmware = config.value("firmware").toObject();
        firmware.insert("content", QJsonObject()); // nothing to transfer: the receiver refuses
        config.insert("firmware", firmware);
        const int room = m_rx->start(config);
        QVERIFY2(room >= 0, qPrintable(m_rx->lastError()));
        QVERIFY(connectTo(room, QStringLiteral("Room 4")));
        m_items->validateCollectionViewCellData(KwDeviceController::sharedDeviceController().connectedDevice());
        const KwPortalCellDataPtr item = firmwareItem();
        QVERIFY(item);
        // newerFirmware may have left its HUD behind. Dismissing it keeps a HUD from that upgrade
        // from satisfying the isShowing checks below.
        if (ui::HUD *earlier = m_items->firmwareHUD())
            earlier->dismiss();

        // From here the test moves the time itself, which lets it check the closing delay closely
        // without waiting for it. It is set up before the click so that the upgrade's timing falls
        // under it.
        testsupport::ClockDriver clock;
        // The presenter is shared by the tests and keeps counting; without this the count of 1
        // awaited below would include earlier alerts.
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_items->gridViewDidClickItem(item, m_items->gridDataSource()->leftPanelGridView());
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Do you want to upgrade\uFF1F"));
        QTRY_VERIFY(m_items->firmwareHUD());
        ui::HUD *hud = m_items->firmwareHUD();
        QTRY_COMPARE(hud->text(), PortalServiceItems::firmwareFailureText());
        QCOMPARE(hud->text(), QStringLiteral("UPGRADE FAILED"));
        // The text is checked again after this step to show that nothing overwrites the failure
        // message once the HUD is up.
        clock.advance(std::chrono::milliseconds(100), std::chrono::milliseconds(50));
        QTRY_VERIFY(hud->isShowing());
        QCOMPARE(hud->text(), QStringLiteral("UPGRADE FAILED"));
        // The steps bracket the closing delay: 100 + 2800 = 2900 ms after the failure the HUD must
        // still show, and 200 ms later, at 3100 ms, it must be gone. A change of the 3 s delay
        // needs new numbers here.
        clock.advance(std::chrono::milliseconds(2800), std::chrono::milliseconds(100));
        QVERIFY(hud->isShowing());
        clock.advance(std::chrono::milliseconds(200), std::chrono::milliseconds(50));
        QTRY_VERIFY(!hud->isShowing());
    }

    // The published firmware is the receiver's own: no notice, and the dialog says so.
    void sameFirmware()
    {
        // Publishes 1.2.0, the same version receiverConfig gives the receiver itself. This
        // receiver stays connected for the next two tests.
        const int room = m_rx->start(receiverConfig(QStringLiteral("Room 2"), QStringLiteral("1.2.0")));
        QVERIFY2(room >= 0, qPrintable(m_rx->lastError()));
        QVERIFY(connectTo(room, QStringLiteral("Room 2")));
        m_items->validateCollectionViewCellData(KwDeviceController::sharedDeviceController().connectedDevice());
        const KwPortalCellDataPtr item = firmwareItem();
        QVERIFY(item);
        m_alerts->clear();
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        m_items->gridViewDidClickItem(item, m_items->gridDataSource()->leftPanelGridView());
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Your firmware is the lastest version"));
        QCOMPARE(m_alerts->last().alert.buttons, QStringList{"OK"});
        // There is no event to wait for when nothing should happen, so a late notice or upgrade
        // gets half a second to show up. The missing ota.start record proves that pressing OK here
        // starts no upgrade.
        QTest::qWait(500);
        QCOMPARE(item->state, int(KwPortalCellData::KwPortalCellStateNormal));
        QCOMPARE(m_rx->records(room, QStringLiteral("ota.start")).size(), 0);
    }

    // The receiver's pages open in web windows at the connected receiver's web root; the
    // board page is told this computer's name and its conference role.
    void receiverPages()
    {
        QList<QUrl> opened;
        // Replaces the opening of web windows with a recorder, so the addresses can be checked
        // without showing a page. It writes to the local list by reference and must not stay
        // installed after this test.
        PortalServiceItems::setWebWindowOpener([&](const QUrl &url, KwTavloWindowedSubViewController *) { opened << url; });
        const KwDevicePtr rx = KwDeviceController::sharedDeviceController().connectedDevice();
        QVERIFY(rx);
        m_items->validateCollectionViewCellData(rx);
        // Maps a service key to the last part of its page's path. Configured services that are not
        // listed, such as the firmware item, are skipped by the loop.
        const QMap<QString, QString> pages{{kRemoteServiceZyAir, "zyair"}, {kRemoteServiceComment, "comment"},
                                           {kRemoteServiceOrvex, "orvex"}, {kRemoteServicePravo, "pravo"},
                                           {kRemoteServiceDrennel, "drennel"}, {kRemoteServiceAdvanced, "advanced"},
                                           {kRemoteServiceZyBoard, "zyboard"}};
        // The page items are spread over two grids, so both are searched.
        QList<KwPortalCellDataPtr> all = m_items->centerGridData() + m_items->leftPanelGridData();
        int clicked = 0;
        for (const KwPortalCellDataPtr &item : all) {
            if (!pages.contains(item->bitmask))
                continue;
            // Emptied for each item, so a size of 1 means this click opened exactly one window.
            // There is no wait, so the opener has to be called within the click.
            opened.clear();
            m_items->gridViewDidClickItem(item, nullptr);
            QCOMPARE(opened.size(), 1);
            const QUrl url = opened.first();
            QCOMPARE(url.host(), rx->ipAddress());
            QCOMPARE(url.path(), QStringLiteral("/pages/") + pages.value(item->bitmask));
            if (item->bitmask == kRemoteServiceZyBoard) {
                // A computer name may contain characters that stay percent-encoded in a query, so
                // the value is fully decoded before it is compared with the plain name.
                const QUrlQuery query(url);
                QCOMPARE(query.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded),
                         QSysInfo::machineHostName());
                // The role is decided by the conference and not by this test, so the expected role
                // and icon are worked out from the live controller: a host gets the plain board
                // icon, anyone else the guest one.
                const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter();
                QVERIFY(t && t->conferenceController());
                QCOMPARE(query.queryItemValue(QStringLiteral("role")),
                         PortalServiceItems::boardRole(t->conferenceController()->currentRole()));
                QCOMPARE(item->enabledIconName, t->conferenceController()->isHost() ? QStringLiteral("zyboard")
                                                                                   : QStringLiteral("zyboard-guest"));
            }
            ++clicked;
        }
        // The loop passes over items it does not know, so a missing page item would go unnoticed
        // without this count.
        QCOMPARE(clicked, pages.size());
        PortalServiceItems::setWebWindowOpener({});
    }

    // The note window's live picture comes from the connected receiver's snapshot address,
    // asked with the receiver's host name.
    void liveSnapshots()
    {
        QVERIFY(KwDeviceController::sharedDeviceController().connectedDevice());
        QObject note;
        QImage canvas;
        // The handlers deliver the picture through the callback, which stores it in canvas; a
        // canvas that is still null means none has arrived.
        const PortalNoteWindowHandlers h =
            m_items->noteWindowHandlers(&note, [&](const QImage &img) { canvas = img; }, false);
        QVERIFY(h.shouldEnableSnap);
        // Only asks for the picture. It arrives later through the callback, hence the wait that
        // follows.
        h.getImageHandler();
        QTRY_VERIFY_WITH_TIMEOUT(!canvas.isNull(), 10000);
        // The index of the connected receiver was local to sameFirmware, so it is taken as the
        // last one started. Starting another receiver between that test and this one would make
        // this look at the wrong records.
        const int room = m_rx->count() - 1;
        const QJsonObject asked = m_rx->waitForRecord(room, QStringLiteral("http.snapshot"));
        QCOMPARE(asked.value("params").toObject().value("body").toString(), QStringLiteral("room-2"));
    }

    // The items that lead to a sub-view or the note window tell the receiver first: Privacy
    // and Split Screen send key 101, Settings key 114, the note item key 101.
    void itemKeys()
    {
        QJsonObject config = receiverConfig(QStringLiteral("Room 5"), QStringLiteral("1.2.0"));
        // Replaces the whole services object from receiverConfig, since insert overwrites an
        // existing key. The preference, setting and split screen items are not enabled there.
        config.insert("services", QJsonObject{{kRemoteServicePreference, kRemoteServiceEnable},
                                              {kRemoteServiceSetting, kRemoteServiceEnable},
                                              {kRemoteServiceSplitScreen, kRemoteServiceEnable},
                                              {kRemoteServiceZyNote, kRemoteServiceEnable}});
        const int room = m_rx->start(config);
        QVERIFY2(room >= 0, qPrintable(m_rx->lastError()));
        QVERIFY(connectTo(room, QStringLiteral("Room 5")));
        m_items->validateCollectionViewCellData(KwDeviceController::sharedDeviceController().connectedDevice());
        QWidget noteWindow;
        QObject note;
        int notes = 0;
        // Hands out the two local objects instead of a real note window and counts the requests.
        // It refers to locals, so it is removed at the end of the test.
        PortalServiceItems::setNoteWindowFactory([&]() -> std::optional<PortalNoteWindow> {
            ++notes;
            PortalNoteWindow w;
            w.window = &noteWindow;
            w.note = &note;
            return w;
        });
        struct Case
        {
            QString key;
            int code;
            QString subView; // empty: the note window
        };
        // The note case comes last and is the only one without a sub-view, which is why the notes
        // counter can be compared with 1 below.
        const QList<Case> cases{{kRemoteServicePreference, 101, kWindowedSubViewPreference},
                                {kRemoteServiceSetting, 114, kWindowedSubViewSetting},
                                {kRemoteServiceSplitScreen, 101, kWindowedSubViewSplitScreen},
                                {kRemoteServiceZyNote, 101, {}}};
        const QList<KwPortalCellDataPtr> all = m_items->centerGridData() + m_items->leftPanelGridData();
        for (const Case &c : cases) {
            KwPortalCellDataPtr item;
            for (const KwPortalCellDataPtr &i : all)
                if (i->bitmask == c.key)
                    item = i;
            QVERIFY2(item, qPrintable(c.key));
            // The receiver's records add up over the cases, so the count before the click is also
            // the index of the first new record. If each earlier click sent one key, the third
            // case finds 2 records here and reads the one at index 2.
            const qsizetype before = m_rx->records(room, QStringLiteral("key.send")).size();
            // Cleared so that the comparison below sees just the sub-view this click showed.
            m_main.shown.clear();
            m_items->gridViewDidClickItem(item, nullptr);
            // The key travels to the receiver over loopback, so its record appears after the click
            // returns. Waiting for more than the earlier count also makes the index used next
            // valid.
            QVERIFY(testsupport::waitFor([&] { return m_rx->records(room, QStringLiteral("key.send")).size() > before; }));
            const QJsonObject sent = m_rx->records(room, QStringLiteral("key.send")).at(before);
            QCOMPARE(sent.value("params").toObject().value("code").toInt(), c.code);
            if (c.subView.isEmpty())
                QCOMPARE(notes, 1);
            else
                QCOMPARE(m_main.shown, QStringList{c.subView});
        }
        PortalServiceItems::setNoteWindowFactory({});
    }
};

// The moc output is included after this because the Q_OBJECT class is defined in a source file and
// not in a header.
TAVLO_GUI_TEST_MAIN(TestPortalGridE2E)
#include "tst_portalgrid_e2e.moc"
