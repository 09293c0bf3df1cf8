/*
 * Turns two button clicks, a receiver's text messages and its remote input into work on the device
 * controller, the portal and the local pointer. Each click starts a helper; the device it finds
 * goes through KwReceiverChange::connect and ends in connectionResult, which reports typed and
 * cabled links differently. Messages enter at didReceiveMessage and branch to a lost link or one
 * of two pages. Callbacks can come on other threads, so portal work is put on the main queue,
 * where a QPointer is tested again because this object may have gone. Input flows from enableHID
 * until disableHID, which the destructor also calls.
 */
#include "ReceiverLinks/PortalReceiverLinks.h"
#include "Analytics/KwTrackerFilter.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDeviceController.h"
#include "Pointrix/Classes/Pointrix.h"
#include "WebWindows/PortalWebWindows.h"
#include "Shell/AppLog.h"
#include "Shell/MainScreenGeometry.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "SolvaneUtility/KwAppEvent.h"
#include "SolvaneUtility/KwFunctionURLs.h"
#include "SolvaneUtility/KwVeltrinHelper.h"
#include "SolvaneUtility/KwWiremodeHelper.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/KwReceiverChange.h"
#include "ui/Alert.h"
#include "ui/HUD.h"

namespace {
constexpr int kKeySetting = 114;

void trackClick(const QString &name)
{
    KwAppEvent(KwTrackerFilter::baseCompoundTracker(), name).commitEvent();
}

// Alerts wait for the user: they run on the main queue, never on the thread of a kit callback
// (the kit's network thread serves every receiver's link, discovery and join codes).
void runModalOnMainQueue(const ui::Alert &alert)
{
    // On the main queue the caller is held until the user answers; elsewhere it returns at once,
    // and the lambda keeps its own copy because the caller's alert may be gone by then.
    if (core::MainQueue::isCurrent())
        ui::runModal(alert);
    else
        core::MainQueue::async([alert] { ui::runModal(alert); });
}

void modalAlert(const QString &message)
{
    ui::Alert alert;
    alert.messageText = message;
    alert.informativeText = QString();
    runModalOnMainQueue(alert);
}
} // namespace

// The portal is also the QObject parent, so it deletes this object; the QPointer reads null once
// the portal goes, which queued work tests before use.
PortalReceiverLinks::PortalReceiverLinks(KwTavloWindowedSubViewController *portal)
    : QObject(portal), m_portal(portal)
{
    // Needed before touch input: scaledToMainScreen gives nothing while no screen reading exists.
    MainScreenGeometry::follow();
}

PortalReceiverLinks::~PortalReceiverLinks()
{
    // The event controller was given a bare pointer to this object, so it has to be taken out
    // before the object dies.
    disableHID();
}

// MARK: - Direct link and wired connection

void PortalReceiverLinks::connectionResult(const KwDevicePtr &, const core::OptionalError &error, bool wired)
{
    QPointer<PortalReceiverLinks> self(this);
    if (!wired) {
        // Dropped before the error is looked at, so a failed typed connection forgets the previous
        // address too.
        core::UserDefaults::standard().removeObject(kKwPreviousConnectedDeviceIPAddress);
        if (error) {
            runModalOnMainQueue(ui::Alert::fromError(*error));
            return;
        }
        // Whether a device is connected is asked when the task runs, not when it is queued, since
        // the link may drop in between.
        core::MainQueue::async([self] {
            if (self && KwDeviceController::sharedDeviceController().isDeviceConnected() && self->m_rebuildGrids)
                self->m_rebuildGrids();
        });
        return;
    }
    // A cable failure shows its text in the portal's window instead of an alert. The text is
    // copied out because the error reference need not outlive this call.
    if (error) {
        const QString text = error->description;
        core::MainQueue::async([self, text] {
            if (!self)
                return;
            if (self->m_specificConnectionHud)
                self->m_specificConnectionHud->dismiss();
            if (self->m_portal)
                if (KwTavloWindowedCustomViewControllerDelegate *d = self->m_portal->delegate())
                    d->windowWillShowInidcatorText(text, true, self->m_portal.data());
        });
        return;
    }
    // The HUD stays up for half a second after success; if the link drops within that time it is
    // still dismissed, but the grids are left as they are.
    core::MainQueue::after(std::chrono::milliseconds(500), [self] {
        if (!self)
            return;
        if (self->m_specificConnectionHud)
            self->m_specificConnectionHud->dismiss();
        if (KwDeviceController::sharedDeviceController().isDeviceConnected() && self->m_rebuildGrids)
            self->m_rebuildGrids();
    });
}

