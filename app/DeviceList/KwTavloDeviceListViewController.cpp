/*
 * Shows the discovered receivers as table rows and connects to the one clicked. The rows mirror a
 * list guarded by a lock; while the page is shown, it is the device controller's delegate, and
 * found and lost reports are gathered into batches that the GUI thread applies. A click passes the
 * selection checks, may ask whether to remember the receiver, then connects and returns to the
 * portal grid on success. Widgets are touched only on the GUI thread, and the list lock is
 * released before any row is drawn, because drawing takes it again.
 */
#include "DeviceList/KwTavloDeviceListViewController.h"
#include "ScreenReceiver/KwZyScreenWindowController.h"
#include "core/AppInfo.h"
#include "ui/ElidingLabel.h"
#include "DeviceList/KwDeviceDisplayName.h"
#include "Images/TavloSummitImage.h"
#include "Palettor/Classes/Palettor.h"
#include "Shell/AppEdition.h"
#include "Shell/AppLog.h"
#include "Shell/KwAppWindows.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/KwReceiverChange.h"
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {
constexpr int kRowHeight = 76;
constexpr int kTypeIconSize = 48;
constexpr int kModeIconSize = 28;

using ui::ElidingLabel;

// Finds a label of a row by the object name that viewForRow() gives it, such as "tag100" for the
// name. The names are therefore shared between both places and the style sheet.
QLabel *tagged(QWidget *cell, int tag)
{
    return cell ? cell->findChild<QLabel *>(QStringLiteral("tag%1").arg(tag)) : nullptr;
}

// The kit reports the connected receiver as an object of its own, not the discovered one the
// list holds: a row's receiver is the connected one when it is that object or equal to it.
bool isConnectedDevice(const KwDevicePtr &device)
{
    const KwDevicePtr connected = KwDeviceController::sharedDeviceController().connectedDevice();
    // Without a connected receiver, or with a null argument, the answer is no.
    return device && connected && (device == connected || connected->isEqual(*device));
}

// The controller's discovered devices that the list shows: every one but the demo device and
// this computer's own receiver.
QList<KwDevicePtr> listedDevices(const KwDeviceController &dc)
{
    QList<KwDevicePtr> found;
    for (const KwDevicePtr &d : dc.discoveredDevices()) {
        // The null test must stay first, since the other two use the receiver.
        if (d && !d->isDemoDevice() && !KwTavloDeviceListViewController::isOwnReceiver(*d))
            found.append(d);
    }
    return found;
}
} // namespace

KwTavloDeviceListViewController::KwTavloDeviceListViewController(
    QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwTavloWindowedSubViewController(QStringLiteral("KwTavloDeviceListViewController"), delegateObject, delegate)
{
    // A plain QWidget subclass does not paint a style sheet background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral(
        "KwTavloDeviceListViewController { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
        " stop:0 #1d2330, stop:1 #121722); }"
        "QLabel { color: white; }"
        "QLabel#listTitle { font-size: 20px; font-weight: 600; }"
        "QLabel#listHint { color: #9aa6b8; }"
        "QPushButton#backButton, QPushButton#refreshButton { color: white; background: rgba(255,255,255,0.08);"
        " border: 1px solid rgba(255,255,255,0.18); border-radius: 6px; padding: 6px 16px; }"
        "QPushButton#backButton:hover, QPushButton#refreshButton:hover { background: rgba(255,255,255,0.16); }"
        "QTableWidget { background: transparent; border: none; }"
        "QWidget#deviceCell { border-bottom: 1px solid rgba(255,255,255,0.08); }"
        "QWidget#deviceCell:hover { background: rgba(255,255,255,0.06); border-radius: 8px; }"
        "QLabel#tag100 { font-size: 16px; font-weight: 600; }"
        "QLabel#tag101 { color: #9aa6b8; font-size: 12px; }"));

    m_backButton = new QPushButton(tr("Back"), this);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    m_refreshButton = new QPushButton(tr("Refresh"), this);
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    m_titleLabel = new QLabel(tr("Receivers"), this);
    m_titleLabel->setObjectName(QStringLiteral("listTitle"));
    auto *hint = new QLabel(tr("Pick a receiver on your network to connect to it."), this);
    hint->setObjectName(QStringLiteral("listHint"));

    // One column is enough, because each row holds a single cell widget with all its icons and
    // labels.
    m_table = new QTableWidget(0, 1, this);
    m_table->setObjectName(QStringLiteral("deviceListTableView"));
    m_table->horizontalHeader()->hide();
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    m_table->setShowGrid(false);
    // The table's own selection is off; the chosen row is kept in the dynamic property
    // "selectedRow", which the click handlers read and write.
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setFocusPolicy(Qt::NoFocus);
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->viewport()->setAutoFillBackground(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);

    auto *top = new QHBoxLayout;
    top->addWidget(m_backButton);
    top->addSpacing(16);
    top->addWidget(m_titleLabel);
    top->addStretch();
    top->addWidget(m_refreshButton);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 20, 28, 20);
    layout->setSpacing(10);
    layout->addLayout(top);
    layout->addWidget(hint);
    layout->addSpacing(6);
    layout->addWidget(m_table, 1);

    connect(m_backButton, &QPushButton::clicked, this, &KwTavloDeviceListViewController::backButtonClicked);
    connect(m_refreshButton, &QPushButton::clicked, this, &KwTavloDeviceListViewController::refresButtonClicked);
    connect(m_table, &QTableWidget::cellClicked, this, [this](int row, int) { rowClicked(row); });
}

