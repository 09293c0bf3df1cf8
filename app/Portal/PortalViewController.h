#pragma once
// The portal: the main window's first sub-view. It shows the connected receiver, the
// mirroring panel (mirror, extend, pause or resume, disconnect, audio and quality switches),
// the receiver search and the sign-in strip, and reacts to the kit's change of receiver.
#include "Beamwright/KwDeviceController.h"
#include "HostControl/KwHostControlListener.h"
#include "Portal/PortalMirroringSession.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "SolvaneUtility/KwUsageTracker.h"
#include "core/NotificationCenter.h"
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <atomic>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class KwSegmentedControl;
class PortalReceiverLinks;
class PortalServiceItems;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

inline const QString kAudioSwitch = QStringLiteral("kAudioSwitch");
inline const QString kAudioSwitchOn = QStringLiteral("kAudioSwitchOn");
inline const QString kAudioSwitchOff = QStringLiteral("kAudioSwitchOff");

class PortalViewController : public KwTavloWindowedSubViewController,
                             public KwDeviceControllerListener,
                             public KwRemoteHostMessageListenerProtocol,
                             public KwHostControlListener
{
    Q_OBJECT
public:
    PortalViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);
    ~PortalViewController() override;

    // The main window's registration of the switches' defaults (before the portal's own).
    static void registerCellDataStatusUserDefault();

    // Where mirroring calls go (the casting engine and the kit unless replaced).
    void setMirroringSession(std::shared_ptr<PortalMirroringSession> session) { m_session = std::move(session); }
    std::shared_ptr<PortalMirroringSession> mirroringSession() const { return m_session; }

    void viewWillAppear() override;
    void viewDidAppear() override;

    // Kit callbacks (any thread).
    void connectedDeviceDidChange(KwDeviceController *controller, KwDataTransmitterPtr transmitter,
                                  KwDevicePtr newConnectedDevice) override;
    void didReceiveMessage(const QString &message, const KwRemoteHost *remoteHost) override;

    // Host-control listener (called by the host-control controller on any thread).
    // The host ended the session: the receiver list is shown.
    void hostControlDidDisconnect();
    // This sender's conference role changed: the receiver's name (with its role) is redrawn
    // on the main queue.
    void hostControlRoleDidChange();
    // Host-control sheets open on the portal's window.
    QWidget *windowForDisplaySheet() const;
    // KwHostControlListener.
    void needsBitmaskValidation(KwHostControlController *sender) override;
    void hostControlDidDisconnect(KwHostControlController *) override { hostControlDidDisconnect(); }
    void hostControlRoleDidChange(KwHostControlController *) override { hostControlRoleDidChange(); }
    QWidget *windowForDisplaySheet(KwHostControlController *) override { return windowForDisplaySheet(); }

    // The receiver's services in the two grids, and the links beyond them.
    PortalServiceItems *serviceItems() const { return m_items; }
    PortalReceiverLinks *receiverLinks() const { return m_links; }
    // Rebuilds both grids from the connected receiver.
    void rebuildGrids();

    // The tracker that takes the portal's usage events ("Click-..."); the analytics filter
    // hands its tracker here. Without one the events go nowhere.
    static void setEventTracker(KwUsageTrackerPtr tracker);
    static KwUsageTrackerPtr eventTracker();

    // Actions.
    void mirrorButtonClicked();
    void extendButtonClicked();
    void disconnectButtonClicked();
    void pauseResumeButtonClicked();
    void audioSwitchClicked();
    void qualitySwitchClicked();
    void searchDongleClicked();
    void showScreenClicked();
    void loginLogout();

    // Arms the wireless display's stop and start callbacks and starts it with a new join-code
    // prompt; the start callback captures the main display, or (extend) turns the virtual
    // display on and captures it once it exists.
    void setupSendActionsAndStartWifiDisplayWithDesktopImageProvider(bool extend);

    // The join-code gate of the portal's items: runs `block(true)` at once, unless the
    // wireless display is off on a Summit receiver; then only once the receiver accepts the
    // join code.
    void validatePassCode(std::function<void(bool)> block);
    // An item of the receiver's services was clicked: the demo receiver refuses the gated
    // ones; those go through the join-code gate; others run at once.
    void gridViewDidClickItem(const QString &bitmask, std::function<void()> itemBlock);
    static bool isJoinCodeGated(const QString &bitmask);
    // The theme's picture for a key: its item's icon when the theme names one, else the
    // picture of the key itself; null when there is none.
    static QImage imageFromTheme(const QString &key);
    // Button pictures of a theme are fitted into this size.
    static constexpr QSize kThemeButtonMaxSize {32, 32};
    // The theme on the mirroring panel (tiles' colours and hover colours, switch icons,
    // buttons' pictures) and the logo.
    void updateTouchViewTheme();
    // The theme on the left panel (its colour, or none when transparent, and picture) and the
    // centre (picture).
    void updateThemeBG();

    bool shouldFirmwareUpdate() const { return m_shouldFirmwareUpdate.load(); }
    // Asks, on a background queue, for the published firmware version; the flag is set on the
    // main queue (with a version newer than the receiver's).
    void runFirmwareCheck(const QUrl &descriptionURL);

    // Outlets.
    QLabel *connectedDeviceTextField() const { return m_connectedDeviceTextField; }
    QLabel *firmwareVersionTextField() const { return m_firmwareVersionTextField; }
    QLabel *appVersionTextField() const { return m_appVersionTextField; }
    QToolButton *mirrorButton() const { return m_mirrorButton; }
    QToolButton *extendButton() const { return m_extendButton; }
    QToolButton *disconnectButton() const { return m_disconnectButton; }
    QToolButton *pauseResumeButton() const { return m_pauseResumeButton; }
    KwSegmentedControl *audioSwitch() const { return m_audioSwitch; }
    KwSegmentedControl *qualitySwitch() const { return m_qualitySwitch; }
    QPushButton *loginButton() const { return m_loginButton; }
    QLabel *avatarImageView() const { return m_avatarImageView; }

    // The tester chord: these modifiers together with this key.
    static constexpr Qt::KeyboardModifiers kTesterChordModifiers =
        Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier;
    static constexpr int kTesterChordKey = Qt::Key_T;
    void openPreferences();

