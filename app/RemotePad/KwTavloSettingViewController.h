#pragma once
// The remote pad: a sub-view of the main window that turns this computer into a remote control
// for the connected receiver. A round pad (up, down, left, right, OK), an ESC button, a back
// button and the keyboard, all sent as key codes through the transmitter's key sender. Showing
// it stops any mirroring; the receiver's "LAUNCH_KEYBOARD" message switches it into typing mode.
#include "Beamwright/KwDataTransmitter.h"
#include "PortalGrid/KwTouchView.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "core/NotificationCenter.h"
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <atomic>

class KwDeviceController;
class KwEatEventView;

class KwTavloSettingViewController : public KwTavloWindowedSubViewController,
                                     public KwTouchViewDelegate,
                                     public KwRemoteHostMessageListenerProtocol
{
    Q_OBJECT
    Q_PROPERTY(bool typing READ typing NOTIFY typingChanged)
public:
    // Receiver key codes of the pad.
    enum KeyCode { kKeyUp = 10, kKeyDown = 11, kKeyLeft = 12, kKeyRight = 13, kKeyOK = 14, kKeyESC = 15,
                   kKeyBack = 100 };
    // The vendor key that deletes.
    static constexpr int kVendorKeyDelete = -1;

    KwTavloSettingViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);
    ~KwTavloSettingViewController() override;

    void viewWillAppear() override;
    void viewWillDisappear() override;

    // KwTouchViewDelegate, also used by the keyboard handling (touch-up with null).
    void touchViewDidTouchDown(KwTouchView *touchView) override;
    void touchViewDidTouchUp(KwTouchView *touchView) override;

    void escButtonClicked();
    void backButtonClicked();

    // The key sender's message listener; called on the kit's thread.
    void didReceiveMessage(const QString &message, const KwRemoteHost *remoteHost) override;

    // The keyboard: a key press re-posted by a KwEatEventView.
    void receiveEventsFromEatEventView(const core::Notification &notification);

    bool typing() const { return m_typing.load(); }
    void startTyping(QObject *sender = nullptr);
    void finishTyping(QObject *sender = nullptr);

    // Outlets.
    QPushButton *escButton() const { return m_escButton; }
    QPushButton *backButton() const { return m_backButton; }
    KwTouchView *upTouchView() const { return m_upTouchView; }
    KwTouchView *rightTouchView() const { return m_rightTouchView; }
    KwTouchView *leftTouchView() const { return m_leftTouchView; }
    KwTouchView *downTouchView() const { return m_downTouchView; }
    KwTouchView *okTouchView() const { return m_okTouchView; }
    QLabel *remotePadImageView() const { return m_remotePadImageView; }
    QLabel *versionString() const { return m_versionString; }
    KwEatEventView *eatEventView() const { return m_eatEventView; }

    // The name of the pad picture shown now ("control_normal", "control_up", ...).
    QString shownPadPicture() const { return m_shownPicture; }
    // The transmitter taken when the pad came on screen.
    KwDataTransmitterPtr dataTransmitter() const { return m_dataTransmitter; }

signals:
    void typingChanged(bool typing);

private:
    void buildView();
    void showPadPicture(const QString &name);
    void sendKey(int code);
    void sendVendorKey(int unit);
    void setTyping(bool typing);
    void stopListening();

    KwDeviceController *m_deviceController = nullptr;
    KwDataTransmitterPtr m_dataTransmitter;
    core::ObserverToken m_eventObserver = 0;
    std::atomic<bool> m_typing{false};
    QHash<QString, QImage> m_padPictures;
    QString m_shownPicture;

    QPointer<QPushButton> m_escButton;
    QPointer<QPushButton> m_backButton;
    QPointer<KwTouchView> m_upTouchView;
    QPointer<KwTouchView> m_rightTouchView;
    QPointer<KwTouchView> m_leftTouchView;
    QPointer<KwTouchView> m_downTouchView;
    QPointer<KwTouchView> m_okTouchView;
    QPointer<QLabel> m_remotePadImageView;
    QPointer<QLabel> m_versionString;
    QPointer<QLabel> m_typingIndicator;
    QPointer<KwEatEventView> m_eatEventView;
};
