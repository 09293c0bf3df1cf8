/*
 * Builds the portal page and turns its clicks into calls on a PortalMirroringSession. Mirror and
 * Extend install a start and a disconnect callback and then start the wireless display; the start
 * callback picks the display and hands it to captureStep(), which begins capture and sound.
 * Receiver changes, theme changes and host-control events are moved to the main queue before they
 * touch widgets. The stored cast mode, the pause button and the session's running state together
 * decide the status line. Service tiles pass through one click gate, which can ask for a join code
 * before their action runs.
 */
#include "Portal/PortalViewController.h"
#include "ui/ElidingLabel.h"
#include "DeviceList/KwDeviceDisplayName.h"
#include "DeviceList/PasscodeAlertController.h"
#include "Analytics/KwTrackerFilter.h"
#include "HostControl/KwHostControlController.h"
#include "Images/TavloSummitImage.h"
#include "KwColor/KwColor.h"
#include "Palettor/Classes/Palettor.h"
#include "Portal/KwSegmentedControl.h"
#include "Portal/PortalFirmwareTheme.h"
#include "WebWindows/PortalWebWindows.h"
#include "PortalGrid/PortalServiceItems.h"
#include "Preferences/TesterPreference.h"
#include "ReceiverLinks/PortalReceiverLinks.h"
#include "ScreenReceiver/KwZyScreenWindowController.h"
#include "Shell/AppLog.h"
#include "SolvaneUtility/KwAppEvent.h"
#include "SolvaneUtility/KwFunctionURLs.h"
#include "Shell/KwAppWindows.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/PortalLook.h"
#include "StartImage/StartImageDataCoordinator.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "core/AppInfo.h"
#include "core/Dispatch.h"
#include "core/Guarded.h"
#include "core/UrlQueries.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "engine/KwAVSessionUtility/KwDisplayNotifications.h"
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <mutex>

namespace {

// Looks the text up in the translation context KwCommon instead of the portal's own, which tr()
// would use, so a shared word such as OK can have one translation.
QString common(const char *text)
{
    return QCoreApplication::translate("KwCommon", text);
}

// Turns a theme's CSS colour into the #AARRGGBB form that Qt style sheets read, which keeps its
// transparency: opaque red becomes #ffff0000. Text that gives no valid colour yields the fallback,
// so the caller's rule stays well formed.
QString hex(const QString &css, const QString &fallback)
{
    const QColor c = KwColor::colorWithCSS(css);
    return c.isValid() ? c.name(QColor::HexArgb) : fallback;
}

// Draws a picture as a round disc at the screen's real resolution. With side 32 and dpr 1.5 the
// pixmap is 48 by 48; a 200 by 100 picture is scaled to 96 by 48 and drawn at x = (48 - 96) / 2 =
// -24, so 24 pixels fall off at each side. A null picture leaves the plain grey disc.
QPixmap roundPixmap(const QImage &image, int side, qreal dpr)
{
    const int px = int(side * dpr);
    QPixmap out(px, px);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, px, px));
    p.setClipPath(clip);
    p.fillRect(QRect(0, 0, px, px), QColor(0xA0, 0xA0, 0xA0));
    if (!image.isNull()) {
        // Filled and centred: a picture that is not square loses its sides, not its shape.
        const QImage cover = image.scaled(px, px, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        p.drawImage(QPoint((px - cover.width()) / 2, (px - cover.height()) / 2), cover);
    }
    p.end();
    // The ratio is set after the drawing, because the coordinates above count device pixels. From
    // then on Qt lays the pixmap out at its logical side.
    out.setDevicePixelRatio(dpr);
    return out;
}

// One tracker for the whole process, not one for each portal. Until setEventTracker() gives it a
// value it is null, and commitEvent() sends nothing.
core::Guarded<KwUsageTrackerPtr> g_eventTracker;

// The style sheet selects tiles by the touchView property, and updateTouchViewTheme() builds each
// tile's colour rule from its object name, so the names must differ. With 80 as the least width,
// six tiles and five gaps of 8 need at least 6 * 80 + 5 * 8 = 520 pixels.
QFrame *makeTouchView(const QString &name, QWidget *parent)
{
    auto *f = new QFrame(parent);
    f->setObjectName(name);
    f->setProperty("touchView", true);
    // No narrower than its contents need; six tiles side by side fit the main window at its
    // smallest.
    f->setMinimumSize(80, 112);
    f->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return f;
}

// Makes a button that fills its tile. The layout is installed on touchView itself, and a widget
// takes one layout, so call this once for a tile that has none yet.
QToolButton *makeTileButton(const QString &name, const QString &text, QFrame *touchView)
{
    auto *b = new QToolButton(touchView);
    b->setText(text);
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    b->setIconSize(PortalViewController::kThemeButtonMaxSize);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setAutoRaise(true);
    auto *l = new QVBoxLayout(touchView);
    l->setContentsMargins(4, 4, 4, 4);
    l->addWidget(b);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return b;
}

using ui::ElidingLabel;

// A panel that shows the theme's background picture, when the theme names one, over the
// panel's own background and under its contents; the picture fills the panel, cropped to
// keep its proportions.
class ThemeBackgroundView : public QFrame
{
public:
    using QFrame::QFrame;

    // Dropping the scaled copy makes the next paint build a new one; otherwise a new picture in a
    // panel of unchanged size would leave the old one on screen. A null image removes the picture.
    void setBackgroundImage(const QImage &image)
    {
        m_image = image;
        m_scaled = QPixmap();
        update();
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QFrame::paintEvent(event);
        if (m_image.isNull() || width() <= 0 || height() <= 0)
            return;
        const qreal dpr = devicePixelRatioF();
        const QSize px = (QSizeF(size()) * dpr).toSize();
        // The scaled copy is kept between paints and rebuilt when the panel's size in device
        // pixels differs. For a panel of 236 by 600 at ratio 2, px is 472 by 1200; a 1000 by 1000
        // picture is scaled to 1200 by 1200, and 472 columns are cut out from x = (1200 - 472) / 2
        // = 364.
        if (m_scaled.isNull() || m_scaled.size() != px) {
            const QImage cover = m_image.scaled(px, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            m_scaled = QPixmap::fromImage(cover.copy(QRect(QPoint((cover.width() - px.width()) / 2,
                                                                  (cover.height() - px.height()) / 2),
                                                           px)));
            m_scaled.setDevicePixelRatio(dpr);
        }
        QPainter painter(this);
        painter.drawPixmap(0, 0, m_scaled);
    }

private:
    QImage m_image;
    QPixmap m_scaled;
};

} // namespace

PortalViewController::PortalViewController(QObject *delegateObject,
                                           KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwTavloWindowedSubViewController(QStringLiteral("PortalViewController"), delegateObject, delegate),
      m_session(PortalMirroringSession::makeDefault())
{
    // Registered before buildInterface(), whose last step sets the two switches from these keys.
    core::UserDefaults::standard().registerDefaults(
        {{kAudioSwitch, kAudioSwitchOn}, {kFramerateSwitch, kFramerateSwitchHighQuality}});
    buildInterface();
    // Listening starts after the interface is built, because the handlers reach into m_items,
    // m_links and the labels.
    KwDeviceController::sharedDeviceController().addDeviceEventListener(this);
    KwHostControlController::sharedInstance().addListener(this);
    // Blocks that run later hold this QPointer, which turns null when the portal is destroyed, so
    // a late block finds nothing to do. It is tested on the main queue, where the widgets live.
    QPointer<PortalViewController> self(this);
    m_themeObserver = core::NotificationCenter::defaultCenter().addObserver(
        kPalettorThemeDidChangeNotification, nullptr, nullptr, [self](const core::Notification &) {
            core::MainQueue::async([self] {
                if (!self)
                    return;
                if (KwTavloWindowedCustomViewControllerDelegate *d = self->delegate())
                    d->windowWillShowInidcatorText(tr("Updating theme..."), true, nullptr);
                self->rebuildGrids();
                self->applyTheme();
            });
        });
    // Signing in or out, and the account's picture arriving, show at once, also while the
    // portal stays on screen (a web window or the tester pane did it).
    for (const QString &name : {TavloSSOSharedData::notificationUGCTokenDidUpdate(),
                                TavloSSOSharedData::notificationUserDataDidClear(),
                                TavloSSOSharedData::notificationUserProfilesDidUpdate()})
        m_accountObservers.push_back(core::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, core::DispatchQueue::main(), [self](const core::Notification &) {
                if (self && core::AppInfo::isTavloSSOEnable())
                    self->showAccountState();
            }));
    setFocusPolicy(Qt::StrongFocus);
    // Stop paths that do not pass through the portal (the kit's display end, the remote pad)
    // show within a second.
    m_statusTimer = new QTimer(this);
    m_statusTimer->setInterval(1000);
    connect(m_statusTimer, &QTimer::timeout, this, [this] {
        if (isVisible())
            updateCastingStatus();
    });
    m_statusTimer->start();
}

