#include "HostControl/KwHostControlController.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDeviceController.h"
#include "Images/TavloSummitImage.h"
#include "Shell/KwAppWindows.h"
#include "StartImage/StartImageDataCoordinator.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include <QApplication>
#include <algorithm>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>

namespace {

// The conference controller of the device controller's connected transmitter, kept alive by
// the returned transmitter.
KwConferenceController *connectedConference(KwDataTransmitterPtr &holder)
{
    holder = KwDeviceController::sharedDeviceController().transmitter();
    return holder ? holder->conferenceController() : nullptr;
}

// The application has a main window when one of its standard windows is on screen.
bool applicationHasMainWindow()
{
    const QWidgetList tops = QApplication::topLevelWidgets();
    for (QWidget *w : tops) {
        if (qobject_cast<QMainWindow *>(w) && w->isVisible())
            return true;
    }
    return false;
}

// Brings the application and the sheet's window to the front.
void activateAndOrderFront(QWidget *window)
{
    if (!window)
        return;
    QWidget *top = window->window();
    top->raise();
    top->activateWindow();
}

} // namespace

KwHostControlListener::~KwHostControlListener()
{
    KwHostControlController::sharedInstance().removeListener(this);
}

KwHostControlController &KwHostControlController::sharedInstance()
{
    // Lives for the whole process (listeners leave it from their destructors, also at exit).
    static KwHostControlController *shared = new KwHostControlController;
    return *shared;
}

bool KwHostControlController::allowToControl() const
{
    KwDataTransmitterPtr holder;
    KwConferenceController *conference = connectedConference(holder);
    return conference && conference->isHost();
}

// MARK: - Listeners

void KwHostControlController::addListener(KwHostControlListener *listener)
{
    if (!listener)
        return;
    QMutexLocker lock(&m_listenersMutex);
    m_listeners.push_back(listener);
}

void KwHostControlController::removeListener(KwHostControlListener *listener)
{
    QMutexLocker lock(&m_listenersMutex);
    std::erase(m_listeners, listener);
    // A call on another thread may still be inside the listener: let it end first. A call on
    // this thread (the listener leaving from its own notice) cannot be waited for.
    const std::thread::id self = std::this_thread::get_id();
    auto callElsewhere = [&] {
        return std::any_of(m_callsInProgress.begin(), m_callsInProgress.end(), [&](const ListenerCall &c) {
            return c.listener == listener && c.thread != self;
        });
    };
    while (callElsewhere())
        m_callEnded.wait(&m_listenersMutex);
}

std::vector<KwHostControlListener *> KwHostControlController::listeners() const
{
    QMutexLocker lock(&m_listenersMutex);
    return m_listeners;
}

// Calls `call` for each entry of the list, in order. The list is copied first so a listener may
// add or remove listeners from its call; an entry removed meanwhile is skipped. Each call is
// recorded while it runs, so that removeListener() on another thread waits for it.
template<typename Call>
void KwHostControlController::forEachListener(Call call)
{
    const std::vector<KwHostControlListener *> snapshot = listeners();
    const std::thread::id self = std::this_thread::get_id();
    for (KwHostControlListener *listener : snapshot) {
        {
            QMutexLocker lock(&m_listenersMutex);
            if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
                continue;
            m_callsInProgress.push_back({listener, self});
        }
        call(listener);
        QMutexLocker lock(&m_listenersMutex);
        const auto it = std::find_if(m_callsInProgress.begin(), m_callsInProgress.end(), [&](const ListenerCall &c) {
            return c.listener == listener && c.thread == self;
        });
        if (it != m_callsInProgress.end())
            m_callsInProgress.erase(it);
        m_callEnded.wakeAll();
    }
}

QWidget *KwHostControlController::sheetWindow() const
{
    for (KwHostControlListener *listener : listeners()) {
        if (QWidget *window = listener->windowForDisplaySheet(const_cast<KwHostControlController *>(this)))
            return window;
    }
    return nullptr;
}

// MARK: - Requests (host side)

bool KwHostControlController::answeredByPreferences(const Answer &completion) const
{
    core::UserDefaults &defaults = core::UserDefaults::standard();
    if (defaults.boolForKey(kTavloPreferenceDoNotDisturb)) {
        if (completion)
            completion(false, 1);
        return true;
    }
    if (defaults.boolForKey(kTavloPreferenceAllowRequest)) {
        if (completion)
            completion(true, 1);
        return true;
    }
    return false;
}

bool KwHostControlController::transmitterHostControlDidReceiveAskRequestStream(KwDataTransmitter *, const QString &guest,
                                                                               const QString &name, Answer completion)
{
    if (answeredByPreferences(completion))
        return false;
    requestFromClient(guest, name, std::move(completion));
    return true;
}

void KwHostControlController::hostControlDidReceiveAskFullscreen(KwDataTransmitter *, const QString &guest,
                                                                 const QString &name, Answer completion)
{
    if (answeredByPreferences(completion))
        return;
    requestFullstreamFromClient(guest, name, std::move(completion));
}