KwTavloDeviceListViewController::~KwTavloDeviceListViewController()
{
    *m_alive = false;
    KwDeviceController &dc = KwDeviceController::sharedDeviceController();
    // Another object may have become the delegate in the meantime, and its registration must not
    // be removed.
    if (dc.delegate() == this)
        dc.setDelegate(nullptr);
    // Zero means that no observer is registered.
    if (m_themeObserver)
        core::NotificationCenter::defaultCenter().removeObserver(m_themeObserver);
}

std::optional<QList<KwDevicePtr>> KwTavloDeviceListViewController::devices() const
{
    // Returns a copy taken under the lock, so the caller can use it without holding anything. No
    // value means that the list has never been filled, which differs from an empty list.
    QMutexLocker lock(&m_devicesLock);
    return m_devices;
}

QWidget *KwTavloDeviceListViewController::sheetWindow() const
{
    // Sheets hang on the application's main window when there is one, otherwise on the window that
    // holds this page.
    if (QWidget *main = KwAppWindows::mainWindow())
        return main;
    return window();
}

void KwTavloDeviceListViewController::viewWillAppear()
{
    KwDeviceController &dc = KwDeviceController::sharedDeviceController();
    // Registered before the scan starts, so that reports arriving during the scan find this page
    // as their receiver.
    dc.setDelegate(this);
    // The queued work below may run after the page has been destroyed; the guarded pointer is then
    // null and the work does nothing.
    QPointer<KwTavloDeviceListViewController> self(this);
    core::MainQueue::async([self] {
        if (!self)
            return;
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        dc.startScan();
        // The list hears of found and lost receivers only while it is shown: each showing
        // starts from the receivers found now, so that none that came or went while it was
        // hidden is missing or left over.
        {
            // The lock covers only the assignment, because reloadData() takes the same lock when
            // it counts and draws the rows.
            QMutexLocker lock(&self->m_devicesLock);
            self->m_devices = listedDevices(dc);
        }
        self->reloadData();
    });
    core::MainQueue::after(std::chrono::milliseconds(kNoDeviceSheetDelayMs), [self] {
        if (!self)
            return;
        // Asked after the delay and not before, so receivers found in the meantime prevent the
        // question. A list that was never filled counts as empty.
        const std::optional<QList<KwDevicePtr>> list = self->devices();
        if (list && !list->isEmpty())
            return;
        ui::Alert alert;
        alert.style = ui::AlertStyle::Informational;
        alert.messageText = tr("It seems that there's no device founded. Would you like to change Wifi setting?");
        alert.addButton(tr("Cancel"));
        alert.addButton(tr("To Wifi Setting"));
        // Only the second button opens the network settings; any other way of closing the sheet
        // does nothing.
        ui::beginSheet(alert, self->sheetWindow(), [](const ui::AlertResult &r) {
            if (r.response == ui::AlertSecondButtonReturn)
                AppEdition::openNetworkSetting();
        });
    });
    // Both memories of the last choice are cleared, because tableViewShouldSelectRow() would
    // otherwise refuse the same receiver on the next visit.
    m_selectedDevice.reset();
    // Setting an invalid QVariant removes a dynamic property, so isValid() on it then means that a
    // row is chosen.
    m_table->setProperty("selectedRow", QVariant());
    // Guards against a second registration when the page appears twice without disappearing, which
    // would redraw the table twice for each theme change.
    if (!m_themeObserver) {
        m_themeObserver = core::NotificationCenter::defaultCenter().addObserver(
            kPalettorThemeDidChangeNotification, nullptr, core::DispatchQueue::main(),
            [self](const core::Notification &) {
                if (self)
                    self->themeDidChange();
            });
    }
}