// Takes the portal out of the places that could still call it. Setting m_alive to false covers
// callbacks that are stored elsewhere: they hold their own copy of the shared flag and test it
// before they act.
PortalViewController::~PortalViewController()
{
    KwHostControlController::sharedInstance().removeListener(this);
    *m_alive = false;
    KwDeviceController::sharedDeviceController().removeDeviceEventListener(this);
    // The transmitter is held weakly; if it has already gone, there is no sender left to
    // unregister from.
    if (const KwDataTransmitterPtr t = m_listenedTransmitter.lock())
        t->keySender()->removeMessageListener(this);
    if (m_themeObserver)
        core::NotificationCenter::defaultCenter().removeObserver(m_themeObserver);
    for (core::ObserverToken token : m_accountObservers)
        core::NotificationCenter::defaultCenter().removeObserver(token);
    // The default session stores these callbacks on the shared device controller, whose life is
    // not tied to the portal's, so empty ones take their place.
    m_session->setWifiDisplayStartCallback({});
    m_session->setWifiDisplayDisconnectCallback({});
}

void PortalViewController::registerCellDataStatusUserDefault()
{
    core::UserDefaults::standard().registerDefaults(
        {{kAudioSwitch, kAudioSwitchOff}, {kFramerateSwitch, kFramerateSwitchHighQuality}});
}

// Falls back to the window that holds the portal when the application names no main window. Before
// the portal is placed in a window, that is the portal itself.
QWidget *PortalViewController::mainWindow() const
{
    if (QWidget *main = KwAppWindows::mainWindow())
        return main;
    return window();
}

// MARK: - Interface

