/*
 * Builds a remote control out of widgets and forwards its input to the connected receiver. Mouse
 * presses on the pad and arrow keys posted by the eat-event view meet in touchViewDidTouchDown,
 * which picks a picture and a code and hands the code to the transmitter's key sender; without a
 * transmitter the code is dropped. viewWillAppear takes the transmitter and makes the
 * registrations, and stopListening undoes them on hiding or destruction. The typing flag is shared
 * between the kit's thread and the GUI thread, so it is atomic and changes in setTyping alone.
 */
#include "RemotePad/KwTavloSettingViewController.h"
#include "Beamwright/KwDeviceController.h"
#include "RemotePad/KwEatEventView.h"
#include "RemotePad/RemotePadPictures.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "core/AppInfo.h"
#include "core/Dispatch.h"
#include "engine/KwAVSessionUtility/KwDisplayNotifications.h"
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcRemotePad, "tavlo.app.remotepad")

namespace {

// A name that showPadPicture is asked for must be listed here: for a missing one the hash returns
// a null image and the pad goes blank.
const QStringList kPadPictureNames = {QStringLiteral("control_up"), QStringLiteral("control_left"),
                                      QStringLiteral("control_down"), QStringLiteral("control_right"),
                                      QStringLiteral("control_ok"), QStringLiteral("control_normal")};

} // namespace

KwTavloSettingViewController::KwTavloSettingViewController(QObject *delegateObject,
                                                           KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwTavloWindowedSubViewController(QStringLiteral("KwTavloSettingViewController"), delegateObject, delegate)
{
    // The pictures are made once, at the pixel ratio the widget has during construction. This must
    // come before buildView, which ends by showing "control_normal" from the hash.
    for (const QString &name : kPadPictureNames)
        m_padPictures.insert(name, remotepad::padPicture(name, devicePixelRatioF()));
    buildView();
}

KwTavloSettingViewController::~KwTavloSettingViewController()
{
    // Going away while shown: the kit and the centre must not call a gone pad.
    stopListening();
}

void KwTavloSettingViewController::buildView()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The root view takes the keyboard; every control inside leaves the focus to it.
    m_eatEventView = new KwEatEventView(this);
    outer->addWidget(m_eatEventView);

    auto *column = new QVBoxLayout(m_eatEventView);
    column->setContentsMargins(24, 16, 24, 16);
    auto *top = new QHBoxLayout;
    m_backButton = new QPushButton(tr("Back"), m_eatEventView);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    m_backButton->setFocusPolicy(Qt::NoFocus);
    connect(m_backButton, &QPushButton::clicked, this, &KwTavloSettingViewController::backButtonClicked);
    top->addWidget(m_backButton);
    top->addStretch(1);
    column->addLayout(top);
    column->addStretch(1);

    auto *padRow = new QHBoxLayout;
    padRow->addStretch(1);
    m_remotePadImageView = new QLabel(m_eatEventView);
    m_remotePadImageView->setObjectName(QStringLiteral("remotePadImageView"));
    // The label has the same side as the picture, so the rectangles of padPartRect serve unscaled
    // as the positions of its child touch views.
    m_remotePadImageView->setFixedSize(remotepad::kPadSide, remotepad::kPadSide);
    m_remotePadImageView->setScaledContents(true);
    padRow->addWidget(m_remotePadImageView);
    padRow->addSpacing(32);

    m_escButton = new QPushButton(m_eatEventView);
    m_escButton->setObjectName(QStringLiteral("escButton"));
    m_escButton->setFocusPolicy(Qt::NoFocus);
    m_escButton->setFixedSize(72, 72);
    connect(m_escButton, &QPushButton::clicked, this, &KwTavloSettingViewController::escButtonClicked);
    padRow->addWidget(m_escButton, 0, Qt::AlignBottom);
    padRow->addStretch(1);
    column->addLayout(padRow);

    const struct { QPointer<KwTouchView> *outlet; const char *name; const char *part; } areas[] = {
        {&m_upTouchView, "upTouchView", "up"},       {&m_rightTouchView, "rightTouchView", "right"},
        {&m_leftTouchView, "leftTouchView", "left"}, {&m_downTouchView, "downTouchView", "down"},
        {&m_okTouchView, "okTouchView", "ok"}};
    for (const auto &area : areas) {
        auto *view = new KwTouchView(m_remotePadImageView);
        view->setObjectName(QLatin1String(area.name));
        view->setGeometry(remotepad::padPartRect(QLatin1String(area.part)));
        view->setFocusPolicy(Qt::NoFocus);
        *area.outlet = view;
    }

    m_typingIndicator = new QLabel(tr("Keyboard input"), m_eatEventView);
    m_typingIndicator->setObjectName(QStringLiteral("typingIndicator"));
    m_typingIndicator->setAlignment(Qt::AlignCenter);
    m_typingIndicator->setVisible(false);
    // Its room is kept while it is hidden: the pad does not jump when typing mode starts.
    QSizePolicy keepRoom = m_typingIndicator->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_typingIndicator->setSizePolicy(keepRoom);
    column->addWidget(m_typingIndicator);
    column->addStretch(1);

    m_versionString = new QLabel(m_eatEventView);
    m_versionString->setObjectName(QStringLiteral("versionString"));
    m_versionString->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    column->addWidget(m_versionString);

    // The flag may change on the kit's thread; the label follows on the GUI thread.
    connect(this, &KwTavloSettingViewController::typingChanged, m_typingIndicator, &QLabel::setVisible,
            Qt::QueuedConnection);

    showPadPicture(QStringLiteral("control_normal"));
}