void KwTavloDeviceListViewController::viewWillDisappear()
{
    KwDeviceController &dc = KwDeviceController::sharedDeviceController();
    // The next page may already have registered itself, so only this page's own registration is
    // withdrawn.
    if (dc.delegate() == this)
        dc.setDelegate(nullptr);
    if (m_themeObserver) {
        core::NotificationCenter::defaultCenter().removeObserver(m_themeObserver);
        // Back to zero, so that the next showing registers the observer again and the destructor
        // does not remove it twice.
        m_themeObserver = 0;
    }
}

void KwTavloDeviceListViewController::themeDidChange()
{
    // The icons of Summit receivers can come from the theme, so the rows are drawn again.
    reloadData();
}

int KwTavloDeviceListViewController::numberOfRowsInTableView() const
{
    QMutexLocker lock(&m_devicesLock);
    // A list that was never filled shows no rows, the same as an empty one.
    return m_devices ? int(m_devices->size()) : 0;
}

QString KwTavloDeviceListViewController::networkModeImageName(const QString &address)
{
    // Only an exact match counts; every other address, including an empty one, gets the client
    // mode image.
    if (address == QLatin1String("192.168.203.1") || address == QLatin1String("192.168.168.1"))
        return QStringLiteral("wifi_direct_mode");
    return QStringLiteral("wifi_client_mode");
}

QString KwTavloDeviceListViewController::summitTypeImageName(int type)
{
    switch (type) {
    case kKwReceiverTypeSummitOne: return QStringLiteral("device_type_summit_one");
    case kKwReceiverTypeSummitTwo: return QStringLiteral("device_type_summit_two");
    case kKwReceiverTypeSummitPro: return QStringLiteral("device_type_summit_pro");
    case kKwReceiverTypeSummitMini: return QStringLiteral("device_type_summit_mini");
    default: return QStringLiteral("device_type_summit_one"); // the line's first model stands in
    }
}

QString KwTavloDeviceListViewController::typeImageName(const KwPrototypeDevice &device)
{
    if (dynamic_cast<const KwGenericDevice *>(&device)) {
        // A receiver without a remote host has the unknown type; in the Summit line that gives the
        // first model's image, elsewhere the general one.
        const int type = device.remoteHost() ? device.remoteHost()->type() : kKwReceiverTypeUnknown;
        // Tested before the wire type, so a Summit receiver always gets an image of its own line.
        if (device.isTavloSummitDevice())
            return summitTypeImageName(type);
        return type == kKwReceiverTypeWire ? QStringLiteral("wifi_wire_mode") : QStringLiteral("device_list_tavlo");
    }
    if (dynamic_cast<const KwDemoDevice *>(&device))
        return QStringLiteral("device_list_tavlo");
    if (dynamic_cast<const KwScreenDevice *>(&device))
        return QStringLiteral("device_list_rx");
    return {};
}