void KwHostControlController::requestFromClient(const QString &clientIP, const QString &name, Answer completion)
{
    queueRequest(clientIP, name, std::move(completion), false);
}

void KwHostControlController::requestFullstreamFromClient(const QString &clientIP, const QString &name,
                                                          Answer completion)
{
    queueRequest(clientIP, name, std::move(completion), true);
}

void KwHostControlController::queueRequest(const QString &clientIP, const QString &name, Answer completion,
                                           bool fullscreen)
{
    core::MainQueue::async([this, clientIP, name, completion = std::move(completion), fullscreen]() mutable {
        // Only the host lets a guest in: a request that reaches a sender that is not the host
        // is refused at once, as Deny would, rather than left to time out at the receiver.
        if (!allowToControl()) {
            if (completion)
                completion(false, 2);
            return;
        }
        auto request = std::make_shared<KwHostControlRequest>();
        request->setClientIP(clientIP);
        request->setClientName(name);
        request->setRequestingFullscreen(fullscreen);
        request->setCompletionblock(std::move(completion));
        m_pendingRequest.append(request->identifier());
        m_requestInfoDict.insert(request->identifier(), request);
        showNextRequest();
    });
}

void KwHostControlController::checkRequest()
{
    core::MainQueue::async([this] { showNextRequest(); });
}

void KwHostControlController::showNextRequest()
{
    if (m_alert != 0 || m_pendingRequest.isEmpty())
        return;
    KwHostControlRequestPtr request = m_requestInfoDict.value(m_pendingRequest.first());
    if (!request) {
        // Cannot happen while the queue and the table agree; never leave the queue stuck.
        m_pendingRequest.removeFirst();
        showNextRequest();
        return;
    }
    m_currentAskRequest = request;

    KwDataTransmitterPtr holder;
    KwConferenceController *conference = connectedConference(holder);
    const int version = conference ? conference->version().toInt() : 0;

    QString title;
    QStringList buttons;
    if (version == 2 && request->requestingFullscreen()) {
        title = tr("Allow guest's fullscreen request?");
        buttons = {tr("Deny"), tr("Accept")};
    } else if (version == 2) {
        title = tr("Allow guest's request?");
        buttons = {tr("Deny"), tr("Share"), tr("Fullscreen")};
    } else {
        title = tr("Allow guest's request?");
        buttons = {tr("Deny"), tr("Accept")};
    }
    const QString guestName = request->clientName().isEmpty() ? tr("NO NAME") : request->clientName();

    ui::Alert alert;
    alert.messageText = title + QLatin1Char('\n') + QStringLiteral("%1(%2)").arg(guestName, request->clientIP());
    alert.buttons = buttons;
    // The sheet's id is known only once it is begun; the completion runs later, on the main queue.
    auto sheet = std::make_shared<ui::SheetId>(0);
    m_alert = beginSheetOnSheetWindow(alert, [this, sheet](const ui::AlertResult &result) {
        answerCurrentRequest(*sheet, result.response);
    });
    *sheet = m_alert;
}

void KwHostControlController::answerCurrentRequest(ui::SheetId sheet, int response)
{
    // A sheet that is no longer the one on screen (closed by a cancel) answers nothing.
    if (sheet == 0 || sheet != m_alert)
        return;
    m_alert = 0;
    if (KwHostControlRequestPtr request = std::exchange(m_currentAskRequest, nullptr)) {
        removeRequest(request->identifier());
        const KwHostControlRequest::CompletionBlock block = request->completionblock();
        switch (response) {
        case ui::AlertFirstButtonReturn: block(false, 2); break;
        case ui::AlertSecondButtonReturn: block(true, 1); break;
        case ui::AlertThirdButtonReturn: block(true, 2); break;
        default: break;
        }
    }
    showNextRequest();
}

void KwHostControlController::removeRequest(const QString &identifier)
{
    m_pendingRequest.removeAll(identifier);
    m_requestInfoDict.remove(identifier);
}

void KwHostControlController::transmitterHostControlDidReceiveCancelRequestStream(KwDataTransmitter *,
                                                                                  const QString &guest)
{
    requestCancelFromClient(guest);
}

void KwHostControlController::requestCancelFromClient(const QString &clientIP)
{
    core::MainQueue::async([this, clientIP] {
        if (!allowToControl())
            return;
        KwHostControlRequestPtr taken;
        for (const QString &identifier : std::as_const(m_pendingRequest)) {
            KwHostControlRequestPtr request = m_requestInfoDict.value(identifier);
            if (request && request->clientIP() == clientIP) {
                taken = request;
                break;
            }
        }
        if (!taken)
            return;
        removeRequest(taken->identifier());
        if (m_currentAskRequest && m_currentAskRequest->isEqual(*taken)) {
            m_currentAskRequest = nullptr;
            dismissAlert(m_alert);
            m_alert = 0;
            showNextRequest();
        }
    });
}

// MARK: - Sheets

ui::SheetId KwHostControlController::beginSheetOnSheetWindow(const ui::Alert &alert, ui::SheetCompletion completion)
{
    QWidget *window = sheetWindow();
    activateAndOrderFront(window);
    return ui::beginSheet(alert, window, std::move(completion));
}