void PortalReceiverLinks::directLinkClicked()
{
    trackClick(QStringLiteral("Click-DirectLink"));
    auto helper = std::make_shared<KwVeltrinHelper>();
    QPointer<PortalReceiverLinks> self(this);
    // The helper keeps this block, so it holds a QPointer rather than the bare object: a result
    // that comes after the portal has closed is dropped.
    helper->setConnectionBlock([self](KwDevicePtr device) {
        KwReceiverChange::connect(device, [self](KwDevicePtr connected, const core::OptionalError &error) {
            if (self)
                self->connectionResult(connected, error, false);
        });
    });
    helper->setConnectionTimeoutBlock([] { modalAlert(QObject::tr("Timeout")); });

    ui::Alert prompt;
    prompt.messageText = tr("Please enter IP-Address or Veltrin");
    prompt.buttons = {tr("OK"), tr("Cancel")};
    ui::AlertTextField field;
    field.placeholder = tr("IP-Address or Veltrin");
    field.size = QSize(200, 24);
    prompt.accessoryTextField = field;
    const ui::AlertResult answer = ui::runModal(prompt);
    // The order of the test matters: Cancel never reaches connectToAddress, so no search starts.
    // OK with "not an address" makes it return false, and a second alert follows the prompt.
    if (answer.response == ui::AlertFirstButtonReturn && !helper->connectToAddress(answer.accessoryText))
        modalAlert(tr("Invalid input"));
    // The new search replaces the last one, whatever the answer.
    m_veltrinHelper = helper;
}

void PortalReceiverLinks::wireConnectClicked()
{
    trackClick(QStringLiteral("Click-WireConnect"));
    auto helper = std::make_shared<KwWiremodeHelper>();
    m_wiremodeHelper = helper;
    // Made on the first click and used again by later ones.
    if (!m_specificConnectionHud)
        m_specificConnectionHud = std::make_unique<ui::HUD>();
    QPointer<PortalReceiverLinks> self(this);
    helper->setConnectionBlock([self](KwDevicePtr device) {
        // Done here, before connecting, because the wired branch of connectionResult leaves this
        // setting alone.
        core::UserDefaults::standard().removeObject(kKwPreviousConnectedDeviceIPAddress);
        KwReceiverChange::connect(device, [self](KwDevicePtr connected, const core::OptionalError &error) {
            if (self)
                self->connectionResult(connected, error, true);
        });
    });
    // No receiver over the cable: the HUD has to go before the notice is shown, as no
    // connectionResult will follow to dismiss it.
    helper->setConnectionTimeoutBlock([self] {
        core::MainQueue::async([self] {
            if (!self)
                return;
            if (self->m_specificConnectionHud)
                self->m_specificConnectionHud->dismiss();
            if (self->m_portal)
                if (KwTavloWindowedCustomViewControllerDelegate *d = self->m_portal->delegate())
                    d->showViewController(kWindowedSubViewZyWireNotice, nullptr);
        });
    });
    // Queued before the search starts, so a dismissal queued by its outcome runs after this show;
    // the other way round, the HUD would stay up.
    core::MainQueue::async([self] {
        if (!self || !self->m_specificConnectionHud)
            return;
        const QSize shared = ui::HUD::sharedInstance().size();
        self->m_specificConnectionHud->setSize(QSize(shared.width() + 200, shared.height()));
        QWidget *window = self->m_portal ? self->m_portal->window() : nullptr;
        self->m_specificConnectionHud->show(tr("Connecting to device..."), window, ui::HUD::Mode::Text);
    });
    helper->connectToWireDevice();
}

// MARK: - Messages

