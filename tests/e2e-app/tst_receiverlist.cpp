// The receiver list against real receivers on loopback, as a user opens it again and again:
// it shows the receivers there are each time it is opened, also when some came or went while
// it was hidden.
#include "AppTestSupport.h"
#include "Beamwright/KwDeviceController.h"
#include "DeviceList/KwTavloDeviceListViewController.h"
#include "Shell/KwAppDelegate.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloMainWindowController.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

// The slots share one launched application. The test looks at two sides: discoveredNames() gives
// what the device controller knows and rowNames() what the table draws. It waits for the first
// before it opens the list again, so a wrong row then points at the list and not at slow
// discovery.
class TestReceiverList : public QObject
{
    Q_OBJECT
    std::unique_ptr<ReceiverFixture> m_rx;
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    // Borrowed from the running application, set in initTestCase() and not deleted here.
    KwTavloMainWindowController *m_main = nullptr;
    KwTavloDeviceListViewController *m_list = nullptr;

    // A row without a cell widget or label gives an empty string instead of being left out, so the
    // result has one entry for each row and such a row makes a comparison fail.
    QStringList rowNames() const
    {
        QStringList names;
        for (int row = 0; row < m_list->deviceListTableView()->rowCount(); ++row) {
            QWidget *cell = m_list->deviceListTableView()->cellWidget(row, 0);
            auto *label = cell ? cell->findChild<QLabel *>(QStringLiteral("tag100")) : nullptr;
            names << (label ? label->text() : QString());
        }
        return names;
    }

    // Sorted, so a comparison does not depend on the order in which receivers were found. The demo
    // device is left out because it is no receiver of the fixture.
    static QStringList discoveredNames()
    {
        QStringList names;
        for (const KwDevicePtr &d : KwDeviceController::sharedDeviceController().discoveredDevices())
            if (d && !d->isDemoDevice())
                names << d->displayName();
        names.sort();
        return names;
    }

    void openList()
    {
        m_main->showViewController(kWindowedSubViewDeviceList, nullptr);
        QTRY_COMPARE(m_main->viewController(), m_list);
    }

    void closeList()
    {
        m_list->findChild<QPushButton *>(QStringLiteral("backButton"))->click();
        QTRY_VERIFY(m_main->viewController() != m_list);
    }

private slots:
    void initTestCase()
    {
        m_rx = std::make_unique<ReceiverFixture>();
        // Set before the launch, so that the application starts with the loopback settings.
        KwDeviceController::sharedDeviceController().setDiscoverySettings(kitfixture::quickLoopbackDiscovery(*m_rx));
        m_alerts = apptest::launchApplication();
        m_main = KwAppDelegate::sharedInstance().mainWindowController();
        QVERIFY(m_main);
        m_list = qobject_cast<KwTavloDeviceListViewController *>(
            m_main->viewControllerForIdentifier(kWindowedSubViewDeviceList));
        QVERIFY(m_list);
    }

    // Room 1 is listed; while the list is hidden Room 2 comes and Room 1 goes: opened again,
    // the list shows Room 2 and no longer Room 1.
    void receiversThatCameOrWentWhileHidden()
    {
        // start() gives the receiver's index, negative on failure; stop() below takes the same
        // index.
        const int room1 = m_rx->start({{"name", "Room 1"}});
        QVERIFY2(room1 >= 0, qPrintable(m_rx->lastError()));
        openList();
        QTRY_COMPARE_WITH_TIMEOUT(rowNames(), QStringList{QStringLiteral("Room 1")}, 10000);
        closeList();

        const int room2 = m_rx->start({{"name", "Room 2"}});
        QVERIFY2(room2 >= 0, qPrintable(m_rx->lastError()));
        QVERIFY(m_rx->stop(room1));
        // Discovery must have settled while the list is still hidden. Otherwise a change arriving
        // after the reopening could correct the rows, and the test would not show that opening
        // brings them up to date.
        QTRY_COMPARE_WITH_TIMEOUT(discoveredNames(), QStringList{QStringLiteral("Room 2")}, 20000);

        openList();
        QTRY_COMPARE(rowNames(), QStringList{QStringLiteral("Room 2")});
        QCOMPARE(m_list->numberOfRowsInTableView(), 1);
        closeList();
    }
};

TAVLO_GUI_TEST_MAIN(TestReceiverList)
#include "tst_receiverlist.moc"