void KwTavloSettingViewController::showPadPicture(const QString &name)
{
    m_shownPicture = name;
    if (m_remotePadImageView)
        m_remotePadImageView->setPixmap(QPixmap::fromImage(m_padPictures.value(name)));
}

void KwTavloSettingViewController::sendKey(int code)
{
    if (m_dataTransmitter)
        m_dataTransmitter->keySender()->sendKey(code);
    else
        qCDebug(lcRemotePad) << "no receiver: key" << code << "dropped";
}

void KwTavloSettingViewController::sendVendorKey(int unit)
{
    if (m_dataTransmitter)
        m_dataTransmitter->keySender()->sendVendorKey(unit);
    else
        qCDebug(lcRemotePad) << "no receiver: vendor key dropped";
}

// Can run twice in a row, from viewWillDisappear and then from the destructor; the token is set to
// 0 so the second run does not remove the observer again. The transmitter itself is kept, because
// the next viewWillAppear compares it with the current one.
void KwTavloSettingViewController::stopListening()
{
    if (m_dataTransmitter)
        m_dataTransmitter->keySender()->removeMessageListener(this);
    if (m_eventObserver) {
        core::NotificationCenter::defaultCenter().removeObserver(m_eventObserver);
        m_eventObserver = 0;
    }
}

// May be called again while the pad is already shown. Both registrations are removed before they
// are added, so a receiver message or a key press still arrives once.
void KwTavloSettingViewController::viewWillAppear()
{
    m_deviceController = &KwDeviceController::sharedDeviceController();
    // The old transmitter is kept alive here until the pad has left its listeners. If the receiver
    // changed while the pad was shown, the old key sender would otherwise go on calling it.
    KwDataTransmitterPtr previous = m_dataTransmitter;
    m_dataTransmitter = m_deviceController->transmitter();
    if (previous && previous != m_dataTransmitter)
        previous->keySender()->removeMessageListener(this);
    if (m_dataTransmitter) {
        m_dataTransmitter->keySender()->removeMessageListener(this);
        m_dataTransmitter->keySender()->addMessageListener(this);
    }

    core::NotificationCenter::defaultCenter().post(kStopDisplayNotification, this);

    for (KwTouchView *view : {m_upTouchView.data(), m_leftTouchView.data(), m_downTouchView.data(),
                                       m_rightTouchView.data(), m_okTouchView.data()}) {
        // The pad is passed twice: as the listener to call and as the object whose lifetime bounds
        // those calls.
        view->setEventListener(this, this);
        view->setBackgroundColor(Qt::transparent);
        view->setHoverBackgroundColor(Qt::transparent);
    }

    m_escButton->setText(tr("ESC"));
    m_escButton->setStyleSheet(QStringLiteral("QPushButton { color: white; text-align: center; "
                                              "background-color: #3b4048; border-radius: 36px; "
                                              "font-weight: bold; }"
                                              "QPushButton:pressed { background-color: #2a7de1; }"));

    m_versionString->setText(QStringLiteral("%1 (%2)").arg(core::AppInfo::shortVersion(),
                                                           core::AppInfo::bundleVersion()));

    if (m_eventObserver)
        core::NotificationCenter::defaultCenter().removeObserver(m_eventObserver);
    // The centre holds the lambda, not the pad, so the lambda checks a guarded pointer before it
    // calls a member.
    const QPointer<KwTavloSettingViewController> self(this);
    m_eventObserver = core::NotificationCenter::defaultCenter().addObserver(
        kKwEatEventViewReceivingEventNotification, [self](const core::Notification &notification) {
            if (self)
                self->receiveEventsFromEatEventView(notification);
        });

    // Key presses go to the focused widget, so without this the pad would not hear the keyboard
    // until it was clicked.
    m_eatEventView->setFocus(Qt::OtherFocusReason);
}

void KwTavloSettingViewController::viewWillDisappear()
{
    stopListening();
}