// Draws one row and returns its cell, or null when the list has no such row. The cell is built
// once and then only refilled, so refreshing a row creates no widgets.
QWidget *KwTavloDeviceListViewController::viewForRow(int row)
{
    KwDevicePtr device;
    {
        QMutexLocker lock(&m_devicesLock);
        if (!m_devices || row < 0 || row >= m_devices->size())
            return nullptr;
        // Holding the shared pointer keeps the receiver alive after the lock is released, even if
        // its row is removed meanwhile.
        device = m_devices->at(row);
    }
    QWidget *cell = m_table->cellWidget(row, 0);
    if (!cell) {
        cell = new QWidget;
        cell->setObjectName(QStringLiteral("deviceCell"));
        cell->setAttribute(Qt::WA_StyledBackground, true);
        auto *typeIcon = new QLabel(cell);
        // The object name is what tagged() and the style sheet look for.
        typeIcon->setObjectName(QStringLiteral("tag110"));
        typeIcon->setProperty("tag", 110);
        typeIcon->setFixedSize(kTypeIconSize, kTypeIconSize);
        typeIcon->setAlignment(Qt::AlignCenter);
        // A receiver's name and version are whatever its announcement says: shown as text,
        // never read as markup, and ending in "…" when too long for the row.
        auto *name = new ElidingLabel(cell);
        name->setObjectName(QStringLiteral("tag100"));
        name->setProperty("tag", 100);
        name->setTextFormat(Qt::PlainText);
        auto *address = new ElidingLabel(cell);
        address->setObjectName(QStringLiteral("tag101"));
        address->setProperty("tag", 101);
        address->setTextFormat(Qt::PlainText);
        auto *mode = new QLabel(cell);
        mode->setObjectName(QStringLiteral("tag111"));
        mode->setProperty("tag", 111);
        mode->setFixedSize(kModeIconSize, kModeIconSize);
        mode->setAlignment(Qt::AlignCenter);
        // A receiver without a join code: anyone on the network may cast to it, and who sits
        // between the two may read along (the exchange with it proves no code).
        auto *unprotected = new QLabel(tr("Not protected: no join code"), cell);
        unprotected->setObjectName(QStringLiteral("notProtected"));
        unprotected->setTextFormat(Qt::PlainText);
        unprotected->setToolTip(tr("This receiver asks for no join code. Anyone on the network can "
                                   "show on it, and the connection is not protected against someone "
                                   "in the middle."));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addStretch();
        texts->addWidget(name);
        texts->addWidget(address);
        texts->addWidget(unprotected);
        texts->addStretch();
        auto *h = new QHBoxLayout(cell);
        h->setContentsMargins(12, 4, 16, 4);
        h->setSpacing(14);
        h->addWidget(typeIcon);
        // The texts take all the spare width, which keeps the mode icon at the right edge.
        h->addLayout(texts, 1);
        h->addWidget(mode);
        // The table takes ownership of the cell and deletes it with its row.
        m_table->setCellWidget(row, 0, cell);
    }
    const qreal dpr = devicePixelRatioF();
    QString name = device->displayName().isEmpty() ? tr("Unknown") : device->displayName();
    const KwDevicePtr connected = KwDeviceController::sharedDeviceController().connectedDevice();
    // The connected receiver is marked in its name, so "Room" shows as "> Room"; this is why rows
    // have to be redrawn after a connection attempt.
    if (connected && connected->isEqual(*device))
        name.prepend(QStringLiteral("> "));
    tagged(cell, 100)->setText(name);
    const QString address = device->ipAddress();
    // A receiver that announces no version shows its address alone, not "address ()".
    const QString version = device->srcvers();
    // Three cases: no address reads "unknown", whatever the version; an address without a version
    // stands alone; with version 2.1.0 it is followed by "(2.1.0)".
    tagged(cell, 101)->setText(address.isEmpty()    ? tr("unknown")
                               : version.isEmpty() ? address
                                                   : QStringLiteral("%1 (%2)").arg(address, version));
    // The warning appears only for a receiver that asks for no code, is not the demo device and
    // has an address.
    if (auto *unprotected = cell->findChild<QLabel *>(QStringLiteral("notProtected")))
        unprotected->setVisible(!device->wantsPasscode() && !dynamic_cast<const KwDemoDevice *>(device.get())
                                && !address.isEmpty());
    const QString modeName = networkModeImageName(address);
    QLabel *modeIcon = tagged(cell, 111);
    // The image name is kept as a property beside the pixmap, which itself does not tell where it
    // came from.
    modeIcon->setProperty("imageName", modeName);
    modeIcon->setPixmap(tavloimage::appPixmap(modeName, QSize(kModeIconSize, kModeIconSize), dpr));
    const QString typeName = typeImageName(*device);
    if (!typeName.isEmpty()) {
        QImage icon = tavloimage::appImage(typeName);
        QString shown = typeName;
        // A theme may bring its own icon for a Summit model. It replaces the built-in one only
        // when it has a name and the image loads; otherwise the built-in icon stays.
        if (dynamic_cast<const KwGenericDevice *>(device.get()) && device->isTavloSummitDevice()) {
            const int type = device->remoteHost() ? device->remoteHost()->type() : kKwReceiverTypeUnknown;
            const QString themed = Palettor::sharedPalettor().iconForDongleType(QString::number(type));
            if (!themed.isEmpty()) {
                const QImage t = Palettor::imageWithSouce(themed);
                if (!t.isNull()) {
                    icon = t;
                    shown = themed;
                }
            }
        }
        QLabel *typeIcon = tagged(cell, 110);
        // Records the image really used, the themed one or the built-in one.
        typeIcon->setProperty("imageName", shown);
        typeIcon->setPixmap(tavloimage::pixmapFromImage(icon, QSize(kTypeIconSize, kTypeIconSize), dpr));
    }
    return cell;
}

