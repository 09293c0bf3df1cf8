#pragma once
// Meeting host control. A receiver can run a conference in which one connected sender is the
// host and the others guests. The controller is the process's one answerer of the guests'
// share and fullscreen requests and the one receiver of the conference controller's notices.
//
// As host: each request is answered at once when do-not-disturb (refuse) or allow-request
// (accept) is set, otherwise queued first in, first out and shown as one request sheet at a
// time; the sheet's button answers it. A guest that withdraws its request takes it out of the
// queue (closing its sheet when it is on screen). As guest: a waiting sheet stays until the
// host answers (the denial shows a sheet of its own) or the user cancels the request.
// Role changes and disconnection go to the listeners (KwHostControlListener).
//
// Threads: the kit calls the delegate methods on its own threads. The queue, the table, the
// current request and every sheet are touched on the main queue only; the inner operations
// below expect the main queue unless they say otherwise.
#include "Beamwright/KwDataTransmitter.h"
#include "HostControl/KwHostControlListener.h"
#include "HostControl/KwHostControlRequest.h"
#include "ui/Alert.h"
#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QStringList>
#include <QWaitCondition>
#include <atomic>
#include <thread>
#include <vector>

class KwHostControlController : public KwDataTransmitterHostControlDelegate
{
    Q_DECLARE_TR_FUNCTIONS(KwHostControlController)
public:
    // The controller of the process, made on first use and kept.
    static KwHostControlController &sharedInstance();

    // The last conference role seen: 0 host, 1 guest, 2 none (at start).
    int role() const { return m_role.load(); }
    // Identifiers of the waiting requests, oldest first (main queue).
    QStringList pendingRequest() const { return m_pendingRequest; }
    // The waiting requests by identifier (main queue).
    QHash<QString, KwHostControlRequestPtr> requestInfoDict() const { return m_requestInfoDict; }
    // The request whose sheet is on screen; null when none (main queue).
    KwHostControlRequestPtr currentAskRequest() const { return m_currentAskRequest; }
    // The request sheet on screen and the guest's waiting sheet; 0 for none (main queue).
    ui::SheetId alert() const { return m_alert; }
    ui::SheetId waitAlert() const { return m_waitAlert; }
    // True when the connected transmitter's conference controller reports this sender as host.
    bool allowToControl() const;

    // Appends a listener (not owned; one added twice is called twice).
    void addListener(KwHostControlListener *listener);
    // Removes every entry of that listener. When another thread is calling that listener at the
    // moment (a notice on the kit's thread), waits for the call to end, so that a listener may
    // go away right after this returns.
    void removeListener(KwHostControlListener *listener);
    std::vector<KwHostControlListener *> listeners() const;

    // Closes the guest's waiting sheet, if any, and forgets it. Any thread.
    void dismissWaitingAlert();
    // The receiver link ended (the receiver went, or another one was connected): its guests'
    // requests, their sheet and the waiting sheet go, and the role is none again, so that the
    // first role report of the next link is heard. Any thread.
    void receiverLinkDidEnd();

    // KwDataTransmitterHostControlDelegate (the kit's threads).
    void transmitterHostControlRoleDidChange(KwDataTransmitter *transmitter) override;
    void transmitterHostControlWaitForResponse(KwDataTransmitter *transmitter) override;
    void transmitterHostControlHostDidAcceptRequest(KwDataTransmitter *transmitter) override;
    void transmitterHostControlDenyFromHost(KwDataTransmitter *transmitter) override;
    bool transmitterHostControlDidReceiveAskRequestStream(KwDataTransmitter *transmitter, const QString &guest,
                                                          const QString &name, Answer completion) override;
    void transmitterHostControlDidReceiveCancelRequestStream(KwDataTransmitter *transmitter,
                                                             const QString &guest) override;
    void transmitterHostControlDidAskedToDisconnect(KwDataTransmitter *transmitter) override;
    void hostControlDidReceiveAskFullscreen(KwDataTransmitter *transmitter, const QString &guest, const QString &name,
                                            Answer completion) override;
    QByteArray hostControlDidAskedToAutoWifiDisplay(KwDataTransmitter *transmitter) override;
    void hostControlAutoWifiDisplayDidDisconnected(KwDataTransmitter *transmitter) override;
    void transmitterProjectorDidNotifyDisconnect(KwDataTransmitter *transmitter) override;

    // Inner operations.
    // Queue a share / fullscreen request, asynchronously on the main queue (any thread).
    void requestFromClient(const QString &clientIP, const QString &name, Answer completion);
    void requestFullstreamFromClient(const QString &clientIP, const QString &name, Answer completion);
    // Shows the next request unless a request sheet is on screen, asynchronously on the main
    // queue (any thread).
    void checkRequest();
    // The guest withdrew its oldest request, asynchronously on the main queue (any thread).
    void requestCancelFromClient(const QString &clientIP);
    // Closes a sheet without an answer; off the main thread the call moves there.
    void dismissAlert(ui::SheetId sheet);
    // The window for sheets: the first one a listener offers; null for none.
    QWidget *sheetWindow() const;

    // Test hook: closes both sheets, drops the queue, the table and the listeners and sets the
    // role back to none (main queue).
    void resetForTesting();

private:
    KwHostControlController() = default;
    void queueRequest(const QString &clientIP, const QString &name, Answer completion, bool fullscreen);
    bool answeredByPreferences(const Answer &completion) const;
    void showNextRequest();
    void answerCurrentRequest(ui::SheetId sheet, int response);
    void removeRequest(const QString &identifier);
    ui::SheetId beginSheetOnSheetWindow(const ui::Alert &alert, ui::SheetCompletion completion);
    template<typename Call>
    void forEachListener(Call call);

    std::atomic<int> m_role{TransmitterRoleNone};
    QStringList m_pendingRequest;
    QHash<QString, KwHostControlRequestPtr> m_requestInfoDict;
    KwHostControlRequestPtr m_currentAskRequest;
    ui::SheetId m_alert = 0;
    ui::SheetId m_waitAlert = 0;

    // A listener being called, and on which thread.
    struct ListenerCall
    {
        KwHostControlListener *listener;
        std::thread::id thread;
    };

    mutable QMutex m_listenersMutex;
    std::vector<KwHostControlListener *> m_listeners;
    std::vector<ListenerCall> m_callsInProgress;
    QWaitCondition m_callEnded;
};
