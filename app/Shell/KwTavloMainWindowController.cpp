#include "Shell/KwTavloMainWindowController.h"
#include "DeviceList/KwTavloDeviceListViewController.h"
#include "Portal/PortalViewController.h"
#include "Shell/KwNoticeViewControllers.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "core/AppInfo.h"
#include <QIcon>

KwTavloMainWindowController::KwTavloMainWindowController(QObject *parent) : KwWindowController(parent)
{
    PortalViewController::registerCellDataStatusUserDefault();

    QMainWindow *w = window();
    w->setWindowTitle(core::AppInfo::bundleName());
    w->setWindowIcon(QIcon(QStringLiteral(":/app/tavlo-summit.png")));
    w->setMinimumSize(860, 560);
    w->resize(kDefaultWidth, kDefaultHeight);

    // The media players, settings, preferences, split screen and local receiver pages join
    // the table when their windows exist.
    QHash<QString, QPointer<KwTavloWindowedSubViewController>> table;
    table.insert(kWindowedSubViewPortalGrid, new PortalViewController(this, this));
    table.insert(kWindowedSubViewDeviceList, new KwTavloDeviceListViewController(this, this));
    table.insert(kWindowedSubViewZyWireNotice, new KwTavloWireNoticeViewController(this, this));
    table.insert(kWindowedSubViewZyWireGuide, new KwTavloWireGuideViewController(this, this));
    table.insert(kWindowedSubViewCaptureResGuide, new KwCaptureResNoticeViewController(this, this));
    for (const auto &controller : std::as_const(table)) {
        controller->hide();
        controller->setParent(windowTargetView());
    }
    m_table = table;
    windowDidLoad();
}

KwTavloMainWindowController::~KwTavloMainWindowController() = default;

QHash<QString, QPointer<KwTavloWindowedSubViewController>> &KwTavloMainWindowController::viewControllersDictionary()
{
    return m_table;
}

void KwTavloMainWindowController::windowDidLoad()
{
    changeViewController(m_table.value(kWindowedSubViewPortalGrid));
}