void PortalViewController::buildInterface()
{
    // A plain QWidget subclass paints no style sheet background without this attribute, so the
    // #PortalViewController rule would have no effect.
    setAttribute(Qt::WA_StyledBackground, true);

    // Left panel: logo, receiver buttons, the left grid and the version.
    m_leftPanel = new ThemeBackgroundView(this);
    m_leftPanel->setObjectName(QStringLiteral("leftBGImageView"));
    m_leftPanel->setFixedWidth(236);
    m_mainWindowLeftTopImageView = new QLabel(m_leftPanel);
    m_mainWindowLeftTopImageView->setObjectName(QStringLiteral("mainWindowLeftTopImageView"));
    m_mainWindowLeftTopImageView->setAlignment(Qt::AlignCenter);
    m_mainWindowLeftTopImageView->setFixedHeight(72);

    m_tavloCustomView = new QWidget(m_leftPanel);
    m_tavloCustomView->setObjectName(QStringLiteral("tavloCustomView"));
    m_tavloSummitCustomView = new QWidget(m_leftPanel);
    m_tavloSummitCustomView->setObjectName(QStringLiteral("tavloSummitCustomView"));
    auto *buttons = new QVBoxLayout(m_tavloSummitCustomView);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    // The buttons stand in the order of these calls. The style sheet selects them by the
    // leftButton property, not by their names.
    auto addButton = [&](const QString &name, const char *title) {
        auto *b = new QPushButton(tr(title), m_tavloSummitCustomView);
        b->setObjectName(name);
        b->setCursor(Qt::PointingHandCursor);
        b->setProperty("leftButton", true);
        buttons->addWidget(b);
        return b;
    };
    m_searchDongleButton = addButton(QStringLiteral("searchDongleButton"), "Search Receivers");
    m_proSearchDongleButton = addButton(QStringLiteral("proSearchDongleButton"), "Search");
    m_directLinkButton = addButton(QStringLiteral("directLinkButton"), "Direct Link");
    m_wireConnectButton = addButton(QStringLiteral("wireConnectButton"), "Wired Connection");
    m_showScreenButton = addButton(QStringLiteral("showScreenButton"), "Show My Screen");
    // One search button is enough; this computer's own receiver window is offered only when
    // that feature is on.
    m_proSearchDongleButton->hide();
    m_showScreenButton->setVisible(core::AppInfo::isTavloScreenEnable());

    // The receiver's services: the left grid here, the centre grid below.
    m_items = new PortalServiceItems(this, this);
    m_leftPanelGridView = m_items->gridDataSource()->leftPanelGridView();
    m_leftPanelGridView->setParent(m_leftPanel);
    m_leftPanelGridView->setObjectName(QStringLiteral("leftPanelGridView"));
    m_appVersionTextField = new QLabel(m_leftPanel);
    m_appVersionTextField->setObjectName(QStringLiteral("appVersionTextField"));
    m_appVersionTextField->setAlignment(Qt::AlignCenter);

    auto *left = new QVBoxLayout(m_leftPanel);
    left->setContentsMargins(18, 18, 18, 14);
    left->setSpacing(14);
    left->addWidget(m_mainWindowLeftTopImageView);
    left->addWidget(m_tavloCustomView);
    left->addWidget(m_tavloSummitCustomView);
    // The grid has the one stretch factor in this column, so it takes the spare height and pushes
    // the version to the bottom.
    left->addWidget(m_leftPanelGridView, 1);
    left->addWidget(m_appVersionTextField);

    // Centre: the receiver, the sign-in strip, the centre grid and the mirroring panel.
    auto *center = new ThemeBackgroundView(this);
    center->setObjectName(QStringLiteral("centerBGImageView"));
    m_centerPanel = center;
    // The receiver's name and version come from its announcement: shown as text, never read
    // as markup (the status hint below names the receiver too).
    m_connectedDeviceTextField = new ElidingLabel(center);
    m_connectedDeviceTextField->setObjectName(QStringLiteral("connectedDeviceTextField"));
    m_connectedDeviceTextField->setTextFormat(Qt::PlainText);
    m_firmwareVersionTextField = new ElidingLabel(center);
    m_firmwareVersionTextField->setObjectName(QStringLiteral("firmwareVersionTextField"));
    m_firmwareVersionTextField->setTextFormat(Qt::PlainText);
    auto *connectedCaption = new QLabel(tr("Connected receiver"), center);
    connectedCaption->setObjectName(QStringLiteral("connectedCaption"));
    m_avatarImageView = new QLabel(center);
    m_avatarImageView->setObjectName(QStringLiteral("avatarImageView"));
    m_avatarImageView->setFixedSize(32, 32);
    m_loginButton = new QPushButton(tr("Sign in"), center);
    m_loginButton->setObjectName(QStringLiteral("loginButton"));
    m_loginButton->setFlat(true);
    m_loginButton->setCursor(Qt::PointingHandCursor);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(connectedCaption);
    titles->addWidget(m_connectedDeviceTextField);
    titles->addWidget(m_firmwareVersionTextField);
    auto *top = new QHBoxLayout;
    top->addLayout(titles, 1);
    top->addWidget(m_avatarImageView, 0, Qt::AlignTop);
    top->addWidget(m_loginButton, 0, Qt::AlignTop);

    m_centerGridView = m_items->gridDataSource()->centerGridView();
    m_centerGridView->setParent(center);
    m_centerGridView->setObjectName(QStringLiteral("centerGridView"));
    m_statusHint = new QLabel(center);
    m_statusHint->setObjectName(QStringLiteral("statusHint"));
    m_statusHint->setTextFormat(Qt::PlainText);
    m_statusHint->setAlignment(Qt::AlignCenter);
    m_statusHint->setWordWrap(true);

    m_projectionPanel = new QWidget(center);
    m_projectionPanel->setObjectName(QStringLiteral("projectionPanel"));
    auto *panel = new QHBoxLayout(m_projectionPanel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(8);
    m_mirrorTouchView = makeTouchView(QStringLiteral("mirrorTouchView"), m_projectionPanel);
    m_mirrorButton = makeTileButton(QStringLiteral("mirrorButton"), tr("Mirror"), m_mirrorTouchView);
    m_extendTouchView = makeTouchView(QStringLiteral("extendTouchView"), m_projectionPanel);
    m_extendButton = makeTileButton(QStringLiteral("extendButton"), tr("Extend"), m_extendTouchView);
    m_pauseResumeTouchView = makeTouchView(QStringLiteral("pauseResumeTouchView"), m_projectionPanel);
    m_pauseResumeButton = makeTileButton(QStringLiteral("pauseResumeButton"), tr("Pause"), m_pauseResumeTouchView);
    // Checked means paused. Qt changes the state before it sends clicked, so
    // pauseResumeButtonClicked() already reads the new one.
    m_pauseResumeButton->setCheckable(true);
    m_disconnectTouchView = makeTouchView(QStringLiteral("disconnectTouchView"), m_projectionPanel);
    m_disconnectButton = makeTileButton(QStringLiteral("disconnectButton"), tr("Disconnect"), m_disconnectTouchView);

    // Builds a tile with a two-way switch and hands the control back through the reference, so the
    // member is set when the call returns. The names tag100 and tag101 occur in both switch tiles,
    // so a lookup by name has to start from one tile, as it does in updateTouchViewTheme().
    auto makeSwitchView = [&](const QString &name, const char *title, const QStringList &segments,
                              KwSegmentedControl *&control, const QString &controlName) {
        QFrame *view = makeTouchView(name, m_projectionPanel);
        auto *label = new QLabel(tr(title), view);
        label->setObjectName(QStringLiteral("tag101"));
        label->setProperty("tag", 101);
        label->setAlignment(Qt::AlignCenter);
        // The theme's icon for the switch, beside the caption (none until a theme gives one).
        auto *icon = new QLabel(view);
        icon->setObjectName(QStringLiteral("tag100"));
        icon->setProperty("tag", 100);
        icon->hide();
        control = new KwSegmentedControl(segments, view);
        control->setObjectName(controlName);
        auto *caption = new QHBoxLayout;
        caption->setSpacing(6);
        caption->addStretch();
        caption->addWidget(icon);
        caption->addWidget(label);
        caption->addStretch();
        auto *l = new QVBoxLayout(view);
        l->setContentsMargins(6, 14, 6, 14);
        l->addLayout(caption);
        l->addStretch();
        l->addWidget(control);
        return view;
    };
    m_audioTouchView = makeSwitchView(QStringLiteral("audioTouchView"), "Audio", {tr("Off"), tr("On")}, m_audioSwitch,
                                      QStringLiteral("audioSwitch"));
    m_qualityTouchView = makeSwitchView(QStringLiteral("qualityTouchView"), "Quality", {tr("SD"), tr("HD")},
                                        m_qualitySwitch, QStringLiteral("qualitySwitch"));
    // The order of this list is the order of the tiles in the row.
    for (QFrame *f : {m_mirrorTouchView, m_extendTouchView, m_pauseResumeTouchView, m_disconnectTouchView,
                      m_audioTouchView, m_qualityTouchView})
        panel->addWidget(f);

    auto *centerLayout = new QVBoxLayout(center);
    centerLayout->setContentsMargins(28, 22, 28, 24);
    centerLayout->setSpacing(16);
    centerLayout->addLayout(top);
    centerLayout->addWidget(m_centerGridView, 1);
    centerLayout->addWidget(m_statusHint);
    centerLayout->addWidget(m_projectionPanel);

    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(m_leftPanel);
    root->addWidget(center, 1);

    connect(m_mirrorButton, &QToolButton::clicked, this, &PortalViewController::mirrorButtonClicked);
    connect(m_extendButton, &QToolButton::clicked, this, &PortalViewController::extendButtonClicked);
    connect(m_disconnectButton, &QToolButton::clicked, this, &PortalViewController::disconnectButtonClicked);
    connect(m_pauseResumeButton, &QToolButton::clicked, this, &PortalViewController::pauseResumeButtonClicked);
    connect(m_audioSwitch, &KwSegmentedControl::clicked, this, &PortalViewController::audioSwitchClicked);
    connect(m_qualitySwitch, &KwSegmentedControl::clicked, this, &PortalViewController::qualitySwitchClicked);
    connect(m_searchDongleButton, &QPushButton::clicked, this, &PortalViewController::searchDongleClicked);
    connect(m_showScreenButton, &QPushButton::clicked, this, &PortalViewController::showScreenClicked);
    // The links object can ask two things of the portal through these blocks: to refresh the
    // service grids, and to reset the casting state when the receiver's link is gone.
    m_links = new PortalReceiverLinks(this);
    m_links->setRebuildGrids([this] { rebuildGrids(); });
    m_links->setLinkLost([this] { receiverLinkLost(); });
    connect(m_directLinkButton, &QPushButton::clicked, m_links, &PortalReceiverLinks::directLinkClicked);
    connect(m_wireConnectButton, &QPushButton::clicked, m_links, &PortalReceiverLinks::wireConnectClicked);
    m_items->setMirroringPanelViews({m_projectionPanel, m_mirrorTouchView, m_extendTouchView, m_disconnectTouchView,
                                     m_pauseResumeTouchView, m_audioTouchView, m_qualityTouchView});
    // Clicks on service tiles come here before their action runs, so that gridViewDidClickItem()
    // can record them and hold back those that need a join code.
    m_items->setClickGate([this](const QString &bitmask, std::function<void()> itemBlock) {
        gridViewDidClickItem(bitmask, std::move(itemBlock));
    });
    connect(m_loginButton, &QPushButton::clicked, this, &PortalViewController::loginLogout);

    // The application's own button pictures; a theme's replace them where it has its own.
    auto ownImage = [](const QString &name) {
        const QImage image = Palettor::imageWithSouce(name);
        const std::optional<QImage> fitted = image.isNull() ? std::nullopt : tavloimage::resize(image, kThemeButtonMaxSize);
        return fitted ? QIcon(QPixmap::fromImage(*fitted)) : QIcon();
    };
    // These icons must be set before applyTheme(), which replaces an icon where the theme supplies
    // one and otherwise leaves what is there. Set afterwards, they would cover the theme's.
    m_mirrorButton->setIcon(ownImage(QStringLiteral("portal_mirror")));
    m_extendButton->setIcon(ownImage(QStringLiteral("portal_extend")));
    m_disconnectButton->setIcon(ownImage(QStringLiteral("portal_disconnect")));
    // The pause button gets no icon here. Its two pictures are stored, and
    // updatePauseResumeLook(), reached through applyTheme(), sets the one that fits the button's
    // state.
    m_pauseImage = ownImage(QStringLiteral("capture_pause"));
    m_resumeImage = ownImage(QStringLiteral("capture_resume"));

    setupTextField();
    setupButton();
    setupTouchView();
    applyTheme();
    updateSwitchesFromDefaults();
}

// Each half stores its own part of the style sheet and then calls restyle(), which joins all
// parts, so neither half wipes out the other's rules.
void PortalViewController::applyTheme()
{
    updateThemeBG();
    updateTouchViewTheme();
}

// The part of the style sheet that uses none of the theme's keys. The dynamic properties touchView
// and active choose the tile rules, so a tile whose property changes has to be polished again
// before another rule applies. The one placeholder takes the portal's surface colour.
QString PortalViewController::baseStyleSheet()
{
    return QStringLiteral(
        // The portal's own surface: what shows where a theme draws nothing.
        "#PortalViewController { background: %1; }"
        "QFrame#centerBGImageView { background: transparent; }"
        "QLabel { color: white; }"
        "QLabel#connectedCaption { color: #8f9ab0; font-size: 12px; }"
        "QLabel#connectedDeviceTextField { font-size: 24px; font-weight: 600; }"
        "QLabel#firmwareVersionTextField { color: #8f9ab0; font-size: 12px; }"
        "QLabel#appVersionTextField { color: rgba(255,255,255,0.6); font-size: 11px; }"
        "QLabel#statusHint { color: #aab4c8; font-size: 15px; }"
        "QPushButton[leftButton=\"true\"] { background: rgba(255,255,255,0.10); border: 1px solid rgba(255,255,255,0.22);"
        " border-radius: 8px; padding: 9px 12px; font-size: 13px; text-align: center; }"
        "QPushButton[leftButton=\"true\"]:hover { background: rgba(255,255,255,0.20); }"
        "QFrame[touchView=\"true\"] { border-radius: 12px; }"
        "QFrame[touchView=\"true\"][active=\"true\"] { border: 2px solid white; }"
        "QFrame[touchView=\"true\"] QToolButton { color: white; background: transparent; border: none;"
        " font-size: 14px; padding: 6px 2px; }"
        "QFrame[touchView=\"true\"] QToolButton:checked { background: rgba(0,0,0,0.22); border-radius: 10px; }"
        "QFrame[touchView=\"true\"] QLabel#tag101 { font-size: 16px; }"
        "KwSegmentedControl QPushButton { color: white; background: transparent; border: 1px solid rgba(255,255,255,0.45);"
        " padding: 4px 6px; font-size: 12px; min-width: 20px; }"
        "KwSegmentedControl QPushButton[segmentPosition=\"first\"] { border-top-left-radius: 6px; border-bottom-left-radius: 6px; }"
        "KwSegmentedControl QPushButton[segmentPosition=\"last\"] { border-top-right-radius: 6px; border-bottom-right-radius: 6px; border-left: none; }"
        "KwSegmentedControl QPushButton:checked { background: white; color: #1f1c51; }"
        "QPushButton#loginButton { border: none; font-size: 13px; padding: 6px 4px; }"
        // The grids' scroll bars: thin and quiet on the dark panels.
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,0.30); border-radius: 4px; min-height: 28px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(255,255,255,0.50); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
        .arg(portallook::surfaceColor().name());
}

// Setting a style sheet replaces the whole of the earlier one, so the three parts are kept and
// joined again each time. Setting one part alone would drop the rules of the others.
void PortalViewController::restyle()
{
    setStyleSheet(baseStyleSheet() + m_backgroundStyle + m_touchViewStyle);
}

void PortalViewController::updateThemeBG()
{
    Palettor &theme = Palettor::sharedPalettor();
    // The left panel and its grid: the theme's colour, or nothing (the portal's surface shows
    // through) when the colour is fully transparent.
    const QColor colour = KwColor::colorWithCSS(theme.leftBackgroundFirstColor());
    const bool drawsBackground = colour.isValid() && KwColor::hex(colour) != KwColor::hex(QColor(0, 0, 0, 0));
    const QString fill = drawsBackground ? colour.name(QColor::HexArgb) : QStringLiteral("transparent");
    m_backgroundStyle = QStringLiteral("QFrame#leftBGImageView { background: %1; }"
                                       "#leftPanelGridView { background: %1; border: none; }")
                            .arg(fill);
    restyle();
    // The theme's pictures behind the left panel and the centre; a nil name clears them.
    auto picture = [](const QString &name) { return name.isEmpty() ? QImage() : Palettor::imageWithSouce(name); };
    // Both panels were created as ThemeBackgroundView in buildInterface(), and these unchecked
    // casts depend on it. If a panel's type changes there, the casts must change too.
    static_cast<ThemeBackgroundView *>(m_leftPanel)->setBackgroundImage(picture(theme.leftBackgroundImage()));
    static_cast<ThemeBackgroundView *>(m_centerPanel)->setBackgroundImage(picture(theme.PortalBackgroundImage()));
}

void PortalViewController::updateTouchViewTheme()
{
    Palettor &theme = Palettor::sharedPalettor();
    const qreal dpr = devicePixelRatioF();
    // 1. The switches' icons (and the project tile's, which this portal does not show): the
    //    theme's where it gives one, else left as they were.
    for (const auto &[tile, key] : {std::pair{m_audioTouchView, QStringLiteral("audio")},
                                    std::pair{m_qualityTouchView, QStringLiteral("quality")}}) {
        const QImage themed = imageFromTheme(key);
        auto *icon = tile->findChild<QLabel *>(QStringLiteral("tag100"));
        if (themed.isNull() || !icon)
            continue;
        icon->setPixmap(tavloimage::pixmapFromImage(themed, QSize(20, 20), dpr));
        icon->show();
    }
    // 2. and 5. Each tile's background and hover colours, from its own theme keys.
    struct TileColours
    {
        QFrame *view;
        QString background;
        QString hoverKey;
    };
    const TileColours tiles[] = {
        {m_audioTouchView, theme.audioColor(), kRemoteServiceDesktopAudio},
        {m_qualityTouchView, theme.qualityColor(), kRemoteServiceDesktopQuality},
        {m_extendTouchView, theme.tavloExtensionColor(), kRemoteServiceDesktopExtension},
        {m_mirrorTouchView, theme.tavloMirrorColor(), kRemoteServiceDesktopMirror},
        {m_disconnectTouchView, theme.tavloMirrorOffColor(), kRemoteServiceDesktopMirrorOff},
        {m_pauseResumeTouchView, theme.tavloPauseColor(), kRemoteServiceDesktopMirrorPause},
    };
    QString style;
    for (const TileColours &tile : tiles) {
        const QString name = tile.view->objectName();
        // One call fills in all three values, so text inside one of them is not taken for a
        // placeholder. For mirrorTouchView with the background #ff336699 and no readable hover
        // colour, the rules are QFrame#mirrorTouchView { background: #ff336699; } and a hover rule
        // with transparent.
        style += QStringLiteral("QFrame#%1 { background: %2; } QFrame#%1:hover { background: %3; }")
                     .arg(name, hex(tile.background, QStringLiteral("transparent")),
                          hex(theme.hoverColorFor(tile.hoverKey), QStringLiteral("transparent")));
    }
    m_touchViewStyle = style;
    restyle();
    // 3. The logo: the theme's picture; none when the theme names none.
    const QString logo = theme.LeftTopImageName();
    const QImage logoImage = logo.isNull() ? QImage() : Palettor::imageWithSouce(logo);
    // A logo that is named but cannot be loaded also clears the label, so a former theme's logo
    // does not stay.
    if (logoImage.isNull())
        m_mainWindowLeftTopImageView->clear();
    else
        m_mainWindowLeftTopImageView->setPixmap(tavloimage::pixmapFromImage(logoImage, QSize(196, 64), dpr));
    // 4. The buttons: the theme's pictures, at most 32 by 32, where it has them; otherwise
    //    each keeps the picture it had.
    updateThemeButton(m_mirrorButton, QStringLiteral("tavlo_mirror"));
    updateThemeButton(m_extendButton, QStringLiteral("tavlo_extension"));
    updateThemeButton(m_disconnectButton, QStringLiteral("tavlo_off"));
    // The new pictures are stored first, and updatePauseResumeLook() below shows the one that
    // fits. Setting the icon here would show the pause picture even while the button stands at
    // Resume.
    if (const std::optional<QImage> image = themeButtonImage(theme.capturePauseImageName()))
        m_pauseImage = QIcon(QPixmap::fromImage(*image));
    if (const std::optional<QImage> image = themeButtonImage(theme.captureResumeImageName()))
        m_resumeImage = QIcon(QPixmap::fromImage(*image));
    updatePauseResumeLook();
}

// Gives nothing for a null key, for a key without a picture and for a picture that cannot be
// resized. Callers take that as a sign to keep the present icon, so a theme may supply pictures
// for some buttons and not for others.
std::optional<QImage> PortalViewController::themeButtonImage(const QString &key)
{
    if (key.isNull())
        return std::nullopt;
    const QImage image = imageFromTheme(key);
    if (image.isNull())
        return std::nullopt;
    return tavloimage::resize(image, kThemeButtonMaxSize);
}

void PortalViewController::updateThemeButton(QToolButton *button, const QString &key)
{
    if (const std::optional<QImage> image = themeButtonImage(key))
        button->setIcon(QIcon(QPixmap::fromImage(*image)));
}

// Looks in two steps. A theme object stored under the key names its own icon; with no such object,
// or one without an icon name, the key itself serves as the picture's name. The result can be
// null, and callers test for that.
QImage PortalViewController::imageFromTheme(const QString &key)
{
    if (const ThemeObjectPtr object = Palettor::sharedPalettor().ThemeObjectForKey(key); object && !object->iconName().isNull())
        return Palettor::imageWithSouce(object->iconName());
    return Palettor::imageWithSouce(key);
}

// Makes the look follow the checked state, without changing that state or the session. Code that
// calls setChecked() must call this afterwards, because setChecked() does not send clicked.
void PortalViewController::updatePauseResumeLook()
{
    const bool paused = m_pauseResumeButton->isChecked();
    // The pause picture, and its alternate (the resume picture) while paused.
    m_pauseResumeButton->setIcon(paused ? m_resumeImage : m_pauseImage);
    m_pauseResumeButton->setText(paused ? tr("Resume") : tr("Pause"));
    updateCastingStatus();
}

void PortalViewController::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ScreenChangeInternal)
        applyTheme();
    KwTavloWindowedSubViewController::changeEvent(event);
}