void KwTavloDeviceListViewController::reloadData()
{
    // Brings the table to the length of the list by adding or removing rows at the end, then
    // refills every row. Rows that remain keep their cell widgets and simply show another
    // receiver.
    const int rows = numberOfRowsInTableView();
    while (m_table->rowCount() > rows)
        m_table->removeRow(m_table->rowCount() - 1);
    while (m_table->rowCount() < rows)
        m_table->insertRow(m_table->rowCount());
    // The list may become shorter between counting and drawing; viewForRow() checks the row again
    // under the lock and then leaves it alone.
    for (int r = 0; r < rows; ++r)
        viewForRow(r);
    emit tableReloaded();
}

void KwTavloDeviceListViewController::reloadRow(int row)
{
    // A row that the table does not have is ignored.
    if (row >= 0 && row < m_table->rowCount())
        viewForRow(row);
}

void KwTavloDeviceListViewController::insertRow(int row)
{
    // The list must already hold a receiver at this position, because viewForRow() reads it from
    // there to fill the new row.
    m_table->insertRow(row);
    viewForRow(row);
}

void KwTavloDeviceListViewController::removeRow(int row)
{
    if (row >= 0 && row < m_table->rowCount())
        m_table->removeRow(row);
}

// Says whether a click on the row should start anything: not for a missing row, the row already
// chosen, the receiver chosen last or the one already connected.
bool KwTavloDeviceListViewController::tableViewShouldSelectRow(int row) const
{
    KwDevicePtr device;
    {
        QMutexLocker lock(&m_devicesLock);
        if (!m_devices || row < 0 || row >= m_devices->size())
            return false;
        device = m_devices->at(row);
    }
    if (m_table->property("selectedRow").isValid() && m_table->property("selectedRow").toInt() == row)
        return false;
    // Catches the same receiver at another position, for instance after rows before it were
    // removed.
    if (m_selectedDevice && m_selectedDevice->isEqual(*device))
        return false;
    if (isConnectedDevice(device))
        return false;
    return true;
}