bool PortalReceiverLinks::didReceiveMessage(const QString &message, const KwRemoteHost *from)
{
    // True means the text was recognised, not that a page is already visible: the handlers queue
    // their window work and return.
    if (message.compare(kKwRemoteHostMessageTCPDisconnected, Qt::CaseInsensitive) == 0) {
        receiverLinkLost(from);
        return true;
    }
    if (message.compare(QLatin1String("SETTING_CHANGE_TO"), Qt::CaseInsensitive) == 0) {
        settingPage();
        return true;
    }
    if (message.compare(QLatin1String("PRAVO_CHANGE_TO"), Qt::CaseInsensitive) == 0) {
        setupPage();
        return true;
    }
    return false;
}

void PortalReceiverLinks::receiverLinkLost(const KwRemoteHost *from)
{
    KwDeviceController &dc = KwDeviceController::sharedDeviceController();
    dc.registerScanner(KwScannerClass::KwDemoDeviceScanner, KwDemoDeviceScanner::demoDeviceOnlyPredicate(),
                       KwTransmitterClass::KwDemoDataTransmitter, KwDeviceClass::KwDemoDevice);
    // Connecting the placeholder tells every listener, so that no view keeps showing the lost
    // receiver (the kit has usually put it in already, without telling).
    // A link that another receiver's replaced (the user chose one, or the kit connected one)
    // ends as quietly as the receiver list's switch: the new receiver stays, nobody is told
    // the device disconnected.
    const KwDevicePtr now = dc.connectedDevice();
    // With A as sender and B now connected, this is true and B stays. With A still connected, the
    // demo device in place, or no sender given, it is false and the placeholder is connected.
    const bool replaced = from && now && !now->isDemoDevice() && now->remoteHost().get() != from;
    if (!replaced) {
        dc.setConnectionCallback([](KwDevicePtr, const core::OptionalError &) {});
        dc.connect(KwDemoDeviceScanner::offlineDevice());
    }
    QPointer<PortalReceiverLinks> self(this);
    // The button release comes before the portal test, so it is posted even when this object has
    // gone or another receiver has taken over.
    core::MainQueue::async([self, replaced] {
        // A button the receiver held down is let go.
        Pointrix::postLeftMouseUpOnCurrentPoint();
        if (!self || !self->m_portal)
            return;
        if (self->m_linkLost)
            self->m_linkLost();
        // The portal's reset above runs for a replaced link too; only the text and the return to
        // the grid are kept for a real loss.
        if (replaced)
            return;
        if (KwTavloWindowedCustomViewControllerDelegate *d = self->m_portal->delegate()) {
            d->windowWillShowInidcatorText(tr("Disconnected by device"), true, self->m_portal.data());
            d->showViewController(kWindowedSubViewPortalGrid, self->m_portal.data());
        }
    });
}

void PortalReceiverLinks::settingPage()
{
    // The key goes out at once on the calling thread; without a transmitter or key sender it is
    // skipped, and the page still opens.
    if (const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter())
        if (KwKeySender *keys = t->keySender())
            keys->sendKey(kKeySetting);
    QPointer<PortalReceiverLinks> self(this);
    core::MainQueue::async([self] {
        if (self && self->m_portal)
            if (KwTavloWindowedCustomViewControllerDelegate *d = self->m_portal->delegate())
                d->showViewController(kWindowedSubViewSetting, self->m_portal.data());
    });
}

void PortalReceiverLinks::setupPage()
{
    QPointer<PortalReceiverLinks> self(this);
    core::MainQueue::async([self] {
        if (!self || !self->m_portal)
            return;
        // The device is read when the task runs, so the address fits whichever receiver is
        // connected by then.
        const QUrl url = KwFunctionURLs::pravoURLWithDevice(KwDeviceController::sharedDeviceController().connectedDevice());
        if (!PortalWebWindows::openURL(url, self->m_portal.data(), true))
            qCInfo(lcApp) << "receiver set-up page: no web windows";
    });
}

// MARK: - Remote input