// Without a receiver the name and firmware version are emptied, not left over from the last one.
// The application's own version is joined from two parts: a short version 2.1 and a bundle version
// 40 show as 2.1(40).
void PortalViewController::setupTextField()
{
    const KwDevicePtr device = m_session->connectedDevice();
    m_connectedDeviceTextField->setText(device ? appDisplayName(*device) : QString());
    m_appVersionTextField->setText(
        QStringLiteral("%1(%2)").arg(core::AppInfo::shortVersion(), core::AppInfo::bundleVersion()));
    m_firmwareVersionTextField->setText(device ? device->srcvers() : QString());
    updateCastingStatus();
}

// Works the status line out from the connected receiver, m_castMode, the session's running state
// and the pause button. m_castMode alone is not enough, as it stays set when capture ends on
// another path: with kCastMirror stored and isRunning() false, mode becomes kCastNone, and a
// connected receiver is again offered for mirroring. A demo device counts as not connected.
void PortalViewController::updateCastingStatus()
{
    const KwDevicePtr device = m_session->connectedDevice();
    const bool connected = device && !device->isDemoDevice();
    const int mode = m_castMode != kCastNone && m_session->isRunning() ? m_castMode : kCastNone;
    const QString name = connected ? device->displayName() : QString();
    QString text;
    if (mode != kCastNone && m_pauseResumeButton->isChecked())
        text = tr("Paused. %1 keeps the last picture until you resume.").arg(name);
    else if (mode == kCastMirror)
        text = tr("Mirroring your screen to %1.").arg(name);
    else if (mode == kCastExtend)
        text = tr("Extending your desktop onto %1.").arg(name);
    else if (connected)
        text = tr("Mirror your screen or extend your desktop onto %1.").arg(name);
    else
        text = tr("Not connected. Use Search Receivers to find a receiver on your network.");
    m_statusHint->setText(text);
    // The tile of what runs now stands out.
    for (auto [view, active] : {std::pair{m_mirrorTouchView, mode == kCastMirror},
                                std::pair{m_extendTouchView, mode == kCastExtend}}) {
        // Qt does not match property selectors again when a dynamic property changes, so the tile
        // is unpolished and polished to gain or lose its border. The comparison spares that work
        // on timer ticks where nothing has changed.
        if (view->property("active").toBool() != active) {
            view->setProperty("active", active);
            view->style()->unpolish(view);
            view->style()->polish(view);
        }
    }
}