void KwTavloDeviceListViewController::rowClicked(int row)
{
    if (!tableViewShouldSelectRow(row))
        return;
    // Stored before the next call, which takes the chosen row from this property and not from an
    // argument.
    m_table->setProperty("selectedRow", row);
    tableViewSelectionChanged();
}

void KwTavloDeviceListViewController::tableViewSelectionChanged()
{
    const QVariant selected = m_table->property("selectedRow");
    if (!selected.isValid())
        return;
    KwDevicePtr device;
    {
        QMutexLocker lock(&m_devicesLock);
        const int row = selected.toInt();
        // The lock was free since the click was checked, so the row is checked against the list
        // once more.
        if (!m_devices || row < 0 || row >= m_devices->size())
            return;
        device = m_devices->at(row);
    }
    // Kept beyond this call, because the answer to the question below arrives later and
    // handleResult() needs the receiver then.
    m_selectedDevice = device;
    // The question comes only for a Summit receiver and only while no preferred receiver is
    // stored; all others connect at once.
    const bool asks = device->isTavloSummitDevice()
        && core::UserDefaults::standard().dataForKey(kTavloPreferencePreferredDeviceSerialzationData).isEmpty();
    if (!asks) {
        connectToSelectedDevice(device);
        return;
    }
    QPointer<KwTavloDeviceListViewController> self(this);
    // Queued, so that the sheet opens after the handling of the click has finished.
    core::MainQueue::async([self] {
        if (!self)
            return;
        ui::Alert alert;
        alert.style = ui::AlertStyle::Informational;
        alert.messageText = tr("Do you want to set this device as preferred device?");
        alert.addButton(tr("OK"));
        alert.addButton(tr("Cancel"));
        ui::beginSheet(alert, self->sheetWindow(), [self](const ui::AlertResult &r) {
            if (self)
                self->handleResult(r.response);
        });
    });
}

void KwTavloDeviceListViewController::handleResult(int returnCode)
{
    // Both buttons connect; the first also remembers the receiver. If the selection was cleared in
    // the meantime, both helpers receive null and do nothing.
    if (returnCode == ui::AlertFirstButtonReturn) {
        storePreferredDevice(m_selectedDevice);
        connectToSelectedDevice(m_selectedDevice);
    } else if (returnCode == ui::AlertSecondButtonReturn) {
        connectToSelectedDevice(m_selectedDevice);
    } else {
        qCInfo(lcApp) << "preferred receiver question ended with" << returnCode;
    }
}

void KwTavloDeviceListViewController::storePreferredDevice(const KwDevicePtr &device)
{
    if (!device)
        return;
    core::UserDefaults &defaults = core::UserDefaults::standard();
    // The archived data is what later decides whether the question is asked; the name is stored
    // beside it.
    defaults.setData(kTavloPreferencePreferredDeviceSerialzationData, device->archivedData());
    defaults.setString(kTavloPreferencePreferredDeviceName, device->displayName());
    defaults.setBool(kTavloPreferencePreferredDevice, true);
}

void KwTavloDeviceListViewController::clearPreferredDevice()
{
    core::UserDefaults &defaults = core::UserDefaults::standard();
    // With the archived data gone, the next click on a Summit receiver asks the question again.
    defaults.removeObject(kTavloPreferencePreferredDeviceSerialzationData);
    defaults.removeObject(kTavloPreferencePreferredDeviceName);
}

void KwTavloDeviceListViewController::backButtonClicked()
{
    showPortalGridView();
}

void KwTavloDeviceListViewController::showPortalGridView()
{
    // A page without a delegate has nobody to switch the view, so the call does nothing.
    if (delegate())
        delegate()->showViewController(kWindowedSubViewPortalGrid, this);
}

void KwTavloDeviceListViewController::refresButtonClicked()
{
    QPointer<KwTavloDeviceListViewController> self(this);
    core::MainQueue::async([self] {
        if (!self)
            return;
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        // The scan is stopped first, so that the following call begins a new one.
        dc.stopScan();
        dc.startScan();
        // Collected before the lock is taken, so the controller is not called while the list is
        // held.
        const QList<KwDevicePtr> found = listedDevices(dc);
        {
            QMutexLocker lock(&self->m_devicesLock);
            self->m_devices = found;
        }
        // A row number from the old list could mean a different receiver in the new one.
        self->m_table->setProperty("selectedRow", QVariant());
        self->reloadData();
    });
}

