#pragma once
// The receiver list: the receivers the kit finds on the network, one row each, from which the
// user connects to one. Rows are cell widgets whose parts are named by tag: "tag100" the name,
// "tag101" address and version, "tag110" the type icon, "tag111" the network mode icon.
#include "Beamwright/KwDeviceController.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "core/NotificationCenter.h"
#include "ui/Alert.h"
#include <QList>
#include <QHash>
#include <QMutex>
#include <optional>

class QPushButton;
class QTableWidget;
class QLabel;

class KwTavloDeviceListViewController : public KwTavloWindowedSubViewController, public KwDeviceControllerDelegate
{
    Q_OBJECT
public:
    KwTavloDeviceListViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);
    ~KwTavloDeviceListViewController() override;

    void viewWillAppear() override;
    void viewWillDisappear() override;

    // The rows, in order of discovery; nothing until the list is first shown.
    std::optional<QList<KwDevicePtr>> devices() const;
    KwDevicePtr selectedDevice() const { return m_selectedDevice; }
    QTableWidget *deviceListTableView() const { return m_table; }

    int numberOfRowsInTableView() const;
    // Fills the row's cell (makes it when the row has none) and answers it.
    QWidget *viewForRow(int row);
    bool tableViewShouldSelectRow(int row) const;
    // The user picked the table's selected row.
    void tableViewSelectionChanged();
    void backButtonClicked();
    void refresButtonClicked();

    // True for this computer's own receiver (the screen receiver of this application): the
    // list never offers it.
    static bool isOwnReceiver(const KwPrototypeDevice &device);

    // KwDeviceControllerDelegate (any thread)
    void foundNewDevice(KwDeviceController *controller, KwDevicePtr device) override;
    void deviceDisappeared(KwDeviceController *controller, KwDevicePtr device) override;

    void connectToSelectedDevice(const KwDevicePtr &device);
    void showPortalGridView();
    static void storePreferredDevice(const KwDevicePtr &device);
    static void clearPreferredDevice();
    void handleResult(int returnCode);

    // Icon names of a row.
    static QString networkModeImageName(const QString &address);
    static QString typeImageName(const KwPrototypeDevice &device); // empty: leave the icon
    static QString summitTypeImageName(int type);

    static constexpr int kNoDeviceSheetDelayMs = 3000;
    // Found and lost receivers reach the rows at most this often, as one batch each time.
    static constexpr int kBatchIntervalMs = 100;
    static constexpr int kMaxRows = 256;

signals:
    void tableReloaded();

private:
    void reloadData();
    void reloadRow(int row);
    void insertRow(int row);
    void removeRow(int row);
    void themeDidChange();
    QWidget *sheetWindow() const;
    void rowClicked(int row);
    void queueChange(const KwDevicePtr &device, bool found);
    void applyChanges();

    // Changes reported by the kit, waiting for the next batch (newest per receiver, in order).
    QMutex m_pendingLock;
    QList<QPair<KwDevicePtr, bool>> m_pending;
    QHash<QString, int> m_pendingIndex;
    bool m_batchScheduled = false;
    mutable QMutex m_devicesLock;
    std::optional<QList<KwDevicePtr>> m_devices;
    KwDevicePtr m_selectedDevice;
    QTableWidget *m_table = nullptr;
    QPushButton *m_backButton = nullptr;
    QPushButton *m_refreshButton = nullptr;
    QLabel *m_titleLabel = nullptr;
    core::ObserverToken m_themeObserver = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