// Stores the mode that was started, which is no proof that capture runs: updateCastingStatus()
// shows it once the session reports itself running. It touches widgets, so callers must be on the
// main queue.
void PortalViewController::castingDidChange(int mode)
{
    m_castMode = mode;
    updateCastingStatus();
}

void PortalViewController::setupButton()
{
    m_tavloCustomView->setHidden(true);
    m_tavloSummitCustomView->setHidden(false);
    // The portal's leftButton rules set no text colour, so each button carries its colour in a
    // sheet of its own, next to the palette.
    auto look = [](QPushButton *b, const QColor &colour) {
        QPalette pal = b->palette();
        pal.setColor(QPalette::ButtonText, colour);
        b->setPalette(pal);
        b->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    };
    look(m_showScreenButton, KwColor::kwWhiteColor());
    look(m_wireConnectButton, KwColor::kwWhiteColor());
    // The sheet this call sets is replaced by the fuller one below, so the two must stay in this
    // order.
    look(m_searchDongleButton, KwColor::kwRedColor());
    // Red lettering needs a light face to be read on the panel's blue.
    m_searchDongleButton->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: rgba(255,255,255,0.94); border: none;"
                       " font-weight: 600; } QPushButton:hover { background: white; }")
            .arg(KwColor::kwRedColor().name()));
    look(m_proSearchDongleButton, KwColor::kwSkyBlueColor());
    look(m_directLinkButton, KwColor::kwSkyBlueColor());
}

void PortalViewController::setupTouchView()
{
    for (QToolButton *b : {m_mirrorButton, m_extendButton, m_disconnectButton, m_pauseResumeButton}) {
        QPalette pal = b->palette();
        pal.setColor(QPalette::ButtonText, Qt::white);
        b->setPalette(pal);
    }
}

// Just the exact stored values for off and for low quality select segment 0. With another value,
// or none, the audio switch shows On and the quality switch HD.
void PortalViewController::updateSwitchesFromDefaults()
{
    core::UserDefaults &defaults = core::UserDefaults::standard();
    m_audioSwitch->setSelectedSegment(defaults.stringForKey(kAudioSwitch) == kAudioSwitchOff ? 0 : 1);
    m_qualitySwitch->setSelectedSegment(defaults.stringForKey(kFramerateSwitch) == kFramerateSwitchLowQuality ? 0 : 1);
}

// MARK: - Appearing

void PortalViewController::viewWillAppear()
{
    // The alert is queued instead of run here, because a modal alert would hold up the rest of
    // this method and leave the portal half set up for as long as it is open.
    if (!Palettor::checkValidity()) {
        core::MainQueue::async([] {
            ui::runModal(ui::Alert::fromError(core::Error(QStringLiteral("NSCocoaErrorDomain"), -91239,
                                                          QStringLiteral("Custom theme data currpoted! falling back "
                                                                         "to default theme"))));
        });
    }
    setupTextField();
    setupButton();
    setupTouchView();
    applyTheme();
    m_items->gridDataSource()->setupGridViewAppearance();
    updateSwitchesFromDefaults();
    // Repeated at each appearance, because the blocks belong to the split-screen controller of
    // whichever transmitter is connected at the time.
    registerSplitScreenBlocks();

    const KwDevicePtr device = m_session->connectedDevice();
    if (device)
        m_items->validateCollectionViewCellData(device);
    if (device && !device->isDemoDevice()) {
        const std::optional<QVariantMap> services = device->bitmaskDictionary();
        // A receiver without a service list, or whose list does not enable the firmware entry,
        // gets no check. The flag is cleared first, so an earlier answer does not stand while the
        // new one is awaited.
        if (services && services->value(kRemoteServiceFirmwareOTA).toString() == kRemoteServiceEnable) {
            m_shouldFirmwareUpdate = false;
            runFirmwareCheck(KwFunctionURLs::firmwareOTAURL());
        }
    }
    // The flag is static, so this extra rebuild happens once in the life of the process, at the
    // first appearance of the first portal, and not again for later appearances or portals.
    static std::once_flag rebuiltOnce;
    std::call_once(rebuiltOnce, [this] { rebuildGrids(); });
    // The receiver's services may have set the audio default: the switches show the stored values.
    updateSwitchesFromDefaults();
    updateSSOUserInterface();
}