// Shows the pressed picture and sends the code of the part. The keyboard calls it too, with the
// matching view, so both inputs share one table. The picture changes even when there is no
// receiver for the key.
void KwTavloSettingViewController::touchViewDidTouchDown(KwTouchView *touchView)
{
    // An outlet whose view is gone reads as null, so a null argument would match it below and send
    // that part's key.
    if (!touchView)
        return;
    const struct { KwTouchView *view; const char *picture; int code; } parts[] = {
        {m_upTouchView, "control_up", kKeyUp},         {m_leftTouchView, "control_left", kKeyLeft},
        {m_downTouchView, "control_down", kKeyDown},   {m_rightTouchView, "control_right", kKeyRight},
        {m_okTouchView, "control_ok", kKeyOK}};
    for (const auto &part : parts) {
        if (touchView == part.view) {
            showPadPicture(QLatin1String(part.picture));
            sendKey(part.code);
            return;
        }
    }
}

void KwTavloSettingViewController::touchViewDidTouchUp(KwTouchView *touchView)
{
    showPadPicture(QStringLiteral("control_normal"));
    // Releasing OK leaves typing mode on; releasing another part ends it, and so does the null
    // that the keyboard handling passes.
    if (!touchView || touchView != m_okTouchView)
        finishTyping(nullptr);
}

void KwTavloSettingViewController::escButtonClicked()
{
    sendKey(kKeyESC);
    finishTyping(nullptr);
}

void KwTavloSettingViewController::backButtonClicked()
{
    // The key goes out before the portal is requested, because the window may send keys of its own
    // or hide this pad while it handles the request.
    sendKey(kKeyBack);
    if (KwTavloWindowedCustomViewControllerDelegate *d = delegate())
        d->showViewController(kWindowedSubViewPortalGrid, this);
}

void KwTavloSettingViewController::didReceiveMessage(const QString &message, const KwRemoteHost *)
{
    // The whole text must match, in any case: "launch_keyboard" starts typing mode,
    // "LAUNCH_KEYBOARD_NOW" does not.
    if (message.compare(QLatin1String("LAUNCH_KEYBOARD"), Qt::CaseInsensitive) == 0)
        startTyping(nullptr);
}

void KwTavloSettingViewController::startTyping(QObject *)
{
    setTyping(true);
}

void KwTavloSettingViewController::finishTyping(QObject *)
{
    setTyping(false);
}

void KwTavloSettingViewController::setTyping(bool typing)
{
    // The exchange stores the new value and returns the old one in a single step. Setting false
    // twice, as Escape does with its queued release, therefore emits one signal, and two threads
    // setting the same value cannot both report the change.
    if (m_typing.exchange(typing) != typing)
        emit typingChanged(typing);
}

void KwTavloSettingViewController::receiveEventsFromEatEventView(const core::Notification &notification)
{
    const QVariant value = notification.userInfo.value(kKwEatEventViewEventKey);
    // A notification without a key event yields an invalid variant, which cannot be converted, and
    // is ignored.
    if (!value.canConvert<remotepad::KeyEvent>())
        return;
    const remotepad::KeyEvent event = value.value<remotepad::KeyEvent>();
    switch (event.key) {
    case Qt::Key_Return: // Return
    case Qt::Key_Enter:  // keypad Enter
        // In typing mode Return just ends the mode and sends nothing. Outside it, Return presses
        // OK and sends 14.
        if (typing())
            finishTyping(nullptr);
        else
            touchViewDidTouchDown(m_okTouchView);
        break;
    case Qt::Key_Backspace: // the Delete key above Return
        sendVendorKey(kVendorKeyDelete);
        break;
    case Qt::Key_Escape:
        escButtonClicked();
        break;
    case Qt::Key_Left:
        touchViewDidTouchDown(m_leftTouchView);
        break;
    case Qt::Key_Right:
        touchViewDidTouchDown(m_rightTouchView);
        break;
    case Qt::Key_Down:
        touchViewDidTouchDown(m_downTouchView);
        break;
    case Qt::Key_Up:
        touchViewDidTouchDown(m_upTouchView);
        break;
    default:
        // Keys without a case of their own go out as the first UTF-16 unit of their text, so "a"
        // sends 97. A dead key has no text and sends nothing.
        if (!event.text.isEmpty())
            sendVendorKey(event.text.at(0).unicode());
        break;
    }
    // The release is queued rather than called here, so the pressed picture stays until the event
    // loop runs again. It follows every key handled above, which is how typing a letter ends
    // typing mode after the letter was sent. The pad may be destroyed before the queued call runs,
    // hence the guarded pointer.
    const QPointer<KwTavloSettingViewController> self(this);
    core::MainQueue::async([self] {
        if (self)
            self->touchViewDidTouchUp(nullptr);
    });
}