bool KwTavloDeviceListViewController::isOwnReceiver(const KwPrototypeDevice &device)
{
    const QString id = device.deviceIdentifier();
    // A receiver without an identity cannot be recognised as this computer's own; without this
    // test it would match an empty identity.
    if (id.isEmpty())
        return false;
    // The identity this computer's receiver announces: the machine's own, or the one the
    // receiver window was given.
    static const QString machineIdentity = KwZyScreenWindowController::defaultServiceConfig().identity.deviceId;
    // The machine's identity is worked out once and kept, since this test runs for every listed
    // and every reported receiver.
    if (id == machineIdentity)
        return true;
    // The window controller's shared instance is only asked for when the screen receiver is
    // enabled.
    return core::AppInfo::isTavloScreenEnable()
        && id == KwZyScreenWindowController::sharedInstance().serviceConfig().identity.deviceId;
}

void KwTavloDeviceListViewController::foundNewDevice(KwDeviceController *, KwDevicePtr device)
{
    // Picking this computer's own receiver would mirror the screen into itself.
    if (!device || device->isDemoDevice() || isOwnReceiver(*device))
        return;
    // Only queued here; the rows change later, on the GUI thread.
    queueChange(device, true);
}

void KwTavloDeviceListViewController::deviceDisappeared(KwDeviceController *, KwDevicePtr device)
{
    if (!device)
        return;
    // Needs no filter for the demo device or the own receiver: a loss without a matching row
    // changes nothing.
    queueChange(device, false);
}

namespace {
// Identifies a row by device class and identifier together, so the same identifier reported under
// two classes gives two rows.
QString rowKey(const KwPrototypeDevice &d) { return d.record().deviceClass + QLatin1Char('/') + d.deviceIdentifier(); }
} // namespace

// Any thread. A flood of reports costs one entry per receiver and one batch per interval on
// the GUI thread, not a pass over the rows and a row of widgets each.
void KwTavloDeviceListViewController::queueChange(const KwDevicePtr &device, bool found)
{
    QMutexLocker lock(&m_pendingLock);
    const QString key = rowKey(*device);
    // A later report on the same receiver overwrites the earlier one in its place, so found and
    // then lost within one interval counts as lost.
    const auto it = m_pendingIndex.constFind(key);
    if (it != m_pendingIndex.cend())
        m_pending[it.value()] = {device, found};
    else if (m_pendingIndex.size() < 4 * kMaxRows) {
        // The size before appending is the index of the new entry: with two entries waiting, the
        // third gets 2. When the limit is reached, reports on further receivers are dropped until
        // the next batch, while those already waiting can still be updated.
        m_pendingIndex.insert(key, int(m_pending.size()));
        m_pending.append({device, found});
    }
    // One timer serves the whole batch; the flag is read and set under the same lock as the
    // entries.
    if (m_batchScheduled)
        return;
    m_batchScheduled = true;
    QPointer<KwTavloDeviceListViewController> self(this);
    core::MainQueue::after(std::chrono::milliseconds(kBatchIntervalMs), [self] {
        if (self)
            self->applyChanges();
    });
}