void PortalReceiverLinks::enableHID(const KwDataTransmitterPtr &transmitter)
{
    if (!transmitter)
        return;
    // One transmitter is held at a time. Going from A to B, A must be switched off before the
    // pointer is overwritten, or it would keep this listener with nothing here left to remove it.
    if (m_hidTransmitter && m_hidTransmitter != transmitter)
        disableHID();
    m_hidTransmitter = transmitter;
    transmitter->hidEventController()->setEnableHIDControl(true);
    transmitter->hidEventController()->addHIDEventListener(this);
}

void PortalReceiverLinks::disableHID()
{
    // An empty pointer means input is off, so a second call, such as the destructor's after an
    // explicit one, ends here.
    if (!m_hidTransmitter)
        return;
    m_hidTransmitter->hidEventController()->setEnableHIDControl(false);
    m_hidTransmitter->hidEventController()->removeHIDEventListener(this);
    m_hidTransmitter.reset();
}

void PortalReceiverLinks::mouseMoveDetected(QPointF delta)
{
    // Captures the delta by value and nothing of this object, so the queued move needs no lifetime
    // test.
    core::MainQueue::async([delta] { Pointrix::postRelativeMouseMove(delta); });
}

void PortalReceiverLinks::leftMouseDragged(QPointF delta)
{
    core::MainQueue::async([delta] { Pointrix::postRelativeLeftMouseDrag(delta); });
}

void PortalReceiverLinks::LeftMouseDownDetected()
{
    // The press lands wherever the pointer is when the task runs, so it has to share the queue
    // with the moves that came before it.
    core::MainQueue::async([] { Pointrix::postLeftMouseDownOnCurrentPoint(); });
}

void PortalReceiverLinks::LeftMouseUpDetected()
{
    core::MainQueue::async([] { Pointrix::postLeftMouseUpOnCurrentPoint(); });
}

void PortalReceiverLinks::RightMouseDownDetected()
{
    core::MainQueue::async([] { Pointrix::postRightMouseDownOnCurrentPoint(); });
}

void PortalReceiverLinks::RightMouseUpDetected()
{
    core::MainQueue::async([] { Pointrix::postRightMouseUpOnCurrentPoint(); });
}

std::optional<QPointF> PortalReceiverLinks::scaledToMainScreen(QPointF point, QSizeF base)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes,
    // ahead of the divisions below.
    if (!(base.width() > 0) || !(base.height() > 0))
        return std::nullopt;
    // Touch input comes on the kit's thread: the main screen is the GUI thread's last reading.
    const std::optional<MainScreenGeometry::Frame> screen = MainScreenGeometry::current();
    if (!screen)
        return std::nullopt;
    // In the X server's pixels, where the synthetic events land; the main screen need not be
    // at the origin of the desktop.
    const qreal ratio = screen->devicePixelRatio;
    // Point (500, 250) on a 1000 by 1000 base, with a 1280 by 720 frame at (1920, 0) and ratio 2,
    // gives x = 3840 + 0.5 * 2560 = 5120 and y = 0 + 0.25 * 1440 = 360. Nothing is clamped: a
    // point outside the base lands outside the frame.
    const QRect frame = screen->geometry;
    return QPointF(frame.x() * ratio + point.x() / base.width() * frame.width() * ratio,
                   frame.y() * ratio + point.y() / base.height() * frame.height() * ratio);
}

void PortalReceiverLinks::touchEventConvertedToSingleMouseEvent_Down(QPointF point, QSizeF base)
{
    if (const auto p = scaledToMainScreen(point, base))
        Pointrix::postLeftMouseDown(*p);
}

void PortalReceiverLinks::touchEventConvertedToSingleMouseEvent_Up(QPointF, QSizeF)
{
    // Needs no scaling, so a press is released even when the base is empty or no screen reading
    // exists.
    Pointrix::postLeftMouseUpOnCurrentPoint();
}

void PortalReceiverLinks::touchEventConvertedToSingleMouseEvent_Dragged(QPointF point, QSizeF base)
{
    // A drag that cannot be scaled is dropped and the button stays down until the touch ends.
    if (const auto p = scaledToMainScreen(point, base))
        Pointrix::postLeftMouseDrag(*p);
}