void PortalViewController::viewDidAppear()
{
    // Taking the focus lets keyPressEvent() receive the tester chord without a click on the page
    // first.
    setFocus(Qt::OtherFocusReason);
}

void PortalViewController::registerSplitScreenBlocks()
{
    const KwDataTransmitterPtr t = m_session->transmitter();
    KwSplitScreenController *split = t ? t->splitScreenController() : nullptr;
    if (!split)
        return;
    const auto alive = m_alive;
    // The address serves as the sender's identity in the notifications, and the blocks do not
    // dereference it. The shared flag tells them whether the portal it stands for still exists.
    const void *identity = this;
    QPointer<PortalViewController> self(this);
    split->setPauseBlock([alive, identity, self] {
        if (!*alive)
            return;
        // The grid rebuild waits for the main queue, while the pause notification below goes out
        // at once on the calling thread.
        core::MainQueue::async([self] {
            if (self)
                self->rebuildGrids();
        });
        core::NotificationCenter::defaultCenter().post(kPauseDisplayNotification, identity);
    });
    split->setResumeBlock([alive, identity] {
        if (*alive)
            core::NotificationCenter::defaultCenter().post(kResumeDisplayNotification, identity);
    });
}

// Compares the published firmware version with the receiver's on a background queue and brings the
// answer back to the main queue. A published version that ranks higher sets the flag and rebuilds
// the grids; an equal or lower one, or none at all, sets it to false and leaves the grids alone.
// Transmitters that are not a KwDataTransmitter_OTA are skipped.
void PortalViewController::runFirmwareCheck(const QUrl &descriptionURL)
{
    const KwDataTransmitterPtr t = m_session->transmitter();
    auto *ota = dynamic_cast<KwDataTransmitter_OTA *>(t.get());
    if (!ota)
        return;
    const KwDevicePtr device = t->connectedDevice();
    const QString current = device ? device->srcvers() : QString();
    QPointer<PortalViewController> self(this);
    // The block captures t although it calls ota alone: ota is a raw pointer to the same object,
    // and the shared pointer keeps that object alive until the lookup ends.
    core::DispatchQueue::global()->async([t, ota, descriptionURL, current, self] {
        const std::optional<QString> published = ota->getOTAUpdateVersion(descriptionURL);
        const bool newer = published && core::isGreaterThanVersion(*published, current);
        core::MainQueue::async([self, newer] {
            if (!self)
                return;
            self->m_shouldFirmwareUpdate = newer;
            if (newer)
                self->rebuildGrids();
        });
    });
}

// MARK: - New receiver

void PortalViewController::connectedDeviceDidChange(KwDeviceController *, KwDataTransmitterPtr transmitter,
                                                    KwDevicePtr newConnectedDevice)
{
    // The old cast is stopped on the calling thread, before control returns to the device
    // controller. Labels and grids follow on the main queue, in the order in which they are posted
    // here.
    QPointer<PortalViewController> self(this);
    // Another receiver (whoever connected it): nothing streams on to the one left, and the
    // mirroring controls start from the new receiver's state.
    bool changed = false;
    {
        std::lock_guard lock(m_receiverMutex);
        // A repeated event for the same transmitter leaves changed false, so it does not stop a
        // running cast. Comparison and assignment share one lock, so two events at the same moment
        // cannot both compare against the old value.
        changed = m_receiverTransmitter.lock() != transmitter;
        m_receiverTransmitter = transmitter;
    }
    if (changed) {
        m_session->receiverWillChange();
        KwHostControlController::sharedInstance().receiverLinkDidEnd();
    }
    core::MainQueue::async([self, changed] {
        if (!self)
            return;
        if (changed)
            self->receiverDidChange();
        self->setupTextField();
    });
    // The coordinator learns of the new receiver here; disconnectButtonClicked() later sends the
    // coordinator's current picture.
    if (newConnectedDevice)
        StartImageDataCoordinator::sharedInstance().update(newConnectedDevice, {});
    core::MainQueue::async([self, newConnectedDevice] {
        if (self)
            self->m_items->validateCollectionViewCellData(newConnectedDevice);
    });
    // A disconnect or a demo device ends here, with its labels and grids already queued. Below
    // this point the transmitter and a real receiver are both present.
    if (!transmitter || !newConnectedDevice || newConnectedDevice->isDemoDevice())
        return;
    // Every real receiver's link loss reaches the portal (a receiver of another class too, or
    // the portal would go on showing it as connected); the receiver's other messages are for
    // the Summit line's generic receivers.
    if (const KwDataTransmitterPtr old = m_listenedTransmitter.lock(); old && old != transmitter)
        old->keySender()->removeMessageListener(this);
    // A transmitter that is already being listened to is not added a second time.
    // m_listenedTransmitter is weak, so listening does not keep a dropped link alive.
    if (m_listenedTransmitter.lock() != transmitter)
        transmitter->keySender()->addMessageListener(this);
    m_listenedTransmitter = transmitter;
    if (!dynamic_cast<KwGenericDevice *>(newConnectedDevice.get()))
        return;
    if (KwConferenceController *conference = transmitter->conferenceController())
        conference->setHostControlDelegate(&KwHostControlController::sharedInstance());
    transmitter->keySender()->sendKey(kKwKeyBack);
    transmitter->keySender()->sendKey(kKwKeyHome);
    // The window is handed over as a block, to be looked up when it is needed. If the portal has
    // gone by then, the block gives null.
    if (newConnectedDevice->isTavloSummitDevice())
        PortalFirmwareTheme::updateFWTheme([self]() -> QWidget * { return self ? self->mainWindow() : nullptr; });
    sendGADongleEvent(newConnectedDevice, transmitter.get());
}

void PortalViewController::didReceiveMessage(const QString &message, const KwRemoteHost *remoteHost)
{
    // The receiver's messages (link lost, its setting and set-up pages) are the links' to obey.
    m_links->didReceiveMessage(message, remoteHost);
}

// Runs on the main queue after receiverWillChange() has stopped the session. HID is turned off as
// an extra step; the rest is the same reset as for a lost link.
void PortalViewController::receiverDidChange()
{
    m_links->disableHID();
    receiverLinkLost();
}

void PortalViewController::receiverLinkLost()
{
    // Nothing runs any more: the pause toggle and the status line say so, and a virtual
    // display that no receiver shows goes, with whatever lay on it coming back into sight.
    m_session->disableFrameBuffer();
    // Unchecking by code does not run pauseResumeButtonClicked(), so nothing is resumed here; just
    // the button goes back to its normal state.
    m_pauseResumeButton->setChecked(false);
    castingDidChange(kCastNone);
    updatePauseResumeLook();
    setupTextField();
}

// MARK: - Host control

void PortalViewController::hostControlDidDisconnect()
{
    // Leads the user back to the device list. The portal and its delegate are tested inside the
    // queued block, not here, because the portal can be destroyed before the block runs.
    QPointer<PortalViewController> self(this);
    core::MainQueue::async([self] {
        if (self && self->delegate())
            self->delegate()->showViewController(kWindowedSubViewDeviceList, self);
    });
}

void PortalViewController::hostControlRoleDidChange()
{
    QPointer<PortalViewController> self(this);
    core::MainQueue::async([self] {
        if (self)
            self->setupTextField();
    });
}

QWidget *PortalViewController::windowForDisplaySheet() const
{
    return window();
}

void PortalViewController::needsBitmaskValidation(KwHostControlController *)
{
    QPointer<PortalViewController> self(this);
    core::MainQueue::async([self] {
        if (self)
            self->rebuildGrids();
    });
}

// Uses the receiver connected at the moment of the call, not one remembered earlier; with none
// connected, a null device is passed on. It changes views, so callers on other threads post it to
// the main queue.
void PortalViewController::rebuildGrids()
{
    m_items->validateCollectionViewCellData(m_session->connectedDevice());
}