void KwHostControlController::dismissAlert(ui::SheetId sheet)
{
    if (!core::MainQueue::isCurrent()) {
        core::MainQueue::async([this, sheet] { dismissAlert(sheet); });
        return;
    }
    if (sheet == 0)
        return;
    ui::endSheet(sheet);
}

void KwHostControlController::dismissWaitingAlert()
{
    // The waiting sheet belongs to the main queue: read and clear it there.
    if (!core::MainQueue::isCurrent()) {
        core::MainQueue::async([this] { dismissWaitingAlert(); });
        return;
    }
    dismissAlert(std::exchange(m_waitAlert, 0));
}

// MARK: - Guest side

void KwHostControlController::transmitterHostControlWaitForResponse(KwDataTransmitter *transmitter)
{
    // The reporting transmitter is held weakly until the user answers; it is the connected one.
    std::weak_ptr<KwDataTransmitter> reporting;
    if (KwDataTransmitterPtr connected = KwDeviceController::sharedDeviceController().transmitter();
        connected && connected.get() == transmitter)
        reporting = connected;
    core::MainQueue::async([this, reporting] {
        // One waiting sheet at a time: a new wait replaces the one on screen.
        dismissWaitingAlert();
        ui::Alert alert;
        alert.messageText = tr("Waiting for host to reply");
        alert.addButton(tr("Cancel"));
        auto sheet = std::make_shared<ui::SheetId>(0);
        m_waitAlert = beginSheetOnSheetWindow(alert, [this, sheet, reporting](const ui::AlertResult &result) {
            if (m_waitAlert == *sheet)
                m_waitAlert = 0;
            if (result.response == ui::AlertFirstButtonReturn) {
                if (KwDataTransmitterPtr t = reporting.lock())
                    t->cancelRequest();
            }
        });
        *sheet = m_waitAlert;
        // Without a main window the sheet is not followed: it stays until the user closes it.
        if (!applicationHasMainWindow())
            m_waitAlert = 0;
    });
}

void KwHostControlController::transmitterHostControlHostDidAcceptRequest(KwDataTransmitter *)
{
    core::MainQueue::async([this] { dismissWaitingAlert(); });
}

void KwHostControlController::transmitterHostControlDenyFromHost(KwDataTransmitter *)
{
    core::MainQueue::async([this] {
        dismissWaitingAlert();
        ui::Alert alert;
        alert.messageText = tr("Host denied your request");
        alert.addButton(tr("OK"));
        beginSheetOnSheetWindow(alert, [](const ui::AlertResult &) {});
    });
}

// MARK: - Role and the other notices

void KwHostControlController::transmitterHostControlRoleDidChange(KwDataTransmitter *transmitter)
{
    KwConferenceController *conference = transmitter ? transmitter->conferenceController() : nullptr;
    if (!conference)
        return;
    const int reported = conference->currentRole();
    if (reported == m_role.load())
        return;
    core::MainQueue::async([this] {
        forEachListener([this](KwHostControlListener *l) { l->needsBitmaskValidation(this); });
    });
    forEachListener([this](KwHostControlListener *l) { l->hostControlRoleDidChange(this); });
    m_role.store(reported);
}

void KwHostControlController::transmitterHostControlDidAskedToDisconnect(KwDataTransmitter *)
{
    forEachListener([this](KwHostControlListener *l) { l->hostControlDidDisconnect(this); });
}

QByteArray KwHostControlController::hostControlDidAskedToAutoWifiDisplay(KwDataTransmitter *)
{
    return tavloimage::jpegData(StartImageDataCoordinator::sharedInstance().current());
}

void KwHostControlController::hostControlAutoWifiDisplayDidDisconnected(KwDataTransmitter *)
{
    core::MainQueue::async([this] {
        forEachListener([this](KwHostControlListener *l) { l->needsBitmaskValidation(this); });
    });
}

void KwHostControlController::transmitterProjectorDidNotifyDisconnect(KwDataTransmitter *)
{
    KwAppWindows::showWifiDisplayDisconnectModalAlert();
}

// MARK: - Link end

void KwHostControlController::receiverLinkDidEnd()
{
    m_role.store(TransmitterRoleNone);
    core::MainQueue::async([this] {
        // The requests came over the link that ended: nobody is left to take their answers.
        dismissAlert(std::exchange(m_alert, 0));
        m_currentAskRequest = nullptr;
        m_pendingRequest.clear();
        m_requestInfoDict.clear();
        dismissWaitingAlert();
    });
}

// MARK: - Tests

void KwHostControlController::resetForTesting()
{
    dismissAlert(std::exchange(m_alert, 0));
    dismissAlert(std::exchange(m_waitAlert, 0));
    m_currentAskRequest = nullptr;
    m_pendingRequest.clear();
    m_requestInfoDict.clear();
    m_role.store(TransmitterRoleNone);
    QMutexLocker lock(&m_listenersMutex);
    m_listeners.clear();
}
