#include "Shell/KwTavloMainWindowController.h"
#include "DeviceList/KwTavloDeviceListViewController.h"
#include "MediaStreaming/KwTavloMediaStreamingViewController.h"
#include "Portal/PortalViewController.h"
#include "Preferences/KwTavloPreferenceViewController.h"
#include "RemotePad/KwEatEventView.h"
#include "RemotePad/KwTavloSettingViewController.h"
#include "ScreenReceiver/KwScreenViewController.h"
#include "SplitScreen/KwSplitScreenViewController.h"
#include "Shell/KwNoticeViewControllers.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/PortalLook.h"
#include "core/AppInfo.h"
#include <QIcon>
#include <QScreen>

KwTavloMainWindowController::KwTavloMainWindowController(QObject *parent) : KwWindowController(parent)
{
    PortalViewController::registerCellDataStatusUserDefault();

    QMainWindow *w = window();
    // The window's own face is the portal's dark surface: whatever a sub-view or a theme
    // leaves transparent shows it, never the platform's light window colour.
    portallook::applySurface(w);
    w->setWindowTitle(core::AppInfo::bundleName());
    w->setWindowIcon(QIcon(QStringLiteral(":/app/tavlo-summit.png")));
    // On a small screen (a netbook's 1024x600) the window opens no bigger than the screen's free
    // area, with room for the window manager's frame, so the foot of every sub-view (the media
    // player's controls) stays on the screen; larger screens get the usual size. The width
    // never goes below the portal's smallest, which its mirroring panel needs whole.
    QSize room(kDefaultWidth, kDefaultHeight);
    if (const QScreen *screen = w->screen())
        room = screen->availableGeometry().size() - kFrameAllowance;
    w->setMinimumSize(kMinimumWidth, qMin(kMinimumHeight, room.height()));
    w->resize(QSize(kDefaultWidth, kDefaultHeight).boundedTo(room).expandedTo(w->minimumSize()));

    QHash<QString, QPointer<KwTavloWindowedSubViewController>> table;
    auto *videoPlayer = new KwTavloMediaStreamingViewController(this, this);
    videoPlayer->setIsVideoStreaming(true);
    videoPlayer->setIsLocalMedia(true);
    auto *audioPlayer = new KwTavloMediaStreamingViewController(this, this);
    audioPlayer->setIsVideoStreaming(false);
    audioPlayer->setIsLocalMedia(true);
    table.insert(kWindowedSubViewPortalGrid, new PortalViewController(this, this));
    table.insert(kWindowedSubViewDeviceList, new KwTavloDeviceListViewController(this, this));
    table.insert(kWindowedSubViewSetting, new KwTavloSettingViewController(this, this));
    table.insert(kWindowedSubViewPreference, new KwTavloPreferenceViewController(this, this));
    table.insert(kWindowedSubViewMediaStreamingAudio, audioPlayer);
    table.insert(kWindowedSubViewMediaStreamingVideo, videoPlayer);
    table.insert(kWindowedSubViewSplitScreen, new KwSplitScreenViewController(this, this));
    table.insert(kWindowedSubViewZyScreen, new KwScreenViewController(this, this));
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