signals:
    void testerPreferencesRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildInterface();
    void setupTextField();
    void setupButton();
    void setupTouchView();
    void applyTheme();
    static QString baseStyleSheet();
    void restyle();
    // imageFromTheme of the key fitted into kThemeButtonMaxSize; nothing for a null key or
    // when the theme has no picture.
    static std::optional<QImage> themeButtonImage(const QString &key);
    void updateThemeButton(QToolButton *button, const QString &key);
    void updateSwitchesFromDefaults();
    void setupStopActions();
    static void captureStep(const std::shared_ptr<PortalMirroringSession> &session, const AbstractCaptureDevice &device);
    void restorePauseResumtButton();
    // The receiver's link is gone (the links tell, on the main queue): what the portal shows.
    void receiverLinkLost();
    // Another receiver is connected (on the main queue): what the portal shows starts anew.
    void receiverDidChange();
    bool demoDevicePrompt();
    void updateSSOUserInterface();
    // The sign-in button's title and the avatar for the stored account, without asking the
    // cloud.
    void showAccountState();
    void updatePauseResumeLook();
    // The line under the receiver tells what runs now; the tile of the running mode stands out.
    enum { kCastNone = 0, kCastMirror = 1, kCastExtend = 2 };
    void updateCastingStatus();
    void castingDidChange(int mode);
    QWidget *mainWindow() const;
    void registerSplitScreenBlocks();
    static void commitEvent(const QString &name, const QVariantMap &parameters = {});

    std::shared_ptr<PortalMirroringSession> m_session;
    PortalServiceItems *m_items = nullptr;
    PortalReceiverLinks *m_links = nullptr;
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> m_shouldFirmwareUpdate {false};
    int m_castMode = kCastNone; // main thread
    QTimer *m_statusTimer = nullptr;
    std::weak_ptr<KwDataTransmitter> m_listenedTransmitter;
    std::mutex m_receiverMutex;
    std::weak_ptr<KwDataTransmitter> m_receiverTransmitter; // the receiver the portal serves
    core::ObserverToken m_themeObserver = 0;
    std::vector<core::ObserverToken> m_accountObservers;

    QFrame *m_leftPanel = nullptr;
    QFrame *m_centerPanel = nullptr;
    QString m_backgroundStyle;
    QString m_touchViewStyle;
    QIcon m_pauseImage;
    QIcon m_resumeImage;
    QLabel *m_mainWindowLeftTopImageView = nullptr;
    QWidget *m_tavloCustomView = nullptr;
    QWidget *m_tavloSummitCustomView = nullptr;
    QPushButton *m_searchDongleButton = nullptr;
    QPushButton *m_proSearchDongleButton = nullptr;
    QPushButton *m_directLinkButton = nullptr;
    QPushButton *m_showScreenButton = nullptr;
    QPushButton *m_wireConnectButton = nullptr;
    QWidget *m_leftPanelGridView = nullptr;
    QWidget *m_centerGridView = nullptr;
    QLabel *m_statusHint = nullptr;
    QLabel *m_connectedDeviceTextField = nullptr;
    QLabel *m_firmwareVersionTextField = nullptr;
    QLabel *m_appVersionTextField = nullptr;
    QWidget *m_projectionPanel = nullptr;
    QFrame *m_mirrorTouchView = nullptr;
    QFrame *m_extendTouchView = nullptr;
    QFrame *m_pauseResumeTouchView = nullptr;
    QFrame *m_disconnectTouchView = nullptr;
    QFrame *m_audioTouchView = nullptr;
    QFrame *m_qualityTouchView = nullptr;
    QToolButton *m_mirrorButton = nullptr;
    QToolButton *m_extendButton = nullptr;
    QToolButton *m_disconnectButton = nullptr;
    QToolButton *m_pauseResumeButton = nullptr;
    KwSegmentedControl *m_audioSwitch = nullptr;
    KwSegmentedControl *m_qualitySwitch = nullptr;
    QPushButton *m_loginButton = nullptr;
    QLabel *m_avatarImageView = nullptr;
};