// MARK: - Usage events

void PortalViewController::setEventTracker(KwUsageTrackerPtr tracker)
{
    g_eventTracker.set(std::move(tracker));
}

KwUsageTrackerPtr PortalViewController::eventTracker()
{
    return g_eventTracker.get();
}

// Without a tracker the event is dropped, so callers need no check of their own.
void PortalViewController::commitEvent(const QString &name, const QVariantMap &parameters)
{
    if (KwUsageTrackerPtr tracker = eventTracker())
        KwAppEvent(std::move(tracker), name, parameters).commitEvent();
}

// MARK: - Mirroring

bool PortalViewController::demoDevicePrompt()
{
    // The result true means that there is no real receiver and the caller must stop. No device and
    // a demo device both lead to the alert. It is modal, so the caller goes on once the user has
    // closed it.
    const KwDevicePtr device = m_session->connectedDevice();
    if (device && !device->isDemoDevice())
        return false;
    ui::Alert alert;
    alert.messageText = tr("Please connect to a device first");
    alert.addButton(common("OK"));
    ui::runModal(alert);
    return true;
}

// Brings the button, the picture and the sound out of a pause together. A pause also stops the
// sound session, so resuming the display alone would leave the cast silent. Sound starts again if
// the wireless display is on and the session wants audio. Mirror, Extend and Disconnect call this
// first, so that what follows does not begin from a paused state.
void PortalViewController::restorePauseResumtButton()
{
    m_pauseResumeButton->setChecked(false);
    updatePauseResumeLook();
    m_session->resumeDisplay();
    if (m_session->isWIFIDisplayOn() && m_session->shouldTurnOnAudio())
        m_session->startAudioSession();
}

// The click is recorded before the receiver is checked, so clicks without a receiver are counted
// as well. A pause is lifted before the new start, or the new cast would begin with the button
// still at Resume.
void PortalViewController::mirrorButtonClicked()
{
    commitEvent(QStringLiteral("Click-%1").arg(kRemoteServiceDesktopMirror));
    if (demoDevicePrompt())
        return;
    restorePauseResumtButton();
    setupSendActionsAndStartWifiDisplayWithDesktopImageProvider(false);
}

// Takes the same path as Mirror; the argument true makes the start callback capture the virtual
// display instead of the main one.
void PortalViewController::extendButtonClicked()
{
    commitEvent(QStringLiteral("Click-%1").arg(kRemoteServiceDesktopExtension));
    if (demoDevicePrompt())
        return;
    restorePauseResumtButton();
    setupSendActionsAndStartWifiDisplayWithDesktopImageProvider(true);
}

// Installs what happens when the wireless display ends. The callback is stored through the
// session, so it holds the session weakly and does not keep it alive. Turning HID off waits for
// the main queue, while capture and sound stop on the calling thread. The isRunning() test makes
// this harmless to a cast that Disconnect has already stopped.
void PortalViewController::setupStopActions()
{
    const std::weak_ptr<PortalMirroringSession> weakSession = m_session;
    const auto alive = m_alive;
    QPointer<PortalViewController> self(this);
    m_session->setWifiDisplayDisconnectCallback([weakSession, alive, self] {
        const auto session = weakSession.lock();
        if (!*alive || !session)
            return;
        core::MainQueue::async([self] {
            if (self)
                self->m_links->disableHID();
        });
        if (session->isRunning()) {
            session->stopCapture();
            session->stopAudioSession();
        }
    });
}

void PortalViewController::setupSendActionsAndStartWifiDisplayWithDesktopImageProvider(bool extend)
{
    // Both callbacks are in place before startWifiDisplay() is called at the end, so a quick
    // answer from the receiver finds them there. Each start replaces the callbacks of the one
    // before.
    setupStopActions();
    const std::weak_ptr<PortalMirroringSession> weakSession = m_session;
    const auto alive = m_alive;
    QPointer<PortalViewController> self(this);
    // What runs now, for the status line (on the main queue).
    const auto started = [self](int mode) {
        core::MainQueue::async([self, mode] {
            if (self)
                self->castingDidChange(mode);
        });
    };
    m_session->setWifiDisplayStartCallback([weakSession, alive, extend, started, self](const core::OptionalError &error) {
        // On an error nothing is captured and the status line stays as it was. The same goes when
        // the portal or its session has gone while the connection was being made.
        const auto session = weakSession.lock();
        if (error || !*alive || !session)
            return;
        KwHostControlController::sharedInstance().dismissWaitingAlert();
        core::MainQueue::async([self] {
            if (self)
                self->m_links->enableHID(self->m_session->transmitter());
        });
        if (!extend) {
            // A virtual display left from an earlier Extend is turned off before the main
            // display's identifier is asked for and its capture starts.
            session->disableFrameBuffer();
            const quint32 display = session->mainDisplayID();
            captureStep(session, AbstractCaptureDevice(kCaptureDeviceMainDisplay, display, kCaptureDeviceMainDisplay));
            // This does not wait for a stream handshake. Until isRunning() turns true the status
            // line stays neutral; the one-second timer then picks the mode up.
            started(kCastMirror);
            return;
        }
        // The session calls the block, on the main queue, once the virtual display exists; a
        // computer without virtual displays never calls it, so nothing is captured there.
        const bool on = session->enableFrameBuffer([weakSession, alive, started](quint32 display) {
            // Time can pass before the virtual display exists, so the portal and the session are
            // tested once more. The identifier 0 is treated as no display, and nothing starts.
            const auto s = weakSession.lock();
            if (!*alive || !s || display == 0)
                return;
            captureStep(s, AbstractCaptureDevice(kCaptureDeviceVirtualFramebuffer, display,
                                                 kCaptureDeviceVirtualFramebuffer));
            started(kCastExtend);
        });
        // Nothing to extend onto: the user is told, instead of the click passing unnoticed.
        if (!on)
            core::MainQueue::async([self] {
                if (self && self->delegate())
                    self->delegate()->windowWillShowInidcatorText(tr("The virtual display could not be turned on"),
                                                                  true, self.data());
            });
    });
    m_session->startWifiDisplay(std::make_shared<PasscodeAlertController>());
}

// Starts capture and then, if the session wants it, sound. The quality is read before the
// handshake and carried into the action, so a switch moved in the meantime does not affect this
// start. The action holds the session strongly, which keeps it there until the handshake ends. If
// the handshake fails, the default session drops the action and neither part starts.
void PortalViewController::captureStep(const std::shared_ptr<PortalMirroringSession> &session,
                                       const AbstractCaptureDevice &device)
{
    const qint64 quality = session->qualityForConnectedDevice();
    session->runAfterStreamHandshake([session, device, quality] {
        session->startCapture(device, quality);
        if (session->shouldTurnOnAudio())
            session->startAudioSession();
    });
}

// Ends a cast in a fixed order. Lifting the pause can start the sound again, so stopAudioSession()
// has to come after it. The virtual display and the status line are reset before the test for a
// wireless display, so that they are cleared even when none is on.
void PortalViewController::disconnectButtonClicked()
{
    commitEvent(QStringLiteral("Click-%1").arg(kRemoteServiceDesktopMirrorOff));
    restorePauseResumtButton();
    setupStopActions();
    m_session->disableFrameBuffer();
    castingDidChange(kCastNone);
    if (!m_session->isWIFIDisplayOn())
        return;
    m_session->stopCapture();
    m_session->stopAudioSession();
    // The start picture takes the place of the last captured one. It is sent after stopCapture(),
    // since a frame captured later would cover it. Empty JPEG data is not sent.
    const QByteArray jpeg = tavloimage::jpegData(StartImageDataCoordinator::sharedInstance().current());
    if (!jpeg.isEmpty())
        m_session->sendImageWithData(jpeg);
}