void KwTavloDeviceListViewController::applyChanges()
{
    QList<QPair<KwDevicePtr, bool>> changes;
    {
        QMutexLocker lock(&m_pendingLock);
        // Takes the batch in one step and reopens scheduling under the same lock, so a report
        // arriving now either belongs to this batch or schedules the next.
        changes.swap(m_pending);
        m_pendingIndex.clear();
        m_batchScheduled = false;
    }
    QList<int> inserted, renamed;
    bool removed = false;
    int firstRemoved = -1;
    {
        QMutexLocker lock(&m_devicesLock);
        // Changes may arrive before the list was first filled; it then starts out empty.
        if (!m_devices)
            m_devices = QList<KwDevicePtr>();
        QList<KwDevicePtr> &rows = *m_devices;
        QHash<QString, int> rowOf;
        for (int i = 0; i < rows.size(); ++i)
            rowOf.insert(rowKey(*rows.at(i)), i);
        // Lost rows are only marked at first. Removing them at once would shift the later rows and
        // make the indexes in rowOf wrong.
        QList<bool> gone(rows.size(), false);
        for (const auto &[device, found] : changes) {
            const auto it = rowOf.constFind(rowKey(*device));
            const int index = it != rowOf.cend() ? it.value() : -1;
            if (!found) {
                if (index >= 0 && !gone[index]) {
                    gone[index] = true;
                    removed = true;
                    // The lowest removed index tells below whether the chosen row has moved.
                    firstRemoved = firstRemoved < 0 ? index : std::min(firstRemoved, index);
                }
            } else if (index >= 0 && gone[index]) {
                // Lost and found again within one batch: it stays, with what it says now.
                gone[index] = false;
                rows[index] = device;
                renamed << index;
            } else if (index >= 0) {
                if (rows.at(index)->displayName() != device->displayName()) {
                    // The row shows what the receiver calls itself now.
                    rows[index] = device;
                    renamed << index;
                }
            } else if (rows.size() < kMaxRows) {
                // The new row is indexed before it is appended: with three rows it gets index 3.
                // The marks grow along with the rows, so that both keep the same length.
                rowOf.insert(rowKey(*device), int(rows.size()));
                rows.append(device);
                gone.append(false);
                inserted << int(rows.size()) - 1;
            }
        }
        if (removed) {
            // Now the marked rows go in one pass: from A, B, C with B lost, A and C remain and the
            // first removed index is 1.
            QList<KwDevicePtr> kept;
            for (int i = 0; i < rows.size(); ++i)
                if (!gone[i])
                    kept.append(rows.at(i));
            rows = kept;
        }
    }
    if (removed) {
        const QVariant sel = m_table->property("selectedRow");
        // A chosen row before the first removed one keeps its number; from there on it may point
        // to another receiver. With row 1 removed, a choice of 0 stays and a choice of 2 is
        // cleared.
        if (sel.isValid() && sel.toInt() >= firstRemoved)
            m_table->setProperty("selectedRow", QVariant());
        // After a removal the collected indexes no longer fit the list, so the whole table is
        // refilled instead of single rows.
        reloadData();
        return;
    }
    // Without removals the old positions still hold. New rows were appended in ascending order, so
    // each is inserted just at the end of the table.
    for (int row : std::as_const(renamed))
        reloadRow(row);
    for (int row : std::as_const(inserted))
        insertRow(row);
}

void KwTavloDeviceListViewController::connectToSelectedDevice(const KwDevicePtr &device)
{
    // Checked again here, because the receiver may have become connected while the question was
    // open.
    if (!device || isConnectedDevice(device))
        return;
    // The previous address goes first, so that a quick success is not wiped out after it.
    core::UserDefaults::standard().removeObject(kKwPreviousConnectedDeviceIPAddress);
    core::UserDefaults::standard().synchronize();
    QPointer<KwTavloDeviceListViewController> self(this);
    KwReceiverChange::connect(device, [self](KwDevicePtr connected, const core::OptionalError &error) {
        // Rows are redrawn after success and failure alike, since the mark of the connected
        // receiver may have to move. Widgets belong to the GUI thread, so the work is queued
        // there.
        core::MainQueue::async([self] {
            if (self)
                self->reloadData();
        });
        // After a failure the previous address stays removed and the list stays open for another
        // choice.
        if (error || !connected)
            return;
        // Stored whether or not the page still exists; only the return to the portal grid needs
        // it.
        core::UserDefaults::standard().setString(kKwPreviousConnectedDeviceIPAddress, connected->ipAddress());
        core::UserDefaults::standard().synchronize();
        core::MainQueue::async([self] {
            if (self)
                self->showPortalGridView();
        });
    });
}