void PortalViewController::pauseResumeButtonClicked()
{
    commitEvent(QStringLiteral("Click-Pause-Resume"));
    updatePauseResumeLook();
    if (m_pauseResumeButton->isChecked()) {
        if (QWidget *w = mainWindow())
            w->showMinimized();
        const std::weak_ptr<PortalMirroringSession> weakSession = m_session;
        // The display is paused one second after the window is minimised, which gives the window
        // time to leave the captured screen before the picture stands still. The block holds the
        // session weakly, so the wait does not prolong its life.
        core::MainQueue::after(std::chrono::seconds(1), [weakSession] {
            if (const auto session = weakSession.lock()) {
                session->pauseDisplay();
                session->stopAudioSession();
            }
        });
        return;
    }
    m_session->resumeDisplay();
    if (m_session->isWIFIDisplayOn() && m_session->shouldTurnOnAudio())
        m_session->startAudioSession();
}

void PortalViewController::audioSwitchClicked()
{
    const bool on = m_audioSwitch->selectedSegment() != 0;
    commitEvent(QStringLiteral("Click-Audio"), {{QStringLiteral("Enable"), on ? QStringLiteral("On") : QStringLiteral("Off")}});
    core::UserDefaults &defaults = core::UserDefaults::standard();
    if (m_audioSwitch->selectedSegment() == 1) {
        // The choice is stored before shouldTurnOnAudio() is asked, so an answer based on the
        // stored setting already reflects it. Without a wireless display nothing starts now, and
        // captureStep() asks again at the next cast.
        defaults.setString(kAudioSwitch, kAudioSwitchOn);
        if (m_session->isWIFIDisplayOn() && m_session->shouldTurnOnAudio())
            m_session->startAudioSession();
    } else {
        m_session->stopAudioSession();
        defaults.setString(kAudioSwitch, kAudioSwitchOff);
    }
}

void PortalViewController::qualitySwitchClicked()
{
    // The choice is stored and capture is not restarted here. captureStep() asks for the quality
    // at each start, so the next Mirror or Extend takes it up.
    const bool high = m_qualitySwitch->selectedSegment() != 0;
    commitEvent(QStringLiteral("Click-Quality"), {{QStringLiteral("Quality"), high ? QStringLiteral("HD") : QStringLiteral("SD")}});
    core::UserDefaults::standard().setString(
        kFramerateSwitch, m_qualitySwitch->selectedSegment() == 0 ? kFramerateSwitchLowQuality : kFramerateSwitchHighQuality);
}

void PortalViewController::searchDongleClicked()
{
    commitEvent(QStringLiteral("Click-SearchPage"));
    if (delegate())
        delegate()->showViewController(kWindowedSubViewDeviceList, this);
}

void PortalViewController::showScreenClicked()
{
    commitEvent(QStringLiteral("Click-ShowZyScreen"));
    KwZyScreenWindowController::sharedInstance().showScreenView(this);
}

// MARK: - Items and join code

bool PortalViewController::isJoinCodeGated(const QString &bitmask)
{
    // A service added to this list is held back until there is a real receiver and
    // validatePassCode() agrees; a service outside it runs without either check.
    return bitmask == kRemoteServiceMusic || bitmask == kRemoteServiceVideo || bitmask == kRemoteServiceTavlo
        || bitmask == kRemoteServiceSplitScreen || bitmask == kRemoteServiceDrennel;
}

// Asks for the passcode when no wireless display is on and the receiver is a Tavlo Summit device
// with a remote host; the prompt's completion then gives the answer to the block. In the other
// cases the block gets true before this method returns. Callers must therefore be ready for an
// immediate answer as well as a later one.
void PortalViewController::validatePassCode(std::function<void(bool)> block)
{
    const KwDevicePtr device = m_session->connectedDevice();
    if (!m_session->isWIFIDisplayOn() && device && device->isTavloSummitDevice() && device->remoteHost()) {
        auto prompt = std::make_shared<PasscodeAlertController>();
        prompt->setCompletion(std::move(block));
        device->remoteHost()->validatePasscode(prompt, {});
        return;
    }
    if (block)
        block(true);
}

// Runs a tile's action at once, or after the join code for a gated service. A gated tile without a
// real receiver ends in the connection alert and its action is dropped: kRemoteServiceMusic with a
// demo device, for instance. A refused code drops the action too. An empty bitmask records no
// event.
void PortalViewController::gridViewDidClickItem(const QString &bitmask, std::function<void()> itemBlock)
{
    if (!bitmask.isEmpty())
        commitEvent(QStringLiteral("Click-%1").arg(bitmask));
    const KwDevicePtr device = m_session->connectedDevice();
    if (isJoinCodeGated(bitmask)) {
        if (!device || device->isDemoDevice()) {
            demoDevicePrompt();
            return;
        }
        // After an accepted code the action is posted to the main queue, so it runs there
        // whichever thread delivers the answer.
        validatePassCode([itemBlock](bool ok) {
            if (ok && itemBlock)
                core::MainQueue::async(itemBlock);
        });
        return;
    }
    if (itemBlock)
        itemBlock();
}

// MARK: - Sign-in strip

void PortalViewController::updateSSOUserInterface()
{
    // Without sign-in support both widgets are hidden and no profile is requested.
    if (!core::AppInfo::isTavloSSOEnable()) {
        m_loginButton->hide();
        m_avatarImageView->hide();
        return;
    }
    m_loginButton->show();
    m_avatarImageView->show();
    // The stored state shows at once; the request below draws it again when the profile has been
    // updated.
    showAccountState();
    m_loginButton->setStyleSheet(QStringLiteral("color: #2283CA;"));
    QPointer<PortalViewController> self(this);
    auto shared = std::make_shared<TavloSSOSharedData>(TavloSitesManager::CloudAPINode());
    // The callback holds shared itself, so the object that made the request is still there for the
    // answer, long after this method has returned.
    shared->updateProfile({}, [self, shared] {
        if (self)
            self->showAccountState();
    });
}

// Reads the account through a new TavloSSOSharedData at each call, so the strip shows what is
// stored at that moment. Having a UGC token counts as signed in. Signed in without a cached
// picture, the strip shows the grey disc that roundPixmap() draws for a null image.
void PortalViewController::showAccountState()
{
    const qreal dpr = devicePixelRatioF();
    TavloSSOSharedData data(TavloSitesManager::CloudAPINode());
    if (data.ugcToken()) {
        m_loginButton->setText(tr("Sign out"));
        m_avatarImageView->setPixmap(roundPixmap(data.cacheUserImage(), 32, dpr));
    } else {
        m_loginButton->setText(tr("Sign in"));
        m_avatarImageView->setPixmap(roundPixmap(tavloimage::appImage(QStringLiteral("PC_Signin")), 32, dpr));
    }
}

// Decides by the token at the moment of the click, not by the button's label, which can be older.
// The label is not changed here; the account observers set up in the constructor do that when the
// sign-in state changes.
void PortalViewController::loginLogout()
{
    TavloSSOSharedData data(TavloSitesManager::CloudAPINode());
    const QUrl url = data.ugcToken() ? TavloSitesManager::ssoLogoutURL() : TavloSitesManager::ssoLoginURL();
    PortalWebWindows::openURL(url, this, true);
}

// MARK: - Tester chord

void PortalViewController::keyPressEvent(QKeyEvent *event)
{
    // Other modifier bits, such as the one Qt sets for keypad keys, are masked off so that they
    // cannot spoil the match. The four kept ones must equal the chord exactly, so one held in
    // addition makes it fail.
    const Qt::KeyboardModifiers mods = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
    if (mods == kTesterChordModifiers && event->key() == kTesterChordKey) {
        openPreferences();
        return;
    }
    // Keys other than the chord go on to the base class, which would otherwise not get them.
    KwTavloWindowedSubViewController::keyPressEvent(event);
}

// The tester window is shared, so asking again brings the same one back. show() does not lift a
// window that is already visible behind another, which is why raise() and activateWindow() follow.
// The signal is sent after these calls.
void PortalViewController::openPreferences()
{
    KwTesterPreferencesWindow &pane = KwTesterPreferencesWindow::shared();
    pane.show();
    pane.raise();
    pane.activateWindow();
    emit testerPreferencesRequested();
}
